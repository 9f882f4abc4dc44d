"""What the command line tells its user: confirmations, warnings, usage
errors and error messages.  Run in this process (main with its argument
list and captured streams) wherever a child process proves nothing more;
a child where the interpreter's start matters (no home directory, the
modules imported at start)."""

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quelmo.config
from quelmo.auth.core import system_registry
from quelmo.auth.systems import main
from quelmo.auth.systems._arguments import _build_parser
from support import child_env, file_mode, read_store, write_store

WAIT = 120  # upper bound for one child process, seconds


def local(alias, key, url, token_endpoint="/api/auth/cli-token"):
    return {"alias": alias, "system_key": key, "url": url,
            "token_endpoint": token_endpoint, "source": "local"}


class Run:
    """main() with standard input given as bytes, standard output and error
    captured; the default directory a fresh one (``self.dir``)."""

    def __init__(self, directory, monkeypatch, capsys):
        self.dir, self._monkeypatch, self._capsys = directory, monkeypatch, capsys

    def __call__(self, *args, stdin=b"", errors="strict"):
        self._monkeypatch.setattr(
            sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8", errors=errors))
        try:
            status = main([str(a) for a in args])
        except SystemExit as exc:
            status = exc.code
        out, err = self._capsys.readouterr()
        return status, out, err


@pytest.fixture
def run(tmp_path, monkeypatch, capsys):
    monkeypatch.delenv("QUELMO_CONFIG_DIR", raising=False)
    monkeypatch.setenv("COLUMNS", "200")  # argparse's usage on one line
    directory = tmp_path / "config" / "quelmo"
    monkeypatch.setattr(quelmo.config, "CONFIG_DIR", directory)
    return Run(directory, monkeypatch, capsys)


# --- confirmations ----------------------------------------------------------------

SYNCED = [{"alias": "a", "url": "https://a", "system_key": "ka"},
          {"alias": "old", "url": "https://o", "system_key": "ko"},
          {"alias": "new", "url": "https://n", "system_key": "kn"}]
CONFIRMED = {
    "add": (("add", "--key-stdin", "dev", "https://dev"), b"k-0451\n", "added dev (local)"),
    "add-escaped": (("add", "--key-stdin", "d\x1bv", "https://dev"), b"k-0451\n",
                    "added d\\x1bv (local)"),
    "remove": (("remove", "a"), b"", "removed a"),
    "sync": (("sync", "-"), json.dumps(SYNCED).encode(),
             "synchronised 3: 1 added, 1 updated, 1 kept local"),
}


@pytest.mark.parametrize("quiet", [False, True], ids=["confirmed", "quiet"])
@pytest.mark.parametrize("case", list(CONFIRMED))
def test_write_command_confirms_on_stderr_unless_quiet(run, case, quiet):
    args, stdin, line = CONFIRMED[case]
    run.dir.mkdir(parents=True)
    write_store(run.dir / "systems.json", [local("a", "k", "https://a"),
                                           {"alias": "old", "source": "ops_sync"}])
    option = ("--quiet" if case == "sync" else "-q",) if quiet else ()

    status, out, err = run(*args[:1], *option, *args[1:], stdin=stdin)

    assert (status, out, err) == (0, "", "" if quiet else line + "\n")


# --- usage errors -------------------------------------------------------------------

@pytest.mark.parametrize(("typed", "nearest"), [("lst", "list"), ("gte", "get"), ("rmove", "remove")])
def test_mistyped_command_shown_with_the_nearest(run, typed, nearest):
    status, out, err = run(typed)

    assert (status, out) == (2, "")
    assert f"invalid choice: '{typed}', maybe you meant '{nearest}'?" in err.splitlines()[-1]


def test_unknown_command_far_from_any_has_no_suggestion(run):
    status, _, err = run("zzzzzz")

    assert status == 2
    assert "invalid choice: 'zzzzzz' (choose from" in err and "maybe" not in err


def test_alias_starting_with_dash_after_double_dash(run):
    status, _, err = run("add", "--key-stdin", "--", "-dev", "https://dev", stdin=b"k-0451\n")
    assert (status, err) == (0, "added -dev (local)\n")
    assert read_store(run.dir / "systems.json") == [local("-dev", "k-0451", "https://dev")]

    status, out, _ = run("get", "--", "-dev")
    assert status == 0 and out.startswith("alias           -dev\n")
    assert run("remove", "--", "-dev")[:3:2] == (0, "removed -dev\n")


# --- what add is given ----------------------------------------------------------------

def test_key_stdin_not_text_of_its_encoding_refused_at_input(run):
    # As under the C locale, where standard input smuggles undecodable
    # bytes in as lone surrogates: no file could store them.
    status, out, err = run("add", "--key-stdin", "dev", "https://dev", stdin=b"k-\xd7\n",
                           errors="surrogateescape")

    assert (status, out, err) == (1, "", "error: standard input: not valid utf-8 text (byte 2)\n")
    assert not run.dir.exists()


@pytest.mark.parametrize(("url", "warned"), [
    ("dev.example.com", True),  # no scheme
    ("htps//x", True),          # a typo: no scheme, no host
    ("https://", True),         # no host
    ("https://dev.example.com", False),
    ("http://localhost:8080/base", False),
])
def test_url_without_scheme_or_host_stored_with_warning(run, url, warned):
    status, _, err = run("add", "--key-stdin", "dev", url, stdin=b"k-0451\n")

    warning = (f"warning: URL {url!r} has no scheme or no host (such as https://host); "
               "stored as it is\n")
    assert (status, err) == (0, "added dev (local)\n" + (warning if warned else ""))
    assert read_store(run.dir / "systems.json") == [local("dev", "k-0451", url)]


# --- output that cannot be shown as it is -------------------------------------------------

@pytest.mark.utf8_text
@pytest.mark.parametrize("json_output", [False, True], ids=["table", "json"])
def test_stdout_encoding_without_the_characters_gets_them_escaped(run, monkeypatch, json_output):
    run.dir.mkdir(parents=True)
    write_store(run.dir / "systems.json", [local("运营", "k-0123456789", "https://ops")])
    raw = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(raw, encoding="ascii"))

    status, _, err = run("list", *(["--json"] if json_output else []))

    sys.stdout.flush()
    out = raw.getvalue().decode("ascii")
    assert status == 0
    assert err == ("note: standard output's encoding (ascii) cannot show some characters: they "
                   "are shown escaped (set PYTHONIOENCODING=utf-8 to see them)\n")
    if json_output:
        assert json.loads(out)[0]["alias"] == "运营"
    else:
        assert out.splitlines()[1].startswith("\\u8fd0\\u8425 ")


def test_stdout_closed_is_one_line_error(run, monkeypatch):
    run.dir.mkdir(parents=True)
    write_store(run.dir / "systems.json", [local("a", "k-0123456789", "https://a")])
    monkeypatch.setattr(sys, "stdout", None)

    status, _, err = run("list")

    assert (status, err) == (1, "error: standard output is closed: nothing can be printed\n")


class _LockRefused:
    """A registry whose directory refuses the lock file, as one of another
    owner does (which root, running the tests, would not see)."""

    def __init__(self, base_dir=None):
        self._path = Path(base_dir or quelmo.config.CONFIG_DIR) / "systems.json"

    def add_local(self, *args):
        lock = str(self._path) + ".lock"
        raise PermissionError(13, os.strerror(13), lock)


def test_permission_error_names_the_directory_to_fix(run, monkeypatch):
    run.dir.mkdir(parents=True)
    monkeypatch.setattr(system_registry, "SystemRegistry", _LockRefused)

    status, _, err = run("add", "--key-stdin", "dev", "https://dev", stdin=b"k-0451\n")

    assert (status, err) == (1, f"error: cannot update {run.dir / 'systems.json'}: permission "
                                f"denied: {run.dir} must let you create and replace files in it "
                                "(check its owner and mode)\n")


@pytest.mark.posix_only("directory modes")
@pytest.mark.parametrize("mode", [0o755, 0o700])
def test_config_dir_mode_change_is_told(run, tmp_path, mode):
    directory = tmp_path / "mine"
    directory.mkdir()
    os.chmod(directory, mode)

    status, _, err = run("--config-dir", directory, "add", "--key-stdin", "dev", "https://dev",
                         stdin=b"k-0451\n")

    note = (f"note: changed the mode of {directory} from {mode:04o} to 0700 (owner only): it "
            "holds system keys\n")
    assert (status, err) == (0, (note if mode != 0o700 else "") + "added dev (local)\n")
    assert file_mode(directory) == 0o700


@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_help_names_the_directory_mode_only_where_it_is_set(monkeypatch, platform):
    monkeypatch.setattr(sys, "platform", platform)

    text = _build_parser().format_help()

    assert ("0700" in text) == (platform != "win32")


# --- no home directory ----------------------------------------------------------------

# As for a user without HOME and without a passwd entry.
NO_HOME = """\
import os, pwd, sys
os.environ.pop("HOME", None)
def unknown(uid):
    raise KeyError(uid)
pwd.getpwuid = unknown
"""


@pytest.mark.posix_only("the passwd database")
def test_no_home_directory(tmp_path):
    env = child_env(PYTHONIOENCODING="utf-8", COLUMNS="200")
    env.pop("QUELMO_CONFIG_DIR", None)
    given = tmp_path / "given"

    def child(code, *args):
        return subprocess.run([sys.executable, "-c", NO_HOME + code, *map(str, args)],
                              env=env, cwd=tmp_path, capture_output=True, text=True,
                              encoding="utf-8", timeout=WAIT)

    # The module imports, a registry given its directory works, the default
    # one fails when it is used, saying why.
    result = child(
        "import quelmo.config\n"
        "from quelmo.auth.core.system_registry import SystemRegistry\n"
        "SystemRegistry(sys.argv[1]).add_local('a', 'k', 'https://a')\n"
        "try:\n"
        "    SystemRegistry()\n"
        "except RuntimeError as exc:\n"
        "    print(exc)\n", given)
    assert (result.returncode, result.stderr) == (0, "")
    assert "cannot determine the home directory" in result.stdout
    assert [r["alias"] for r in read_store(given / "systems.json")] == ["a"]

    command = "from quelmo.auth.systems import main\nsys.exit(main(sys.argv[1:]))\n"
    result = child(command, "--config-dir", given, "list")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[1].startswith("a ")

    result = child(command, "list")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("error: cannot determine the home directory (HOME is not set), so "
                             "there is no default configuration directory: give --config-dir "
                             "or set QUELMO_CONFIG_DIR\n")


# --- start-up ---------------------------------------------------------------------------

# Modules that list does not need: imported at start, they cost every run.
NOT_AT_START = ("ast", "difflib", "getpass", "shutil", "tempfile", "typing",
                "quelmo.auth.systems._glosses", "quelmo.auth.systems._messages")


def test_list_imports_nothing_it_does_not_need(tmp_path):
    write_store(tmp_path / "systems.json", [local("a", "k-0123456789", "https://a")])
    # What argparse imports itself to parse (ast, from 3.14) is not the
    # command line's doing.
    code = ("import argparse, json, sys\n"
            "argparse.ArgumentParser().parse_args([])\n"
            "before = set(sys.modules)\n"
            "from quelmo.auth.systems import main\n"
            "main(['--config-dir', sys.argv[1], 'list'])\n"
            "print(json.dumps(sorted(set(sys.modules) - before)))\n")

    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=child_env(),
                            capture_output=True, text=True, timeout=WAIT)

    assert result.returncode == 0, result.stderr
    imported = json.loads(result.stdout.splitlines()[-1])
    assert "quelmo.auth.core.system_registry" in imported
    assert [m for m in NOT_AT_START if m in imported] == []
