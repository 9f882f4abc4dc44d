"""The system key of ``add``: from the command line, from standard input,
or typed at a prompt without echo."""

from __future__ import annotations

import argparse
import sys

from quelmo.auth.systems._errors import _CommandError, _UsageError
from quelmo.auth.systems._output import _printable, _stderr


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


def _key_from_stdin() -> str:
    """The key of --key-stdin: standard input's one line, without its line
    break.  Input is decoded strictly, so that bytes of another encoding
    are an error here rather than characters that no file can store; a
    second line that is not empty is refused (it would be dropped)."""
    if sys.stdin is None:
        raise _CommandError("standard input is closed")
    buffer = getattr(sys.stdin, "buffer", None)
    encoding = sys.stdin.encoding or "utf-8"
    try:
        if buffer is None:
            text = sys.stdin.read()
        else:
            text = buffer.read().decode(encoding)
    except UnicodeDecodeError as exc:
        # The standard message quotes the bytes, which belong to the key.
        raise _CommandError(
            f"standard input: not valid {exc.encoding} text (byte {exc.start})") from None
    # Universal newlines, as a text stream reads them: CR LF and a lone CR
    # end a line too.
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if any(line.strip() for line in lines[1:]):
        raise _UsageError("standard input holds more than one line; --key-stdin reads "
                          "the key alone, on one line", "add")
    return _checked_key(lines[0], "the key read from standard input")


def _read_key(args: argparse.Namespace) -> str:
    """The system key of ``add``: SYSTEM_KEY, one line of standard input
    (--key-stdin; on a terminal, typed without echo), or, on a terminal,
    typed at a prompt without echo."""
    if args.system_key is not None:
        if args.key_stdin:
            raise _UsageError("SYSTEM_KEY and --key-stdin both give the key; give one", "add")
        return _checked_key(args.system_key, "SYSTEM_KEY")
    terminal = _stdin_is_terminal()
    if args.key_stdin and not terminal:
        return _key_from_stdin()
    if not terminal:
        raise _UsageError("no SYSTEM_KEY given, and standard input is not a terminal to "
                          "ask for it; pass it on standard input with --key-stdin", "add")
    import getpass

    try:
        key = getpass.getpass(f"System key for {_printable(args.alias)}: ")
    except EOFError:
        # Ctrl-D leaves the terminal's cursor after the prompt.
        _end_prompt_line()
        raise _UsageError("no system key typed", "add") from None
    except KeyboardInterrupt:
        # As does Ctrl-C: the error that follows goes on a line of its own.
        _end_prompt_line()
        raise
    return _checked_key(key, "the system key typed")


def _end_prompt_line() -> None:
    if sys.stderr is not None and sys.stderr.isatty():
        _stderr("")
