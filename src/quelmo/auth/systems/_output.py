"""What the command line prints: tables, records and JSON text, with every
secret masked and every character that could drive a terminal escaped.

Masking measures a value's raw characters, so it always runs before the
escaping for display.  Notes, warnings and errors reach standard error
through :func:`_stderr` alone, which knows what to do when it is closed.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Mapping, Sequence

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

#: Columns of ``list``: heading and record key, in display order.
COLUMNS = (
    ("ALIAS", "alias"),
    ("SOURCE", "source"),
    ("URL", "url"),
    ("TOKEN ENDPOINT", "token_endpoint"),
    ("SYSTEM KEY", "system_key"),
)

#: The only fields shown as they are; every other field of a record may hold
#: a credential (a system key, a client secret, a password, a token) and is
#: masked unless --show-secrets is given.
PUBLIC_FIELDS = frozenset({"alias", "url", "token_endpoint", "source"})

#: Printed after a successful add whose key was given on the command line.
POSITIONAL_KEY_WARNING = (
    "warning: a system key given on the command line is visible to other "
    "processes and kept in the shell's history; leave SYSTEM_KEY out to be "
    "asked for it, or pass it on standard input with --key-stdin"
)

#: Shown for a field that a record lacks.
MISSING = "-"
#: Values shorter than this are masked completely, so that at most half of a
#: secret is ever shown.
_MIN_SHOWN_KEY = 8
_MASK = "********"


def is_secret(field: object) -> bool:
    """Whether a record's field is masked in output."""
    return field not in PUBLIC_FIELDS


def mask_value(value: object) -> str | None:
    """A secret as output shows it: its last four characters after the mask
    when it has eight characters or more, the mask alone otherwise.

    Lengths are those of the raw value (a string as it is, a number or a
    boolean as its JSON text), measured before any escaping for display.  A
    JSON array or object is masked completely, since its last characters
    would be those of a nested value.  None (JSON null, or no value) gives
    None: there is nothing to hide.
    """
    if value is None:
        return None
    if isinstance(value, str):
        raw = value
    elif isinstance(value, (bool, int, float)):
        raw = json.dumps(value)
    else:
        return _MASK
    if len(raw) < _MIN_SHOWN_KEY:
        return _MASK
    return _MASK + raw[-4:]


def mask_key(value: object) -> str:
    """The system key with all but its last four characters hidden."""
    return mask_value(value) or _MASK


def masked_record(record: Mapping[Any, Any]) -> dict[Any, Any]:
    """A copy of ``record`` with every secret field masked, keys in the
    record's order."""
    return {
        key: mask_value(value) if is_secret(key) else value for key, value in record.items()
    }


def _printable(text: str) -> str:
    """``text`` with line breaks, terminal escapes and other unprintable
    characters escaped, so that it stays on one line and cannot drive the
    terminal."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _text(value: object) -> str:
    """One table cell: strings as they are, other JSON values as JSON."""
    # A hand-edited file may hold line breaks or terminal escapes; show
    # them escaped so that one record stays on one line.
    return _printable(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))


def _width(text: str) -> int:
    """Terminal columns that ``text`` takes: East Asian wide characters
    take two, combining marks none."""
    if text.isascii():
        # Printable ASCII (cells are escaped first): one column each.
        return len(text)
    import unicodedata  # only for text beyond ASCII

    return sum(
        0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
        for c in text
    )


def _cell(record: Mapping[str, Any], key: str, show_secrets: bool = False) -> str:
    if key not in record or record[key] is None:
        return MISSING
    value = record[key]
    if is_secret(key) and not show_secrets:
        # Masked first, escaped afterwards: the mask counts raw characters.
        value = mask_value(value)
    return _text(value)


def format_table(records: Sequence[Mapping[str, Any]], show_secrets: bool = False) -> str:
    """The records as an aligned table with one heading line."""
    rows = [[heading for heading, _ in COLUMNS]]
    rows += [[_cell(record, key, show_secrets) for _, key in COLUMNS] for record in records]
    widths = [max(_width(row[i]) for row in rows) for i in range(len(COLUMNS))]
    lines = []
    for row in rows:
        padded = [cell + " " * (w - _width(cell)) for cell, w in zip(row, widths, strict=True)]
        lines.append("  ".join(padded).rstrip())
    return "\n".join(lines)


def format_record(record: Mapping[str, Any], show_secrets: bool = False) -> str:
    """One record as "key  value" lines: the table's fields first, then any
    other keys in the record's order."""
    keys = [key for _, key in COLUMNS]
    keys += [key for key in record if key not in keys]
    width = max(_width(_text(key)) for key in keys)
    return "\n".join(
        _text(key) + " " * (width - _width(_text(key)) + 2) + _cell(record, key, show_secrets)
        for key in keys
    )


def _json_escape(char: str) -> str:
    """``char`` as a JSON string escape (a surrogate pair beyond U+FFFF)."""
    code = ord(char)
    if code <= 0xFFFF:
        return "\\u%04x" % code
    code -= 0x10000
    return "\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF))


def _dump(value: object) -> str:
    """``value`` as indented JSON text that shows the same characters as the
    table does: whatever the table escapes (DEL, C1 controls such as the
    terminal's CSI U+009B, bidi overrides such as U+202E and other format
    characters, line and paragraph separators, lone surrogates from a
    hand-edited file) goes out as a \\u escape, so that the text cannot drive
    the terminal, can be encoded, and parses to the same values."""
    text = json.dumps(value, ensure_ascii=False, indent=2)
    # Outside strings json.dumps writes only printable ASCII and line feeds,
    # and inside them it escapes the C0 controls already: any other
    # unprintable character sits in a string, where an escape means the same.
    return "\n".join(
        line if line.isprintable() else
        "".join(c if c.isprintable() else _json_escape(c) for c in line)
        for line in text.split("\n")
    )


def _stderr(message: str, end: str = "\n") -> None:
    """Print to standard error; nothing when it is closed (``2>&-``), where
    print would fall back to standard output and mix into the data."""
    if sys.stderr is not None:
        print(message, end=end, file=sys.stderr)


def _warn(message: str) -> None:
    _stderr(f"warning: {_printable(message)}")
