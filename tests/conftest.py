"""Shared fixtures: the module, a registry in a temporary directory, and helpers
for reading tracebacks and the stored file."""

import codecs
import collections.abc
import json
import locale
import os
import stat
import sys
import traceback

import pytest

import quelmo.config
from quelmo.auth.core import system_registry as sr
from quelmo.auth.exceptions import SystemNotFoundError

MODULE = "quelmo.auth.core.system_registry"
FILE = "quelmo/auth/core/system_registry"
PREFIX = MODULE + ".SystemRegistry."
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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "posix_only(reason): cannot hold on Windows (modes, fork, uid, signals, ...)")
    config.addinivalue_line(
        "markers", "wine_differs(reason): holds on Windows but not under wine, which differs as said")
    config.addinivalue_line(
        "markers", "utf8_text(reason=None): needs UTF-8 as the default text encoding (UTF-8 mode)")


def pytest_collection_modifyitems(config, items):
    # Each skip goes first, before the test's own skip conditions (root,
    # a source tree, ...), so that the reason shown is the platform's:
    # pytest looks at skipif marks, in order, before skip marks.
    for item in items:
        mark = item.get_closest_marker("utf8_text")
        if mark is not None and TEXT_ENCODING != "utf-8":
            why = mark.args[0] if mark.args else NEEDS_UTF8
            reason = f"UTF-8 only ({TEXT_ENCODING} here): {why}"
            item.add_marker(pytest.mark.skipif(True, reason=reason), append=False)
        mark = item.get_closest_marker("wine_differs")
        if mark is not None and UNDER_WINE:
            item.add_marker(pytest.mark.skipif(True, reason="wine differs: " + mark.args[0]), append=False)
        mark = item.get_closest_marker("posix_only")
        if mark is not None and WINDOWS:
            item.add_marker(pytest.mark.skipif(True, reason="POSIX only: " + mark.args[0]), append=False)


def pytest_terminal_summary(terminalreporter):
    """How many tests the platform markers skipped, for the record of a run."""
    counts = collections.Counter()
    for report in terminalreporter.stats.get("skipped", []):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else ""
        for prefix in ("POSIX only", "wine differs", "UTF-8 only"):
            if reason.startswith("Skipped: " + prefix) or reason.startswith(prefix):
                counts[prefix] += 1
    if WINDOWS:
        terminalreporter.write_line(
            "platform: %s%s, text encoding %s; skipped as POSIX only: %d, as wine differs: %d, "
            "as UTF-8 only: %d" % (sys.platform, " under wine" if UNDER_WINE else "", TEXT_ENCODING,
                                   counts["POSIX only"], counts["wine differs"], counts["UTF-8 only"]))


@pytest.fixture
def mod():
    return sr


@pytest.fixture
def SystemRegistry():
    return sr.SystemRegistry


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    """CONFIG_DIR pointed at a fresh directory that does not exist yet."""
    d = tmp_path / "config" / "quelmo"
    monkeypatch.setattr(quelmo.config, "CONFIG_DIR", d)
    return d


@pytest.fixture
def base(tmp_path):
    d = tmp_path / "base"
    d.mkdir()
    return d


@pytest.fixture
def registry(base, config_dir):
    return sr.SystemRegistry(base)


@pytest.fixture
def store_path(base):
    return base / "systems.json"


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
