"""Shared fixtures: the module, a registry in a temporary directory; the
platform markers.  What the test files import lives in support.py."""

import collections
import sys

import pytest

import quelmo.config
from quelmo.auth.core import system_registry as sr
from support import NEEDS_UTF8, TEXT_ENCODING, UNDER_WINE, WINDOWS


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
