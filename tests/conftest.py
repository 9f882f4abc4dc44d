"""Shared fixtures: the module, a registry in a temporary directory, and helpers
for reading tracebacks and the stored file."""

import collections.abc
import json
import os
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


def file_mode(path):
    return os.stat(path).st_mode & 0o777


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
