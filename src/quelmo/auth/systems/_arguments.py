"""The command line's arguments: the parser, its commands and their help,
and the usage errors, which never show an argument in full since any of
them may be a system key."""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Mapping, Sequence

from quelmo.auth.systems._errors import _UsageError
from quelmo.auth.systems._output import _MASK, _MIN_SHOWN_KEY, _printable, _stderr, mask_key

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

PROG = "python -m quelmo.auth.systems"
#: The console script's name (pyproject.toml, [project.scripts]).
SCRIPT = "quelmo-systems"
#: The distribution whose version --version prints.
DISTRIBUTION = "quelmo-system-registry"
#: Stands for --config-dir when the option is not given.
ENV_CONFIG_DIR = "QUELMO_CONFIG_DIR"


def _config_dir(args: argparse.Namespace) -> str | None:
    """The directory that --config-dir, or failing it QUELMO_CONFIG_DIR,
    names, a leading ~ expanded; None for neither.  The empty string is
    refused, since an unset shell variable gives it and the registry would
    then silently take the default directory (and set its mode)."""
    value: str | None = getattr(args, "config_dir", None)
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
        import ast  # only here: a usage error is rare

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
_ARGPARSE_MESSAGES = tuple((pattern, rewrite) for pattern, rewrite in (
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
    # Compiled here, not at start: a usage error is rare (re caches them).
    for pattern, rewrite in _ARGPARSE_MESSAGES:
        match = re.fullmatch(pattern, message, re.S)
        if match:
            return rewrite(match)
    return "invalid arguments (not shown: they may hold a system key)"


_INVALID_CHOICE = (
    r"(argument [-\w/{},]+: invalid choice: )('(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\")"
    r"( \(choose from ([^()]*)\))")


def _suggested(message: str) -> str:
    """argparse's ``message``, an invalid choice followed by the nearest
    valid one as argparse words it itself from 3.14 on."""
    match = re.fullmatch(_INVALID_CHOICE, message, re.S)
    if not match:
        return message
    import ast
    import difflib

    try:
        typed = ast.literal_eval(match[2])
    except (ValueError, SyntaxError, MemoryError, RecursionError):
        return message
    choices = re.findall(r"'([^']*)'", match[4]) or [c.strip() for c in match[4].split(",")]
    close = difflib.get_close_matches(str(typed), choices, n=1)
    if not close:
        return message
    return f"{match[1]}{match[2]}, maybe you meant {close[0]!r}?{match[3]}"


def _terminal_columns() -> int:
    """The terminal's width as shutil.get_terminal_size gives it (COLUMNS,
    else the terminal of standard output, else 80), without importing
    shutil and the compression modules that it imports."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns > 0:
        return columns
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns or 80  # type: ignore[union-attr]
    except (AttributeError, ValueError, OSError):
        return 80


class _Formatter(argparse.HelpFormatter):
    """argparse's formatter, which each parser makes for every argument it
    is given: its own imports shutil for the terminal's width alone."""

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None, **kwargs: Any) -> None:
        if width is None:
            width = _terminal_columns() - 2
        super().__init__(prog, indent_increment, max_help_position, width, **kwargs)


class _Parser(argparse.ArgumentParser):
    """A parser whose messages reach standard error only, and which shows
    no argument that may be a system key in full: those of a parser that
    takes a key (``holds_key``, the parser of ``add``) are masked, the
    others shown escaped."""

    #: The main parser's: each command's parser, by name.
    commands: Mapping[str, _Parser] = {}

    def __init__(self, *args: Any, intermixed: bool = False, holds_key: bool = False,
                 **kwargs: Any) -> None:
        """``intermixed``: place the positional arguments wherever options
        stand between them, as parse_intermixed_args does.  ``add`` needs
        it: with SYSTEM_KEY optional in the middle, plain parsing would take
        "add A KEY --token-endpoint P URL" for the URL KEY and a stray URL."""
        if sys.version_info >= (3, 14):
            # The nearest command for a mistyped one (_suggested before).
            kwargs.setdefault("suggest_on_error", True)
        kwargs.setdefault("formatter_class", _Formatter)
        super().__init__(*args, **kwargs)
        self.holds_key = holds_key
        self._argv: list[str] = []
        self._intermixed = intermixed
        self._inside = False

    def parse_known_args(self, args: Any = None, namespace: Any = None) -> Any:
        # parse_known_intermixed_args calls parse_known_args itself (up to
        # 3.12; 3.13 calls an internal function): only the outer call turns
        # into the intermixed one.
        # After "--" every argument is positional, which the intermixed
        # parsing forgets (it would take "-dev" there for an option):
        # there plain parsing places them right.
        if not self._intermixed or self._inside or (args is not None and "--" in args):
            return super().parse_known_args(args, namespace)
        self._inside = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._inside = False

    def error(self, message: str) -> Any:
        # The main parser checks every argument for options, those after
        # "add" too ("--=KEY" is ambiguous there).
        masked = self.holds_key or "add" in self._argv
        self.usage_error(_masked_usage_message(message) if masked else _suggested(message))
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
        self._argv = list(sys.argv[1:] if args is None else args)
        # Typed here: parse_known_args is overridden without typeshed's overloads.
        result: tuple[argparse.Namespace, list[str]] = self.parse_known_args(args)
        parsed, extras = result
        if extras:
            # Those of add may be the key, taken for an option or a stray
            # argument.
            holds_key = self.commands.get(getattr(parsed, "command", None) or "", self).holds_key
            shown = [mask_key(a) if holds_key else a for a in extras]
            self.usage_error("unrecognized arguments: " + " ".join(shown))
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


#: The commands, in the order of the help.
COMMANDS = ("list", "get", "add", "remove", "sync")


def _command_of(argv: Sequence[str]) -> str | None:
    """The command that ``argv`` names where that is plain to see (only
    --config-dir before it); None otherwise, and for none."""
    args = iter(argv)
    for arg in args:
        if arg == "--config-dir":
            next(args, None)
        elif not arg.startswith("--config-dir="):
            return arg if arg in COMMANDS else None
    return None


class _Skipped:
    """Stands for the parser of a command that this run does not run: left
    out, since making parsers is much of the work of every start."""

    def add_argument(self, *args: Any, **kwargs: Any) -> argparse.Namespace:
        return argparse.Namespace()


def _build_parser(prog: str = PROG, only: str | None = None) -> _Parser:
    """The parser; ``only``: the command that the arguments name, the one
    whose arguments are defined (None: every command's)."""
    import quelmo.config

    parser = _Parser(
        prog=prog,
        description="Inspect and edit the remote systems stored in systems.json.",
        epilog="Every field other than alias, url, token_endpoint and source is "
        "a secret: output shows it masked unless --show-secrets is given. "
        "Exit status: 0 on success, 1 on an error (printed as one 'error:' "
        "line), 2 for a usage error, 130 after Ctrl-C. Commands that change "
        "the registry (add, remove, sync) confirm in one line on standard error; "
        "-q after the command silences that line.",
    )
    parser.add_argument("--version", action=_VersionAction)
    config_help = (
        "directory holding systems.json (default: $%s, else %s); before or "
        "after the command. A leading ~ is expanded. The commands that change "
        "the registry create a directory given here if it is missing%s; list "
        "and get only read it."
        % (ENV_CONFIG_DIR, quelmo.config.CONFIG_DIR,
           # Windows has no such mode: the registry sets none there.
           "" if sys.platform == "win32" else " and set its mode to owner-only (0700)")
    )
    parser.add_argument("--config-dir", metavar="DIR", help=config_help)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, writes: bool = False, **kwargs: Any) -> Any:
        if only is not None and name != only:
            # Not even listed: the command line names ``only``, so neither
            # the choices nor the main help are shown (each parser made
            # costs argparse several look-ups of translations on disk).
            return _Skipped()
        sub = commands.add_parser(name, **kwargs)
        if writes:
            sub.add_argument("-q", "--quiet", action="store_true",
                             help="print no confirmation on success (warnings still show)")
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
    _alias_argument(get)
    get.add_argument(
        "--json", action="store_true", help="print the record as JSON, secret fields masked"
    )
    _add_show_secrets(get)

    add = command(
        "add", writes=True, holds_key=True,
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
        "remove", writes=True,
        help="remove a stored system",
        description="Remove every stored system of ALIAS, local or "
        "synchronised (a synchronised one comes back with the next sync that "
        "brings it). An alias that is not stored is an error.",
    )
    _alias_argument(remove)

    sync = command(
        "sync", writes=True,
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


def _alias_argument(parser: argparse.ArgumentParser) -> None:
    action = parser.add_argument("alias", metavar="ALIAS", help="the system's alias")
    # argcomplete's: offer the aliases, not the files that it would.
    action.completer = _complete_alias  # type: ignore[attr-defined]


def _complete_alias(prefix: str, parsed_args: argparse.Namespace, **_: Any) -> list[str]:
    """The stored and built-in aliases that start with ``prefix``, read as
    list reads them (nothing created); none where they cannot be read."""
    try:
        from quelmo.auth.systems._commands import _aliases

        return [a for a in _aliases(parsed_args) if a.startswith(prefix)]
    except Exception:  # noqa: BLE001 - a completion offers nothing rather than fail
        return []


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
