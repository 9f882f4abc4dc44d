"""Shared fixtures: the module, a registry in a temporary directory, and helpers
for reading tracebacks and the stored file."""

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
