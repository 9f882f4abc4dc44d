"""Errors as the command line reports them: one line that names no value
from a record, with any secret met on the way replaced by the mask."""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping

from quelmo.auth.exceptions import SystemNotFoundError
from quelmo.auth.systems._output import _MASK, _printable, _stderr, is_secret

#: Secrets shorter than this are not searched for in error messages: a
#: two-letter key would match inside every path.
_MIN_REDACTED = 4


class _UsageError(Exception):
    """A usage error found after parsing: printed after the usage of
    ``command`` (the main parser's for None), exit status 2.  The message
    holds no argument that could be a key."""

    def __init__(self, message: str, command: str | None = None) -> None:
        super().__init__(message)
        self.command = command


class _CommandError(Exception):
    """An error whose message is ready to print."""


def _secrets(records: Iterable[object]) -> set[str]:
    """The secret values of ``records`` that an error message must not show."""
    found = set()
    for record in records:
        if isinstance(record, Mapping):
            for key, value in record.items():
                if is_secret(key) and value is not None:
                    found.add(value if isinstance(value, str) else json.dumps(value))
    return found


def _redact(message: str, secrets: Iterable[str]) -> str:
    """``message`` with every known secret replaced by the mask: the last
    line of defence should an exception quote a value."""
    for secret in sorted(secrets, key=len, reverse=True):
        if len(secret) >= _MIN_REDACTED:
            message = message.replace(secret, _MASK)
    return message


def _describe(exc: BaseException) -> str:
    """An exception as one line that names no value from a record."""
    if isinstance(exc, KeyError):
        key = exc.args[0] if exc.args else None
        # The registry only ever misses 'alias'; any other key could be data.
        return f"a record has no {key!r} key" if key == "alias" else "a record lacks a key"
    if isinstance(exc, json.JSONDecodeError):
        return f"not valid JSON: {exc}"
    if isinstance(exc, UnicodeDecodeError):
        # The standard message quotes the offending byte.
        return f"not valid {exc.encoding} text (byte {exc.start})"
    if isinstance(exc, UnicodeEncodeError):
        # The standard message quotes the character, which may be part of
        # a key, and names the codec ('charmap'), not the encoding.
        return _unencodable(exc)
    if isinstance(exc, RecursionError):
        return "nested too deeply"
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError) and exc.strerror and not isinstance(exc, TimeoutError):
        # As "path: reason", without the "[Errno 2]" that means nothing to
        # a user.
        names = [n for n in (exc.filename, exc.filename2) if n is not None]
        return ": ".join([*(os.fsdecode(n) if isinstance(n, bytes) else str(n) for n in names),
                          exc.strerror])
    text = str(exc)
    if isinstance(exc, SystemNotFoundError):
        from quelmo.auth.systems._glosses import gloss

        text = gloss(text)
    return text or type(exc).__name__


def _unencodable(exc: UnicodeEncodeError) -> str:
    """The store's text holds a character that UTF-8, in which the store
    writes whatever Python's default text encoding, cannot represent (a
    lone surrogate: on POSIX, a byte of the command line that is not UTF-8)."""
    return f"the UTF-8 encoding cannot hold character {exc.start} of the text"


def _fail(message: str, secrets: Iterable[str], status: int = 1) -> int:
    # Escaped after redaction, so that a secret is found as it is.
    _stderr(f"error: {_printable(_redact(message, secrets))}")
    return status
