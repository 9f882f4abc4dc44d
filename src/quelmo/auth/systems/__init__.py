# PYTHON_ARGCOMPLETE_OK: argcomplete's shell hook looks for this mark in the
# first lines of a console script's module before it asks it for completions.
"""Command line for inspecting and editing the stored systems.

Run it as ``quelmo-systems`` (the console script) or ``python -m
quelmo.auth.systems``.  Every command is one call of
:class:`~quelmo.auth.core.system_registry.SystemRegistry`; the registry decides
what is allowed, this module parses arguments, checks a sync file before the
registry sees it, and formats results and errors.

Output never shows a secret unless asked: every field of a record other than
``alias``, ``url``, ``token_endpoint`` and ``source`` is masked (``list``,
``get``, with or without ``--json``) unless ``--show-secrets`` is given, and
no error message quotes a field's value.  The system key of ``add`` need not
appear on the command line at all: it is asked for without echo, or read
from standard input with ``--key-stdin``.
"""

from __future__ import annotations

import argparse
import ast
import getpass
import codecs
import json
import locale
import os
import re
import sys
import tempfile
import unicodedata
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

from quelmo.auth.exceptions import SystemNotFoundError

PROG = "python -m quelmo.auth.systems"
#: The console script's name (pyproject.toml, [project.scripts]).
SCRIPT = "quelmo-systems"
#: The distribution whose version --version prints.
DISTRIBUTION = "quelmo-system-registry"
#: Stands for --config-dir when the option is not given.
ENV_CONFIG_DIR = "QUELMO_CONFIG_DIR"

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

#: Shown for a field that a record lacks.
MISSING = "-"
#: Values shorter than this are masked completely, so that at most half of a
#: secret is ever shown.
_MIN_SHOWN_KEY = 8
_MASK = "********"
#: Secrets shorter than this are not searched for in error messages: a
#: two-letter key would match inside every path.
_MIN_REDACTED = 4

#: Exit status after Ctrl-C, as a shell reports a process killed by SIGINT.
EXIT_INTERRUPTED = 130

#: The module's two messages (Chinese, and they stay so) with an English
#: gloss.  The alias between the quotes is given by the user.
_GLOSSES = (
    (re.compile(r"\A系统 '(.*)' 未注册\Z", re.S), "system '{}' is not registered"),
    (re.compile(r"\A内置系统 '(.*)' 不可删除\Z", re.S),
     "built-in system '{}' cannot be removed"),
)


def gloss(message: str) -> str:
    """``message`` followed by an English gloss in parentheses when it is one
    of the registry's two Chinese messages; any other message unchanged."""
    for pattern, english in _GLOSSES:
        match = pattern.match(message)
        if match:
            return f"{message} ({english.format(match.group(1))})"
    return message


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
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _text(value: object) -> str:
    """One table cell: strings as they are, other JSON values as JSON."""
    # A hand-edited file may hold line breaks or terminal escapes; show
    # them escaped so that one record stays on one line.
    return _printable(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))


def _width(text: str) -> int:
    """Terminal columns that ``text`` takes: East Asian wide characters
    take two, combining marks none."""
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


class _UsageError(Exception):
    """A usage error found after parsing: printed after the usage of
    ``command`` (the main parser's for None), exit status 2.  The message
    holds no argument that could be a key."""

    def __init__(self, message: str, command: str | None = None) -> None:
        super().__init__(message)
        self.command = command


def _config_dir(args: argparse.Namespace) -> str | None:
    """The directory that --config-dir, or failing it QUELMO_CONFIG_DIR,
    names, a leading ~ expanded; None for neither.  The empty string is
    refused, since an unset shell variable gives it and the registry would
    then silently take the default directory (and set its mode)."""
    value: str | None = args.config_dir
    origin = "argument --config-dir"
    if value is None:
        value, origin = os.environ.get(ENV_CONFIG_DIR), ENV_CONFIG_DIR
        if value is None:
            return None
    if not value:
        raise _UsageError(f"{origin}: must not be empty")
    expanded = os.path.expanduser(value)
    if expanded.startswith("~"):
        # expanduser leaves "~name" alone for a user it does not know; taken
        # as it is, it would become a directory named "~name" right here.
        raise _UsageError(f"{origin}: cannot expand {_printable(value)!r}: no such user")
    return expanded


def _add_show_secrets(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--show-secrets",
        action="store_true",
        help="print every field in full; by default all but alias, source, url "
        "and token_endpoint are masked",
    )


def _masked_argument(text: str, quoted: bool = False) -> str:
    """An argument that argparse quotes in a message, as the message may
    show it: masked as a key is.  ``quoted``: ``text`` is the argument's
    repr, and the result is quoted too."""
    if quoted:
        try:
            text = ast.literal_eval(text)
        except (ValueError, SyntaxError, MemoryError, RecursionError):
            return repr(_MASK)
        if not isinstance(text, str):
            return repr(_MASK)
        return repr(mask_key(text))
    return mask_key(text)


#: argparse's messages (3.10 to 3.13), each with the part that comes from
#: the command line masked.  Any argument may be a system key, and a key in
#: URL-safe base64 may start with "-" and so pass for an option: argparse
#: would quote it in full ("-hKEY" gives "ignored explicit argument 'KEY'",
#: "--=KEY" an ambiguous option).  Option names, metavars and choices come
#: from the parser itself and stay.
_ARGPARSE_MESSAGES = tuple((re.compile(pattern, re.S), rewrite) for pattern, rewrite in (
    (r"unrecognized arguments: (.*)",
     lambda m: "unrecognized arguments: " + _masked_argument(m[1])),
    (r"ambiguous option: (.*) could match ([-\w, ]*)",
     lambda m: f"ambiguous option: {_masked_argument(m[1])} could match {m[2]}"),
    (r"unexpected option string: (.*)",
     lambda m: "unexpected option string: " + _masked_argument(m[1])),
    (r"the following arguments are required: [-\w/, ]*", lambda m: m[0]),
    (r"one of the arguments [-\w/ ]* is required", lambda m: m[0]),
    (r"argument ([-\w/{},]+): expected (?:one|at most one|at least one|\d+) arguments?",
     lambda m: m[0]),
    (r"argument ([-\w/{},]+): not allowed with argument [-\w/{},]+", lambda m: m[0]),
    (r"argument ([-\w/{},]+): ignored explicit argument (.*)",
     lambda m: f"argument {m[1]}: ignored explicit argument {_masked_argument(m[2], True)}"),
    (r"argument ([-\w/{},]+): invalid choice: (.*) \(choose from ([^()]*)\)",
     lambda m: f"argument {m[1]}: invalid choice: {_masked_argument(m[2], True)} "
     f"(choose from {m[3]})"),
    (r"argument ([-\w/{},]+): invalid (\w+) value: (.*)",
     lambda m: f"argument {m[1]}: invalid {m[2]} value: {_masked_argument(m[3], True)}"),
    (r"argument ([-\w/{},]+): .*", lambda m: f"argument {m[1]}: invalid value (not shown)"),
))


def _masked_usage_message(message: str) -> str:
    """argparse's ``message`` with every piece of the command line in it
    masked; a message of a form not known here is replaced whole."""
    for pattern, rewrite in _ARGPARSE_MESSAGES:
        match = pattern.fullmatch(message)
        if match:
            return rewrite(match)
    return "invalid arguments (not shown: they may hold a system key)"


class _Parser(argparse.ArgumentParser):
    """A parser whose messages reach standard error only, and which shows
    no argument of the command line in full: any of them may be a key."""

    #: The main parser's: each command's parser, by name.
    commands: Mapping[str, _Parser] = {}

    def __init__(self, *args: Any, intermixed: bool = False, **kwargs: Any) -> None:
        """``intermixed``: place the positional arguments wherever options
        stand between them, as parse_intermixed_args does.  ``add`` needs
        it: with SYSTEM_KEY optional in the middle, plain parsing would take
        "add A KEY --token-endpoint P URL" for the URL KEY and a stray URL."""
        super().__init__(*args, **kwargs)
        self._intermixed = intermixed
        self._inside = False

    def parse_known_args(self, args: Any = None, namespace: Any = None) -> Any:
        # parse_known_intermixed_args calls parse_known_args itself (up to
        # 3.12; 3.13 calls an internal function): only the outer call turns
        # into the intermixed one.
        if not self._intermixed or self._inside:
            return super().parse_known_args(args, namespace)
        self._inside = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._inside = False

    def error(self, message: str) -> Any:
        self.usage_error(_masked_usage_message(message))
        sys.exit(2)

    def usage_error(self, message: str) -> int:
        """Print the usage and ``message`` (which shows no key) as argparse
        does; returns the exit status."""
        # argparse prints the usage to standard output when standard error
        # is closed; data read from standard output must not get it.
        _stderr(self.format_usage(), end="")
        _stderr(f"{self.prog}: error: {_printable(message)}")
        return 2

    def parse_command(self, args: Sequence[str] | None) -> argparse.Namespace:
        """parse_args, with unplaced arguments masked one by one."""
        # Typed here: parse_known_args is overridden without typeshed's overloads.
        result: tuple[argparse.Namespace, list[str]] = self.parse_known_args(args)
        parsed, extras = result
        if extras:
            self.usage_error("unrecognized arguments: " + " ".join(mask_key(a) for a in extras))
            sys.exit(2)
        return parsed


def _version() -> str:
    """The installed distribution's version."""
    from importlib import metadata

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"


class _VersionAction(argparse.Action):
    """--version: argparse's own prints to standard output as this one does,
    but needs the version when the parser is built; reading the package
    metadata is left until it is asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="print the version and exit", **kwargs)

    def __call__(self, parser: Any, namespace: Any, values: Any, option_string: Any = None) -> None:
        print(f"{DISTRIBUTION} {_version()}")
        parser.exit()


def _build_parser(prog: str = PROG) -> _Parser:
    import quelmo.config

    parser = _Parser(
        prog=prog,
        description="Inspect and edit the remote systems stored in systems.json.",
        epilog="Every field other than alias, url, token_endpoint and source is "
        "a secret: output shows it masked unless --show-secrets is given. "
        "Exit status: 0 on success, 1 on an error (printed as one 'error:' "
        "line), 2 for a usage error, 130 after Ctrl-C. Commands that change "
        "the registry print nothing on success.",
    )
    parser.add_argument("--version", action=_VersionAction)
    config_help = (
        "directory holding systems.json (default: $%s, else %s); before or "
        "after the command. A leading ~ is expanded. The commands that change "
        "the registry create a directory given here if it is missing and set "
        "its mode to owner-only (0700); list and get only read it."
        % (ENV_CONFIG_DIR, quelmo.config.CONFIG_DIR)
    )
    parser.add_argument("--config-dir", metavar="DIR", help=config_help)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, **kwargs: Any) -> _Parser:
        sub = commands.add_parser(name, **kwargs)
        # Accepted after the command too; SUPPRESS keeps a value given
        # before it.  Its help stays with the main parser's.
        sub.add_argument("--config-dir", metavar="DIR", default=argparse.SUPPRESS,
                         help=argparse.SUPPRESS)
        return sub

    show = command(
        "list",
        help="list the stored systems",
        description="List every stored system as a table: alias, source "
        "(local or ops_sync), URL, token endpoint and the system key with "
        "all but its last four characters masked (keys shorter than "
        "%d characters fully masked). A missing field shows as '-'. "
        "With no system stored, a note on standard error says so." % _MIN_SHOWN_KEY,
    )
    show.add_argument(
        "--json",
        action="store_true",
        help="print the records as a JSON array, secret fields masked",
    )
    _add_show_secrets(show)

    get = command(
        "get",
        help="show one system",
        description="Show the system stored under ALIAS, one field per line. "
        "Every field other than alias, source, url and token_endpoint is "
        "masked as the key is in 'list'.",
    )
    get.add_argument("alias", metavar="ALIAS", help="the system's alias")
    get.add_argument(
        "--json", action="store_true", help="print the record as JSON, secret fields masked"
    )
    _add_show_secrets(get)

    add = command(
        "add",
        help="add or replace a local system",
        description="Store a local system under ALIAS, replacing every stored "
        "system of that alias (a synchronised one becomes local). The system "
        "key is asked for without echo when standard input is a terminal, or "
        "read from standard input with --key-stdin. Given as SYSTEM_KEY it "
        "is visible to other processes and lands in the shell's history: "
        "a warning says so.",
        intermixed=True,
    )
    add.add_argument("alias", metavar="ALIAS", help="short name of the system")
    add.add_argument("system_key", metavar="SYSTEM_KEY", nargs="?",
                     help="the system key (better left out: see above)")
    add.add_argument("url", metavar="URL", help="base URL of the system")
    add.add_argument(
        "--token-endpoint",
        metavar="PATH",
        help="path of the token endpoint (default: /api/auth/cli-token)",
    )
    add.add_argument(
        "--key-stdin", action="store_true",
        help="read the system key from standard input: one line, without "
        "the line break",
    )

    remove = command(
        "remove",
        help="remove a stored system",
        description="Remove every stored system of ALIAS, local or "
        "synchronised (a synchronised one comes back with the next sync that "
        "brings it). An alias that is not stored is an error.",
    )
    remove.add_argument("alias", metavar="ALIAS", help="the system's alias")

    sync = command(
        "sync",
        help="replace the synchronised systems with those in FILE",
        description="Read FILE ('-' for standard input), a JSON array of "
        "system objects as the operations back end returns them, and make "
        "it the set of synchronised (ops_sync) systems. Every object needs "
        "a string 'alias'; one without 'url' or 'system_key' is stored with "
        "a warning. Local systems stay and win over an incoming system of "
        "the same alias.",
    )
    sync.add_argument("file", metavar="FILE", help="JSON file to read, or '-'")
    parser.commands = commands.choices
    return parser


class _CommandError(Exception):
    """An error whose message is ready to print."""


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


def _stderr(message: str, end: str = "\n") -> None:
    """Print to standard error; nothing when it is closed (``2>&-``), where
    print would fall back to standard output and mix into the data."""
    if sys.stderr is not None:
        print(message, end=end, file=sys.stderr)


def _warn(message: str) -> None:
    _stderr(f"warning: {_printable(message)}")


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
    text = str(exc)
    if isinstance(exc, SystemNotFoundError):
        text = gloss(text)
    return text or type(exc).__name__


def _unencodable(exc: UnicodeEncodeError) -> str:
    """The store's text holds a character that its encoding - the
    interpreter's default text encoding - cannot represent."""
    encoding = "UTF-8" if sys.flags.utf8_mode else locale.getpreferredencoding(False)
    text = f"the {encoding} encoding cannot hold character {exc.start} of the text"
    try:
        utf8 = codecs.lookup(encoding).name == "utf-8"
    except LookupError:
        utf8 = False
    if not utf8:
        # Outside UTF-8 mode, Windows writes text in its ANSI code page.
        text += " (run Python in UTF-8 mode: set PYTHONUTF8=1)"
    return text


def _check_dir(path: Path) -> None:
    """Refuse a configuration directory that is something else, before the
    registry tries to create it."""
    if path.is_dir():
        return
    if path.is_symlink() and not path.exists():
        raise _CommandError(f"{path}: a symbolic link to nothing, not a directory")
    if os.path.lexists(path):
        raise _CommandError(f"{path}: not a directory")


#: Printed after a successful add whose key was given on the command line.
POSITIONAL_KEY_WARNING = (
    "warning: a system key given on the command line is visible to other "
    "processes and kept in the shell's history; leave SYSTEM_KEY out to be "
    "asked for it, or pass it on standard input with --key-stdin"
)


def _checked_key(key: str, where: str) -> str:
    """``key`` unless it is empty or "-" (which reads as "standard input"
    and is never a key): those are usage errors, never stored."""
    if not key:
        raise _UsageError(f"{where} is empty", "add")
    if key == "-":
        raise _UsageError(f"{where} is '-', not a key; --key-stdin reads the key "
                          "from standard input", "add")
    return key


def _stdin_is_terminal() -> bool:
    """Whether a prompt on standard input can be answered.  On Windows
    isatty() is also true of the NUL device, while getpass reads the
    console itself (and spins where there is none): a console is what
    Python reads through its console reader."""
    if sys.stdin is None or not sys.stdin.isatty():
        return False
    if sys.platform != "win32":
        return True
    raw = getattr(getattr(sys.stdin, "buffer", None), "raw", None)
    return type(raw).__name__ == "_WindowsConsoleIO"


def _read_key(args: argparse.Namespace) -> str:
    """The system key of ``add``: SYSTEM_KEY, one line of standard input
    (--key-stdin), or, on a terminal, typed at a prompt without echo."""
    if args.system_key is not None:
        if args.key_stdin:
            raise _UsageError("SYSTEM_KEY and --key-stdin both give the key; give one", "add")
        return _checked_key(args.system_key, "SYSTEM_KEY")
    if args.key_stdin:
        if sys.stdin is None:
            raise _CommandError("standard input is closed")
        try:
            line = sys.stdin.readline()
        except UnicodeDecodeError as exc:
            # The standard message quotes the bytes, which belong to the key.
            raise _CommandError(
                f"standard input: not valid {exc.encoding} text (byte {exc.start})") from None
        # One line: its line break (also a CR LF one) is not part of the key.
        if line.endswith("\n"):
            line = line[:-1]
        if line.endswith("\r"):
            line = line[:-1]
        return _checked_key(line, "the key read from standard input")
    if not _stdin_is_terminal():
        raise _UsageError("no SYSTEM_KEY given, and standard input is not a terminal to "
                          "ask for it; pass it on standard input with --key-stdin", "add")
    try:
        key = getpass.getpass(f"System key for {_printable(args.alias)}: ")
    except EOFError:
        # Ctrl-D leaves the terminal's cursor after the prompt.
        if sys.stderr is not None and sys.stderr.isatty():
            _stderr("")
        raise _UsageError("no system key typed", "add") from None
    return _checked_key(key, "the system key typed")


class _NotStored(Exception):
    """remove found no stored record of the alias: nothing to write."""


def _remove_stored(registry: Any, alias: str) -> None:
    """registry.remove(alias), but an alias that is not stored raises
    _NotStored instead of rewriting the file unchanged.

    The registry itself removes such an alias in silence.  It reaches its
    store through the instance's _load and _save, under the writers' lock,
    so the check sees the very list it filters: instance attributes that
    wrap the two count the records before and after.
    """
    load, save = registry._load, registry._save
    counts = []

    def counting_load() -> Any:
        loaded = load()
        counts.append(len(loaded) if isinstance(loaded, list) else -1)
        return loaded

    def checked_save(systems: Any) -> Any:
        if counts and counts[-1] == len(systems):
            raise _NotStored
        return save(systems)

    registry._load, registry._save = counting_load, checked_save
    try:
        registry.remove(alias)
    finally:
        del registry._load, registry._save


def _run(args: argparse.Namespace, secrets: set[str]) -> str | None:
    """Perform the command; returns the text to print, if any.  Secret
    values met on the way go into ``secrets``."""
    import quelmo.config
    from quelmo.auth.core.system_registry import SystemRegistry

    if args.command == "add" and args.system_key is not None:
        secrets.add(args.system_key)
    config_dir = _config_dir(args)
    systems: list[dict[str, Any]] = []
    if args.command == "sync":
        systems = _read_sync_file(args.file)
        secrets.update(_secrets(systems))
    directory = Path(quelmo.config.CONFIG_DIR if config_dir is None else config_dir)
    _check_dir(directory)
    key = ""
    if args.command == "add":
        key = _read_key(args)
        secrets.add(key)
    reads = args.command in ("list", "get")
    # Nor does a remove in a missing directory create it (0700 for one
    # given here) and a lock file in it: nothing is stored there, so the
    # remove fails (or its alias is a built-in one) without writing.
    looks = reads or args.command == "remove"
    missing = ""
    if looks and not directory.is_dir():
        # Nothing is stored there, and reading must not create it (the
        # registry creates its directory, the default one too).  An empty
        # directory of our own stands in, so that the registry gives its
        # own answers.
        missing = " (the directory does not exist)"
    # base_dir None leaves the default directory's mode alone.
    if config_dir is None and not missing:
        registry = SystemRegistry()
    elif not reads and not missing:
        registry = SystemRegistry(config_dir)
    else:
        # A registry given a base_dir creates it and sets its mode to 0700:
        # a write that list and get must not make in a directory the user
        # only wants read (a shared one, the home directory).  The
        # registry reads CONFIG_DIR afresh at each construction, and one
        # built with base_dir None only makes sure the directory exists.
        stand_in = tempfile.mkdtemp(prefix="quelmo-empty-") if missing else ""
        default = quelmo.config.CONFIG_DIR
        quelmo.config.CONFIG_DIR = Path(stand_in or directory)
        try:
            registry = SystemRegistry()
        finally:
            quelmo.config.CONFIG_DIR = default
            if stand_in:
                os.rmdir(stand_in)
        if missing:
            # The registry reads its file when asked, from _path: it finds
            # none in the missing directory, and messages name that one.
            registry._path = directory / "systems.json"
    store = registry._path
    context = f"cannot read {store}" if reads else f"cannot update {store}"
    try:
        if args.command == "list":
            records = registry.list_all()
            secrets.update(_secrets(records))
            if not records:
                absent = missing or (
                    "" if os.path.lexists(store) else " (the file does not exist yet)")
                _stderr(f"note: no systems are stored in {_printable(str(store))}{absent}")
            if not args.show_secrets:
                records = [masked_record(r) for r in records]
            # Masked above already (or on request not at all).
            return _dump(records) if args.json else format_table(records, show_secrets=True)
        if args.command == "get":
            record = registry.get(args.alias)
            if args.json:
                return _dump(record if args.show_secrets else masked_record(record))
            return format_record(record, args.show_secrets)
        if args.command == "add":
            if args.token_endpoint is None:
                registry.add_local(args.alias, key, args.url)
            else:
                registry.add_local(args.alias, key, args.url, args.token_endpoint)
            if args.system_key is not None:
                _stderr(POSITIONAL_KEY_WARNING)
        elif args.command == "remove":
            try:
                _remove_stored(registry, args.alias)
            except _NotStored:
                raise _CommandError(
                    f"system '{args.alias}' is not stored in {store}; nothing removed"
                ) from None
        else:
            context = f"cannot sync {args.file} into {store}"
            registry.sync_from_ops(systems)
        return None
    except (OSError, ValueError, TypeError, KeyError, RecursionError, MemoryError) as exc:
        # A lock timeout and most OSErrors name their file already; the
        # other errors say what is wrong but not where.
        if isinstance(exc, TimeoutError) or (isinstance(exc, OSError) and exc.filename):
            raise
        raise _CommandError(f"{context}: {_describe(exc)}") from exc


def _emit(text: str) -> None:
    """Print ``text``; a reader that went away (``| head``) is an error of
    its own, reported once instead of by the interpreter at exit."""
    try:
        print(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # Nothing more can reach the reader; keep the interpreter's final
        # flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise _CommandError("standard output closed before all output was written") from None


def _fail(message: str, secrets: Iterable[str], status: int = 1) -> int:
    # Escaped after redaction, so that a secret is found as it is.
    _stderr(f"error: {_printable(_redact(message, secrets))}")
    return status


def _complete(parser: argparse.ArgumentParser) -> None:
    """Shell completion, when the shell asks for it and argcomplete is
    installed (the "completion" extra): argcomplete prints the completions
    and ends the process.  Its hook sets _ARGCOMPLETE; any other run does
    not even import it."""
    if "_ARGCOMPLETE" not in os.environ:
        return
    try:
        import argcomplete
    except ImportError:
        return
    argcomplete.autocomplete(parser)


def main(argv: Sequence[str] | None = None, prog: str = PROG) -> int:
    """Run one command; returns the exit status."""
    secrets: set[str] = set()
    parser = _build_parser(prog)
    _complete(parser)
    try:
        args = parser.parse_command(argv)
        output = _run(args, secrets)
        if output is not None:
            _emit(output)
        return 0
    except KeyboardInterrupt:
        return _fail("interrupted", secrets, EXIT_INTERRUPTED)
    except _UsageError as exc:
        return parser.commands.get(exc.command or "", parser).usage_error(str(exc))
    except _CommandError as exc:
        return _fail(str(exc), secrets)
    except Exception as exc:  # noqa: BLE001 - one line instead of a traceback
        known = (SystemNotFoundError, OSError, ValueError, TypeError, KeyError,
                 RecursionError, MemoryError)
        message = _describe(exc)
        if not isinstance(exc, known):
            message = f"{type(exc).__name__}: {message}"
        return _fail(message, secrets)


def script() -> int:
    """The console script ``quelmo-systems``."""
    return main(prog=SCRIPT)
