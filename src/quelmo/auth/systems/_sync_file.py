"""The file that ``sync`` reads, checked before the registry sees it."""

from __future__ import annotations

import json
import sys
from pathlib import Path

from quelmo.auth.systems._errors import _CommandError
from quelmo.auth.systems._output import _text, _warn

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def _json_type(value: object) -> str:
    """The JSON name of a parsed value's type, with its article."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def _read_sync_file(name: str) -> list[dict[str, Any]]:
    """The systems in ``name`` ('-': standard input), checked as far as the
    registry needs: an array of objects, each with a string alias.

    Messages name the file and the element's index and never quote a value.
    """
    shown = "standard input" if name == "-" else name
    if name == "-" and sys.stdin is None:
        raise _CommandError("standard input is closed")
    data = sys.stdin.buffer.read() if name == "-" else Path(name).read_bytes()
    if not data.strip():
        raise _CommandError(f"{shown}: empty, expected a JSON array of system objects")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        # str(exc) quotes the offending byte, which may be part of a key.
        raise _CommandError(f"{shown}: not valid JSON: not UTF-8 text (byte {exc.start})") from None
    try:
        systems = json.loads(text)
    except json.JSONDecodeError as exc:
        raise _CommandError(f"{shown}: not valid JSON: {exc}") from None
    except RecursionError:
        raise _CommandError(f"{shown}: not usable JSON: nested too deeply") from None
    if not isinstance(systems, list):
        raise _CommandError(
            f"{shown}: expected a JSON array of system objects, got {_json_type(systems)}"
        )
    # Warnings wait until the whole file has passed: a file that is refused
    # gets its one error line and nothing else.
    warnings = []
    for index, system in enumerate(systems):
        where = f"{shown}: element at index {index}"
        if not isinstance(system, dict):
            raise _CommandError(f"{where}: expected an object, got {_json_type(system)}")
        if "alias" not in system:
            raise _CommandError(f"{where}: no 'alias' key")
        if not isinstance(system["alias"], str):
            raise _CommandError(
                f"{where}: 'alias' is {_json_type(system['alias'])}, expected a string"
            )
        lacking = [key for key in ("url", "system_key") if key not in system]
        if lacking:
            warnings.append(
                f"{where} (alias {_text(system['alias'])!r}) has no "
                + " and no ".join(repr(key) for key in lacking)
                + "; stored as it is"
            )
    for warning in warnings:
        _warn(warning)
    return systems
