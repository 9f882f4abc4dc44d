"""Command line for inspecting and editing the stored systems.

Run it as ``python -m quelmo.auth.systems``.  Every command is one call of
:class:`~quelmo.auth.core.system_registry.SystemRegistry`; the registry decides
what is allowed, this module only parses arguments and formats results.
"""

from __future__ import annotations

import argparse
import json
import sys
import unicodedata
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

PROG = "python -m quelmo.auth.systems"

#: Columns of ``list``: heading and record key, in display order.
COLUMNS = (
    ("ALIAS", "alias"),
    ("SOURCE", "source"),
    ("URL", "url"),
    ("TOKEN ENDPOINT", "token_endpoint"),
    ("SYSTEM KEY", "system_key"),
)

#: Shown for a field that a record lacks.
MISSING = "-"
#: Keys shorter than this are masked completely, so that at most half of a
#: key is ever shown.
_MIN_SHOWN_KEY = 8
_MASK = "********"


def mask_key(value: object) -> str:
    """The system key with all but its last four characters hidden."""
    text = _text(value)
    if len(text) < _MIN_SHOWN_KEY:
        return _MASK
    return _MASK + text[-4:]


def _text(value: object) -> str:
    """One table cell: strings as they are, other JSON values as JSON."""
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    # A hand-edited file may hold line breaks or terminal escapes; show
    # them escaped so that one record stays on one line.
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _width(text: str) -> int:
    """Terminal columns that ``text`` takes: East Asian wide characters
    take two, combining marks none."""
    return sum(
        0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
        for c in text
    )


def _cell(record: Mapping[str, Any], key: str) -> str:
    if key not in record or record[key] is None:
        return MISSING
    return mask_key(record[key]) if key == "system_key" else _text(record[key])


def format_table(records: Sequence[Mapping[str, Any]]) -> str:
    """The records as an aligned table with one heading line."""
    rows = [[heading for heading, _ in COLUMNS]]
    rows += [[_cell(record, key) for _, key in COLUMNS] for record in records]
    widths = [max(_width(row[i]) for row in rows) for i in range(len(COLUMNS))]
    lines = []
    for row in rows:
        padded = [cell + " " * (w - _width(cell)) for cell, w in zip(row, widths, strict=True)]
        lines.append("  ".join(padded).rstrip())
    return "\n".join(lines)


def format_record(record: Mapping[str, Any]) -> str:
    """One record as "key  value" lines: the table's fields first, then any
    other keys in the record's order."""
    keys = [key for _, key in COLUMNS]
    keys += [key for key in record if key not in keys]
    width = max(_width(_text(key)) for key in keys)
    return "\n".join(
        _text(key) + " " * (width - _width(_text(key)) + 2) + _cell(record, key) for key in keys
    )


def _dump(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, indent=2)


def _build_parser() -> argparse.ArgumentParser:
    import quelmo.config

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Inspect and edit the remote systems stored in systems.json.",
        epilog="Exit status: 0 on success, 1 when the registry reports an error "
        "(printed as one 'error:' line), 2 for a usage error. Commands that "
        "change the registry print nothing on success.",
    )
    parser.add_argument(
        "--config-dir",
        metavar="DIR",
        help="directory holding systems.json (default: %s). A directory given "
        "here is created if missing and its mode set to owner-only (0700)."
        % quelmo.config.CONFIG_DIR,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    show = commands.add_parser(
        "list",
        help="list the stored systems",
        description="List every stored system as a table: alias, source "
        "(local or ops_sync), URL, token endpoint and the system key with "
        "all but its last four characters masked (keys shorter than "
        "%d characters fully masked). A missing field shows as '-'." % _MIN_SHOWN_KEY,
    )
    show.add_argument(
        "--json", action="store_true", help="print the records as a JSON array, keys unmasked"
    )

    get = commands.add_parser(
        "get",
        help="show one system",
        description="Show the system stored under ALIAS, one field per line, "
        "the system key masked as in 'list'.",
    )
    get.add_argument("alias", metavar="ALIAS", help="the system's alias")
    get.add_argument("--json", action="store_true", help="print the record as JSON, key unmasked")

    add = commands.add_parser(
        "add",
        help="add or replace a local system",
        description="Store a local system under ALIAS, replacing every stored "
        "system of that alias (a synchronised one becomes local).",
    )
    add.add_argument("alias", metavar="ALIAS", help="short name of the system")
    add.add_argument("system_key", metavar="SYSTEM_KEY", help="the system key")
    add.add_argument("url", metavar="URL", help="base URL of the system")
    add.add_argument(
        "--token-endpoint",
        metavar="PATH",
        help="path of the token endpoint (default: /api/auth/cli-token)",
    )

    remove = commands.add_parser(
        "remove",
        help="remove a stored system",
        description="Remove every stored system of ALIAS, local or "
        "synchronised. An alias that is not stored is no error.",
    )
    remove.add_argument("alias", metavar="ALIAS", help="the system's alias")

    sync = commands.add_parser(
        "sync",
        help="replace the synchronised systems with those in FILE",
        description="Read FILE ('-' for standard input), a JSON array of "
        "system objects as the operations back end returns them, and make "
        "it the set of synchronised (ops_sync) systems. Local systems stay "
        "and win over an incoming system of the same alias.",
    )
    sync.add_argument("file", metavar="FILE", help="JSON file to read, or '-'")
    return parser


class _CommandError(Exception):
    """An error whose message is ready to print."""


def _read_sync_file(name: str) -> Any:
    """The JSON value in ``name`` ('-': standard input), unchecked."""
    try:
        data = sys.stdin.buffer.read() if name == "-" else Path(name).read_bytes()
        return json.loads(data.decode("utf-8"))
    except ValueError as exc:  # UnicodeDecodeError, JSONDecodeError
        raise _CommandError(f"{name}: not valid JSON: {exc}") from None


def _describe(exc: BaseException) -> str:
    if isinstance(exc, KeyError):
        return f"a record has no {exc.args[0]!r} key" if exc.args else "KeyError"
    if isinstance(exc, json.JSONDecodeError):
        return f"not valid JSON: {exc}"
    return str(exc) or type(exc).__name__


def _run(args: argparse.Namespace) -> str | None:
    """Perform the command; returns the text to print, if any."""
    from quelmo.auth.core.system_registry import SystemRegistry

    # Passed on unchecked: the registry says what it accepts.
    systems: Any = _read_sync_file(args.file) if args.command == "sync" else None
    # base_dir None leaves the default directory's mode alone.
    if args.config_dir is None:
        registry = SystemRegistry()
    else:
        registry = SystemRegistry(args.config_dir)
    store = registry._path
    reads = args.command in ("list", "get")
    context = f"cannot read {store}" if reads else f"cannot update {store}"
    try:
        if args.command == "list":
            records = registry.list_all()
            return _dump(records) if args.json else format_table(records)
        if args.command == "get":
            record = registry.get(args.alias)
            return _dump(record) if args.json else format_record(record)
        if args.command == "add":
            if args.token_endpoint is None:
                registry.add_local(args.alias, args.system_key, args.url)
            else:
                registry.add_local(args.alias, args.system_key, args.url, args.token_endpoint)
        elif args.command == "remove":
            registry.remove(args.alias)
        else:
            context = f"cannot sync {args.file} into {store}"
            registry.sync_from_ops(systems)
        return None
    except (OSError, ValueError, TypeError, KeyError) as exc:
        # A lock timeout and most OSErrors name their file already; the
        # other errors say what is wrong but not where.
        if isinstance(exc, TimeoutError) or (isinstance(exc, OSError) and exc.filename):
            raise
        raise _CommandError(f"{context}: {_describe(exc)}") from exc


def main(argv: Sequence[str] | None = None) -> int:
    """Run one command; returns the exit status."""
    from quelmo.auth.exceptions import SystemNotFoundError

    args = _build_parser().parse_args(argv)
    try:
        output = _run(args)
    except _CommandError as exc:
        message = str(exc)
    except (SystemNotFoundError, OSError, ValueError, TypeError, KeyError) as exc:
        message = _describe(exc)
    else:
        if output is not None:
            print(output)
        return 0
    print(f"error: {message}", file=sys.stderr)
    return 1
