"""What the test files share: the module's names and the made-up lines of
its traceback entries, helpers for tracebacks, modes and the stored file,
the hostile objects that the failure tests hand to the module, and the
runner of child interpreters.  Fixtures live in conftest.py."""

import ast
import codecs
import collections.abc
import gc
import json
import locale
import os
import re
import stat
import subprocess
import sys
import textwrap
import traceback
import types
from pathlib import Path

MODULE = "quelmo.auth.core.system_registry"
PREFIX = MODULE + ".SystemRegistry."


# --- reference leaks (debug builds of CPython) -----------------------------------


def assert_no_leak(fn, warmups=50, runs=6, calls=25):
    """Fails when each of `runs` runs of `calls` calls of `fn`, after
    `warmups` calls, grew the interpreter's total reference count by half a
    reference per call or more.

    A leak of one reference per call grows every run by `calls` at least.
    Growth that does not keep step with the calls is none: a cache filled by
    the first calls, free lists, or what a debug build of 3.14 keeps for a
    while on the locking paths (some 200 references over the first 200
    calls of remove, falling off from 4 per call, then nothing: 10,000
    calls add no more than 100 do).  The warm-up takes most of that, and
    the last runs see none of it."""
    deltas = [0] * runs  # allocated before measuring
    for _ in range(warmups):
        fn()
    for i in range(runs):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(calls):
            fn()
        gc.collect()
        deltas[i] = sys.gettotalrefcount() - before
    assert min(deltas) < calls / 2, (
        f"reference count grew by {calls / 2} or more in every run of {calls} calls: {deltas}")


# --- where traceback entries point ---------------------------------------------
#
# The module's traceback entries name a made-up file and fixed lines in it,
# one for each place that can fail.  src/ext/traceback_lines.def lists them
# for the C++ and for the tests alike; the tests name a line by its step.


def _lines_file():
    """src/ext/traceback_lines.def of the checkout around the tests, or of the
    unpacked sdist that QUELMO_SOURCE_TREE names (the installed-wheel runs copy
    the tests and that file only)."""
    here = Path(__file__).resolve().parents[1]
    trees = [here] + [Path(t) for t in [os.environ.get("QUELMO_SOURCE_TREE")] if t]
    for tree in trees:
        path = tree / "src" / "ext" / "traceback_lines.def"
        if path.is_file():
            return path
    raise RuntimeError("src/ext/traceback_lines.def not found under "
                       + " or ".join(map(str, trees)) + " (set QUELMO_SOURCE_TREE)")


_ENTRY = re.compile(r"^QUELMO_(TRACEBACK_FILE|EXEC_LINE|METHOD_LINE|STEP_LINE)\((.*)\)$")


def _read_lines(path):
    """(file name, exec lines, def lines by method name, step lines) of the list."""
    file_name, exec_lines, def_lines, step_lines, names = None, {}, {}, {}, {}
    for text in path.read_text(encoding="utf-8").splitlines():
        found = _ENTRY.match(text.strip())
        if not found:
            continue
        kind, args = found.group(1), [a.strip() for a in found.group(2).split(",")]
        if kind == "TRACEBACK_FILE":
            (file_name,) = map(ast.literal_eval, args)
        elif kind == "EXEC_LINE":
            exec_lines[args[0]] = int(args[1])
        elif kind == "METHOD_LINE":
            names[args[0]] = ast.literal_eval(args[1])
            def_lines[names[args[0]]] = int(args[2])
        else:
            step_lines[args[1]] = int(args[2])
    if not (file_name and exec_lines and len(def_lines) == 8 and step_lines):
        raise RuntimeError(f"{path}: not the list of traceback lines")
    return file_name, exec_lines, def_lines, step_lines


_file, _exec, _def, _steps = _read_lines(_lines_file())

# The file name of every entry the module adds.
FILE = _file
# Each method's def line, by the method's name ("__init__", "_load", ...).
DEF_LINE = types.MappingProxyType(_def)
# The line of each failing step of a body, by the step's name (STEP.get_not_found).
STEP = types.SimpleNamespace(**_steps)
# The line of each failing step of the module's execution (EXEC.import_json).
EXEC = types.SimpleNamespace(**_exec)

DEFAULT_ENDPOINT = "/api/auth/cli-token"

WINDOWS = sys.platform == "win32"


def _under_wine():
    if not WINDOWS:
        return False
    import winreg

    try:
        winreg.CloseKey(winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"Software\Wine"))
    except OSError:
        return False
    return True


UNDER_WINE = _under_wine()

# The encoding that read_text() and write_text() use without an argument, as
# the module's own text does: UTF-8 in UTF-8 mode (PYTHONUTF8=1, the default
# on most POSIX systems), else the locale's (cp1252 on a western Windows).
TEXT_ENCODING = codecs.lookup(locale.getpreferredencoding(False)).name

# The locale's encoding, whatever UTF-8 mode says: a file that is not valid
# UTF-8 is read in it.
LOCALE_ENCODING = codecs.lookup(locale.getencoding() if hasattr(locale, "getencoding")
                                else locale.getdefaultlocale()[1] if WINDOWS
                                else locale.nl_langinfo(locale.CODESET)).name


def read_as_stored(path):
    """The text of ``path`` as the store reads it: as UTF-8 when it is valid
    UTF-8, else in the locale's encoding; when neither decodes it, the error
    of read_text() in the default text encoding."""
    for encoding in ("utf-8", LOCALE_ENCODING):
        try:
            return path.read_text(encoding=encoding)
        except UnicodeDecodeError:
            pass
    return path.read_text()


def text_encodable(text):
    """Whether the default text encoding can store `text`."""
    try:
        text.encode(TEXT_ENCODING)
    except UnicodeEncodeError:
        return False
    return True


# The records of many tests hold Chinese text, which a locale encoding such
# as cp1252 cannot store: those tests say so with this marker and run in
# UTF-8 mode; test_store.py checks what happens to such a record otherwise.
NEEDS_UTF8 = "stores text the locale encoding cannot encode; runs where the default text encoding is UTF-8"


# What wine 8 cannot do that Windows does.
NO_SYMLINKS = "wine 8 makes no symbolic links (os.symlink fails with WinError 2)"


def write_store(path, records):
    path.write_text(json.dumps(records, ensure_ascii=False, indent=2))


def read_store(path):
    return json.loads(path.read_text())


def entries(excinfo_or_exc):
    """(name, lineno, filename) of each traceback entry the module added."""
    exc = getattr(excinfo_or_exc, "value", excinfo_or_exc)
    return [
        (f.name, f.lineno, f.filename)
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename == FILE
    ]


def entry(method, line):
    return (PREFIX + method, line, FILE)


def child_env(**extra):
    """The environment of a child interpreter that imports what this one does."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **extra)


def hold_writer_lock(file):
    """Takes the writers' lock on the open lock `file` as another process
    would: flock on POSIX, the first byte's lock (LockFileEx) on Windows.
    Released when the file is closed."""
    if WINDOWS:
        import msvcrt

        msvcrt.locking(file.fileno(), msvcrt.LK_NBLCK, 1)
    else:
        import fcntl

        fcntl.flock(file, fcntl.LOCK_EX)


def file_mode(path):
    return os.stat(path).st_mode & 0o777


def shown_mode(mode, path=None):
    """The permission bits os.stat() shows for a file (or, with `path` a
    directory, for that directory) that was given `mode`.  The mode itself
    on POSIX; Windows keeps only the read-only attribute, which os.chmod
    sets when the owner's write bit is clear, so a file shows 0o666 or
    0o444 and a directory 0o777 or 0o555."""
    if not WINDOWS:
        return mode
    full = 0o777 if path is not None and os.path.isdir(path) else 0o666
    return full if mode & stat.S_IWUSR else full & ~0o222


class Resizing(dict):
    """A record whose first "alias" lookup runs `change` (say, on the list
    being walked), to show that walks re-read the list's length."""

    def __init__(self, change, **fields):
        super().__init__(**fields)
        self.change = change

    def __getitem__(self, key):
        change, self.change = self.change, None
        if change:
            change()
        return super().__getitem__(key)


def snapshot(path):
    """The stored file's bytes and mode, to show that a call left it alone."""
    return path.read_bytes(), file_mode(path)


def message_of(fn):
    """The message of the exception that fn() raises (the interpreter's own text)."""
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - the interpreter's own text
        return str(exc)
    raise AssertionError("reference call did not raise")


def alias_error(obj):
    """The interpreter's message for obj["alias"]."""
    return message_of(lambda: obj["alias"])


# Subclasses of the built-in types, which the exact-type tests refuse; their
# names show in the messages.
class StrSub(str):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class RecordDict(dict):
    pass


class Lookup(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


# --- hostile objects -----------------------------------------------------------
#
# Objects whose dunder methods raise a given exception (an instance, raised
# as it is, so that a test can check that the very object came through).


class Boom(Exception):
    """The exception of the hostile objects' own."""


class BadBool:
    """Its truth value raises `error`."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class EqRaises:
    """`==` raises `error` (and so does `!=`, which falls back on it)."""

    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error

    __hash__ = object.__hash__


class NeRaises:
    """`!=` raises `error`; `==` answers False."""

    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        raise self.error

    __hash__ = object.__hash__


class NeBadBool:
    """`!=` answers an object whose truth value raises `error`."""

    def __init__(self, error):
        self.error = error

    def __ne__(self, other):
        return BadBool(self.error)


# --- child interpreters --------------------------------------------------------


def run_child(script, *args, cwd=None, env=None, timeout=600, python=sys.executable, flags=()):
    """Runs `script` (dedented) with `args` in a fresh interpreter, by default
    one that imports what this one does (child_env()); the finished process,
    its output as text."""
    return subprocess.run([python, *flags, "-c", textwrap.dedent(script), *map(str, args)],
                          cwd=cwd, env=child_env() if env is None else env,
                          capture_output=True, text=True, timeout=timeout)


def child_result(script, *args, **options):
    """The value that `script` (run as run_child does) prints on its last line
    of output, as a Python literal; the child must exit with status 0."""
    proc = run_child(script, *args, **options)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return ast.literal_eval(proc.stdout.splitlines()[-1])
