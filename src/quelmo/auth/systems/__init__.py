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

# The work is spread over the modules beside this one, each importing only
# those listed before it: _messages (the extension's message table by
# identifier, generated from src/ext/messages.hpp by tools/messages_data.py),
# _glosses (English glosses of the registry's messages, keyed by those
# identifiers), _output (masking, escaping, tables and JSON), _errors (one-line
# error messages), _arguments (the parser and its usage errors), _sync_file
# and _system_key (the inputs of sync and add), _commands (one registry call
# per command).  This module keeps the entry points and the public names.
# Every start pays for what it imports: _glosses and _messages are imported
# for a message to gloss, _sync_file and _system_key by their command.

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from quelmo.auth.exceptions import SystemNotFoundError
from quelmo.auth.systems._arguments import (
    DISTRIBUTION, ENV_CONFIG_DIR, PROG, SCRIPT, _build_parser, _command_of, _complete)

# Not public, but the tests import it from here to check its rewriting of
# argparse's messages one by one.
from quelmo.auth.systems._arguments import _masked_usage_message  # noqa: F401
from quelmo.auth.systems._commands import _emit, _run
from quelmo.auth.systems._errors import _CommandError, _describe, _fail, _UsageError
from quelmo.auth.systems._output import (
    COLUMNS, MISSING, POSITIONAL_KEY_WARNING, PUBLIC_FIELDS, format_record, format_table,
    is_secret, mask_key, mask_value, masked_record)

__all__ = [
    "COLUMNS", "DISTRIBUTION", "ENV_CONFIG_DIR", "EXIT_INTERRUPTED", "MISSING",
    "POSITIONAL_KEY_WARNING", "PROG", "PUBLIC_FIELDS", "SCRIPT", "format_record",
    "format_table", "gloss", "is_secret", "main", "mask_key", "mask_value", "masked_record",
    "script",
]

#: Exit status after Ctrl-C, as a shell reports a process killed by SIGINT.
EXIT_INTERRUPTED = 130


def main(argv: Sequence[str] | None = None, prog: str = PROG) -> int:
    """Run one command; returns the exit status."""
    secrets: set[str] = set()
    argv = list(sys.argv[1:] if argv is None else argv)
    # Completion looks at every command; a run needs only its own.
    parser = _build_parser(prog, None if "_ARGCOMPLETE" in os.environ else _command_of(argv))
    _complete(parser)
    try:
        args = parser.parse_command(argv)
        output = _run(args, secrets)
        if output is not None:
            _emit(output, getattr(args, "json", False))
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


def __getattr__(name: str) -> object:
    # The glosses (and the extension's message table under them) are
    # loaded only for a message to gloss: not at every start.
    if name == "gloss":
        from quelmo.auth.systems._glosses import gloss

        return gloss
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def script() -> int:
    """The console script ``quelmo-systems``."""
    return main(prog=SCRIPT)
