#!/usr/bin/env python3
"""Writes the command line's copy of the extension's message table.

    tools/messages_data.py           write src/quelmo/auth/systems/_messages.py
    tools/messages_data.py --check   fail, showing the difference, when that
                                     file is not what the table gives
    tools/messages_data.py --cxx-check FILE
                                     write a C++ file of static_asserts that
                                     the compiler passes only when every
                                     identifier names its template in
                                     messages.hpp and the count is right

The table is the QUELMO_MESSAGES list of src/ext/messages.hpp: one
M(identifier, "template") per message, the template possibly split into
adjacent string literals.  The command line keys its English glosses by
those identifiers and matches the templates, so that no message is written
twice.  The reading here is strict: anything in the list other than
entries, comments and the literal escapes \\\\ \\" \\' \\n \\t is an error, and
the C++ check above confirms what was read with the compiler itself.
"""

from __future__ import annotations

import difflib
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HEADER = ROOT / "src" / "ext" / "messages.hpp"
OUTPUT = ROOT / "src" / "quelmo" / "auth" / "systems" / "_messages.py"

DEFINE = re.compile(r"^#define QUELMO_MESSAGES\(M\)[ \t]*\\$", re.M)
TOKEN = re.compile(r"""
      (?P<space>\s+)
    | (?P<comment>/\*.*?\*/)
    | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
    | (?P<string>"(?:[^"\\\n]|\\.)*")
    | (?P<punct>[(),])
""", re.X | re.S)
ESCAPES = {"\\": "\\", '"': '"', "'": "'", "n": "\n", "t": "\t"}
# The placeholder syntax the header's compile-time checks accept.
PLACEHOLDER = re.compile(r"\{[a-z0-9_]+(?:![sr])?(?::\.[0-9]+)?\}")


class TableError(Exception):
    pass


def _body(text: str) -> str:
    """The replacement list of QUELMO_MESSAGES, its line continuations joined."""
    found = DEFINE.search(text)
    if not found:
        raise TableError("no '#define QUELMO_MESSAGES(M) \\' line")
    lines = []
    for line in text[found.end() + 1:].splitlines():
        if line.endswith("\\"):
            lines.append(line[:-1])
        else:
            lines.append(line)
            break
    return "\n".join(lines)


def _tokens(body: str) -> list[tuple[str, str]]:
    out, at = [], 0
    while at < len(body):
        token = TOKEN.match(body, at)
        if not token:
            raise TableError(f"cannot read the message list at {body[at:at + 40]!r}")
        at = token.end()
        kind = token.lastgroup
        assert kind is not None
        if kind not in ("space", "comment"):
            out.append((kind, token.group()))
    return out


def _literal(token: str) -> str:
    def unescape(match: re.Match[str]) -> str:
        escape = match.group(1)
        if escape not in ESCAPES:
            raise TableError(f"unsupported escape \\{escape} in {token}")
        return ESCAPES[escape]

    return re.sub(r"\\(.)", unescape, token[1:-1], flags=re.S)


def read_table(text: str) -> dict[str, str]:
    """identifier -> template, in the list's order."""
    tokens = _tokens(_body(text))
    table: dict[str, str] = {}
    at = 0

    def take(kind: str, value: str | None = None) -> str:
        nonlocal at
        if at >= len(tokens) or tokens[at][0] != kind or value not in (None, tokens[at][1]):
            seen = tokens[at][1] if at < len(tokens) else "the end of the list"
            raise TableError(f"expected {value or kind} in the message list, found {seen}")
        at += 1
        return tokens[at - 1][1]

    while at < len(tokens):
        take("name", "M")
        take("punct", "(")
        identifier = take("name")
        take("punct", ",")
        parts = [_literal(take("string"))]
        while at < len(tokens) and tokens[at][0] == "string":
            parts.append(_literal(take("string")))
        take("punct", ")")
        template = "".join(parts)
        if identifier in table:
            raise TableError(f"message {identifier} listed twice")
        if "{" in PLACEHOLDER.sub("", template) or "}" in PLACEHOLDER.sub("", template):
            raise TableError(f"message {identifier}: a brace outside a placeholder")
        table[identifier] = template
    if not table:
        raise TableError("the message list is empty")
    return table


def _python_literal(text: str) -> str:
    """A double-quoted literal that shows every printable character as it is
    (repr() would decide by the running interpreter's Unicode tables)."""
    out = []
    for char in text:
        if char in '\\"':
            out.append("\\" + char)
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out.append(f"\\x{ord(char):02x}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def render(table: dict[str, str]) -> str:
    entries = "".join(f"    {_python_literal(k)}:\n        {_python_literal(v)},\n"
                      for k, v in table.items())
    return f'''\
"""The extension's messages by identifier, each template whole, as
src/ext/messages.hpp lists them (QUELMO_MESSAGES).

Generated by tools/messages_data.py: do not edit.  Change the list in
messages.hpp and run the tool; ``tools/test.sh static`` fails while this file
differs from what the list gives.  A template's placeholders are ``{{name}}``,
``{{name!s}}``, ``{{name!r}}`` and ``{{name:.N}}``; it holds no other braces.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Final

MESSAGES: Final[Mapping[str, str]] = {{
{entries}}}
'''


def cxx_check(table: dict[str, str]) -> str:
    def cxx_literal(text: str) -> str:
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") \
            .replace("\t", "\\t") + '"'

    lines = [
        "// Generated by tools/messages_data.py --cxx-check: what the tool read from",
        "// messages.hpp, confirmed by the compiler.",
        '#include "messages.hpp"',
        "#include <string_view>",
        f"static_assert(quelmo::kMessageCount == {len(table)}, \"the number of messages\");",
    ]
    for identifier, template in table.items():
        lines.append(f"static_assert(std::string_view(quelmo::message_template("
                     f"quelmo::Msg::{identifier})) == std::string_view({cxx_literal(template)}), "
                     f"\"{identifier}\");")
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    try:
        table = read_table(HEADER.read_text(encoding="utf-8"))
    except TableError as exc:
        print(f"{HEADER}: {exc}", file=sys.stderr)
        return 1
    wanted = render(table)
    if argv == ["--check"]:
        have = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
        if have == wanted:
            print(f"{OUTPUT.relative_to(ROOT)}: {len(table)} messages, as messages.hpp lists them")
            return 0
        sys.stderr.writelines(difflib.unified_diff(
            have.splitlines(keepends=True), wanted.splitlines(keepends=True),
            str(OUTPUT.relative_to(ROOT)), "from messages.hpp"))
        print(f"{OUTPUT.relative_to(ROOT)} is out of date: run tools/messages_data.py",
              file=sys.stderr)
        return 1
    if len(argv) == 2 and argv[0] == "--cxx-check":
        Path(argv[1]).write_text(cxx_check(table), encoding="utf-8")
        return 0
    if argv:
        print(__doc__, file=sys.stderr)
        return 2
    # Bytes, so that Windows' newline translation cannot change the file.
    OUTPUT.write_bytes(wanted.encode("utf-8"))
    print(f"wrote {OUTPUT.relative_to(ROOT)}: {len(table)} messages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
