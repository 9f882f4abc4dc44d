"""tools/demo.sh, run as a user would, with HOME pointing at a temporary
directory that stands for the user's own (its ~/.config/quelmo holds a
registry the demonstration must never change).

The first run builds the module into a virtual environment of its own, once
for the module; later runs hand that interpreter to the script through
QUELMO_DEMO_PYTHON."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DEMO = ROOT / "tools" / "demo.sh"
WAIT = 600  # the first run builds the module
MARKER = ".quelmo-demo"
REAL = [{"alias": "mine", "system_key": "my-own-key-123", "url": "https://mine",
         "token_endpoint": "/t", "source": "local"}]
BUILTIN_ROWS = [
    "  ops      builtin   https://ops.example.com",
    "  tarnis   builtin   https://tarnis.example.com",
]

pytestmark = [
    pytest.mark.posix_only("the demonstration is a bash script"),
    # The tests of an installed wheel run from the sdist's tests alone.
    pytest.mark.skipif(not (ROOT / "setup.py").exists() or not DEMO.exists(),
                       reason="the demonstration builds the module from a source tree"),
]


def _env(home, **extra):
    env = dict(os.environ, HOME=str(home), PYTHONIOENCODING="utf-8", **extra)
    # The demonstration's own interpreter imports its own installed module;
    # sanitizer preloads of the test run have no business in a build.
    for name in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC"):
        env.pop(name, None)
    # pip's cache lives under the real home; keep using it.
    env.setdefault("PIP_CACHE_DIR", str(Path.home() / ".cache" / "pip"))
    return env


def _home(root):
    """A home whose configuration directory holds a registry of its own."""
    home = root / "home"
    config = home / ".config" / "quelmo"
    config.mkdir(parents=True)
    (config / "systems.json").write_text(json.dumps(REAL, indent=2))
    return home


def _snapshot(directory):
    """Every entry below ``directory`` with its content, to show that nothing
    was written."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(directory):
        for name in dirnames + filenames:
            path = Path(dirpath, name)
            found[str(path)] = None if path.is_dir() else path.read_bytes()
    return found


def _rows_after(out, title):
    lines = out.splitlines()
    start = lines.index(title) + 1
    end = lines.index("", start)
    return lines[start:end]


@pytest.fixture(scope="module")
def first_run(tmp_path_factory):
    """tools/demo.sh DIR, called from a directory of the user's with a
    relative DIR: builds the module into a new virtual environment."""
    root = tmp_path_factory.mktemp("demo")
    home = _home(root)
    caller = root / "caller"
    caller.mkdir()
    venv = root / "venv"
    result = subprocess.run(
        [str(DEMO), "work"], cwd=caller, capture_output=True, text=True, encoding="utf-8",
        env=_env(home, QUELMO_DEMO_VENV=str(venv), PYTHON=sys.executable), timeout=WAIT)
    return result, caller / "work", home, venv / "bin" / "python"


@pytest.fixture
def demo(first_run, tmp_path):
    """Runs the demonstration with the interpreter the first run built, from
    ``cwd`` (default: the test's temporary directory)."""
    built = first_run[3]
    if not built.exists():
        pytest.fail("the first run built nothing:\n" + first_run[0].stderr)
    home = _home(tmp_path)
    # The directory that a run without one makes (and leaves, for the user
    # to look at): here, not in the machine's /tmp.
    scratch = tmp_path / "scratch"
    scratch.mkdir()

    def demo(*args, cwd=tmp_path):
        return subprocess.run(
            [str(DEMO), *map(str, args)], cwd=cwd, capture_output=True, text=True,
            encoding="utf-8", env=_env(home, QUELMO_DEMO_PYTHON=str(built), TMPDIR=str(scratch)),
            timeout=WAIT)

    demo.home = home
    demo.scratch = scratch
    demo.config = home / ".config" / "quelmo"
    return demo


def test_first_run_relative_dir_is_callers_and_marked(first_run):
    result, work, home, _ = first_run

    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"demo directory: {work}\n")
    assert sorted(os.listdir(work)) == [MARKER, "systems.json", "systems.json.lock"]
    assert not (ROOT / "work").exists()
    assert _rows_after(result.stdout, "built-in systems only:") == BUILTIN_ROWS
    assert f"your registry {home}/.config/quelmo/systems.json: unchanged" in result.stdout
    assert json.loads((home / ".config" / "quelmo" / "systems.json").read_text()) == REAL
    assert "(built-in system 'tarnis' cannot be removed)" in result.stdout
    assert "(system 'nowhere' is not registered)" in result.stdout


def test_second_run_same_dir_resets_and_shows_builtins_only(first_run, demo):
    work = first_run[1]

    result = demo(work)

    assert result.returncode == 0, result.stderr
    assert f"resetting {work}: removing systems.json left by an earlier run" in result.stdout
    assert _rows_after(result.stdout, "built-in systems only:") == BUILTIN_ROWS


def test_empty_dir_and_no_dir_work(demo, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()

    for args in ((empty,), ()):
        result = demo(*args)
        assert result.returncode == 0, result.stderr
        assert _rows_after(result.stdout, "built-in systems only:") == BUILTIN_ROWS
    assert (empty / MARKER).exists()
    # The temporary directory of the run without one, where the test's
    # temporary files go: nothing left in the machine's /tmp.
    (made,) = os.listdir(demo.scratch)
    assert made.startswith("quelmo-demo-")
    assert f"demo directory: {demo.scratch / made}\n" in result.stdout


# How a user may name the configuration directory, or something that is not
# the demonstration's own.  (argument, working directory below tmp_path)
REFUSED = {
    "config-dir": ("{home}/.config/quelmo", "."),
    "tilde-unexpanded": ("~/.config/quelmo", "."),
    "relative": ("quelmo", "home/.config"),
    "dot-dot": ("../home/.config/./quelmo", "other"),
    "symlink": ("link", "."),
    "inside-config-dir": ("{home}/.config/quelmo/demo", "."),
    "not-empty-not-marked": ("full", "."),
    "marked-but-other-files": ("marked", "."),
    "a-file": ("afile", "."),
    "tilde-unknown-user": ("~nobody-here-q14/x", "."),
    "world-writable": ("open", "."),
    "marked-lock-is-link": ("marked-link", "."),
    "another-users": ("foreign", "."),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refuses_without_writing(demo, tmp_path, case):
    arg, cwd = REFUSED[case]
    (tmp_path / "other").mkdir()
    (tmp_path / "link").symlink_to(demo.config)
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "systems.json").write_text("[]")
    (tmp_path / "marked").mkdir()
    (tmp_path / "marked" / MARKER).write_text("")
    (tmp_path / "marked" / "notes.txt").write_text("mine")
    (tmp_path / "afile").write_text("x")
    (tmp_path / "open").mkdir()
    (tmp_path / "open").chmod(0o777)
    (tmp_path / "marked-link").mkdir()
    (tmp_path / "marked-link" / MARKER).write_text("")
    (tmp_path / "marked-link" / "systems.json.lock").symlink_to(demo.config / "systems.json")
    (tmp_path / "foreign").mkdir()
    if case == "another-users":
        if os.geteuid() != 0:
            pytest.skip("needs root to give a directory to another user")
        os.chown(tmp_path / "foreign", 65534, 65534)
    before = _snapshot(tmp_path)

    result = demo(arg.format(home=demo.home), cwd=tmp_path / cwd)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("demo: refused: ") and result.stderr.count("\n") == 1
    assert "Nothing was written." in result.stderr
    assert _snapshot(tmp_path) == before
    assert not (ROOT / "~nobody-here-q14").exists()


def test_refuses_default_dir_even_when_missing(demo, tmp_path):
    config = demo.config
    (config / "systems.json").unlink()
    config.rmdir()

    result = demo(config)

    assert result.returncode == 1
    assert "your configuration directory" in result.stderr
    assert not config.exists()


# Stands in for the built interpreter: when the demonstration constructs its
# registry, the name it was given is swapped for a link to the user's
# configuration directory, as another user might do in a shared directory.
SWAP_AT_CONSTRUCTION = """
import os, runpy, sys
from quelmo.auth.core import system_registry
real = system_registry.SystemRegistry
def swapped(*args, **kwargs):
    os.rename(os.environ["SWAP_NAME"], os.environ["SWAP_NAME"] + ".away")
    os.symlink(os.environ["SWAP_TARGET"], os.environ["SWAP_NAME"])
    return real(*args, **kwargs)
system_registry.SystemRegistry = swapped
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def _wrapper(first_run, tmp_path, code):
    """An interpreter for QUELMO_DEMO_PYTHON that runs ``code`` first."""
    wrapper = tmp_path / "python"
    wrapper.write_text(f'#!/bin/sh\nexec "{first_run[3]}" -c \'{code}\' "$@"\n')
    wrapper.chmod(0o755)
    return wrapper


def test_name_swapped_after_check_still_writes_checked_dir(first_run, demo, tmp_path):
    wrapper = _wrapper(first_run, tmp_path, SWAP_AT_CONSTRUCTION)
    work = tmp_path / "work"
    real = (demo.config / "systems.json").read_bytes()
    env = _env(demo.home, QUELMO_DEMO_PYTHON=str(wrapper), SWAP_NAME=str(work),
               SWAP_TARGET=str(demo.config))

    result = subprocess.run([str(DEMO), str(work)], cwd=tmp_path, capture_output=True,
                            text=True, encoding="utf-8", env=env, timeout=WAIT)

    assert result.returncode == 0, result.stderr
    assert (demo.config / "systems.json").read_bytes() == real
    assert sorted(os.listdir(demo.config)) == ["systems.json"]
    assert sorted(os.listdir(str(work) + ".away")) == [MARKER, "systems.json",
                                                        "systems.json.lock"]


# The account's home from the password database is a directory of the test.
ACCOUNT_HOME = """
import os, pwd, runpy, sys
real = pwd.getpwuid
def getpwuid(uid):
    entry = list(real(uid))
    entry[5] = os.environ["ACCOUNT_HOME"]
    return pwd.struct_passwd(entry)
pwd.getpwuid = getpwuid
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("home", ["", "/nonexistent-home-q14"], ids=["empty", "elsewhere"])
def test_refuses_account_config_dir_when_home_differs(first_run, demo, tmp_path, home):
    # With HOME empty or pointing elsewhere, the configuration directory of
    # the command line run normally is still the account's own.
    wrapper = _wrapper(first_run, tmp_path, ACCOUNT_HOME)
    before = _snapshot(demo.home)
    env = _env(demo.home, QUELMO_DEMO_PYTHON=str(wrapper), ACCOUNT_HOME=str(demo.home))
    env["HOME"] = home

    result = subprocess.run([str(DEMO), str(demo.config)], cwd=tmp_path, capture_output=True,
                            text=True, encoding="utf-8", env=env, timeout=WAIT)

    assert (result.returncode, result.stdout) == (1, "")
    assert "your configuration directory" in result.stderr
    assert _snapshot(demo.home) == before
