"""The command line `python -m quelmo.auth.systems`, run as a real process with
HOME pointing at a temporary directory, so that the default configuration
directory is a fresh one."""

import errno
import json
import os
import subprocess
import sys

import pytest

from conftest import file_mode, read_store, write_store

PROG = "python -m quelmo.auth.systems"
HEADING = "ALIAS  SOURCE  URL  TOKEN ENDPOINT  SYSTEM KEY"
WAIT = 120  # upper bound for one command, seconds

# Runs the command line with the module's lock wait cut short.
SHORT_LOCK_WAIT = (
    "import runpy; "
    "from quelmo.auth.core import system_registry; "
    "system_registry.LOCK_TIMEOUT = 0.2; "
    "runpy.run_module('quelmo.auth.systems', run_name='__main__', alter_sys=True)"
)


@pytest.fixture
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    return d


@pytest.fixture
def config(home):
    """The default configuration directory under the temporary HOME."""
    return home / ".config" / "quelmo"


@pytest.fixture
def store(config):
    config.mkdir(parents=True)
    return config / "systems.json"


@pytest.fixture
def cli(home, tmp_path):
    env = dict(
        os.environ,
        HOME=str(home),
        USERPROFILE=str(home),
        PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
        COLUMNS="200",  # keep argparse's usage lines unwrapped
        PYTHONIOENCODING="utf-8",
    )

    def cli(*args, stdin=None, code=None):
        command = [sys.executable, "-W", "error"]
        command += ["-c", code] if code else ["-m", "quelmo.auth.systems"]
        return subprocess.run(
            command + [str(a) for a in args],
            input=stdin, env=env, cwd=tmp_path, capture_output=True, text=True,
            encoding="utf-8", timeout=WAIT,
        )

    return cli


def ok(result):
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


def local(alias, key, url, token_endpoint="/api/auth/cli-token"):
    return {"alias": alias, "system_key": key, "url": url,
            "token_endpoint": token_endpoint, "source": "local"}


def test_list_default_dir_fresh_home_prints_heading_only(cli, config):
    umask = os.umask(0o022)
    os.umask(umask)

    assert ok(cli("list")) == HEADING + "\n"
    # The registry creates the default directory but leaves its mode alone
    # and writes no file.
    assert file_mode(config) == 0o777 & ~umask
    assert os.listdir(config) == []


@pytest.mark.parametrize(("options", "token_endpoint"), [
    ((), "/api/auth/cli-token"),
    (("--token-endpoint", "/auth/token"), "/auth/token"),
], ids=["default-endpoint", "given-endpoint"])
def test_add_new_alias_stores_local_record(cli, config, options, token_endpoint):
    assert ok(cli("add", "运营", "k-0123456789", "https://ops.example", *options)) == ""

    text = (config / "systems.json").read_text()
    assert text == json.dumps([local("运营", "k-0123456789", "https://ops.example",
                                     token_endpoint)], ensure_ascii=False, indent=2)
    assert "运营" in text


def test_add_config_dir_given_uses_owner_only_dir(cli, tmp_path, config):
    target = tmp_path / "elsewhere" / "quelmo"

    ok(cli("--config-dir", target, "add", "dev", "key", "http://dev"))

    assert read_store(target / "systems.json") == [local("dev", "key", "http://dev")]
    assert file_mode(target) == 0o700
    assert not config.exists()


def test_add_existing_alias_replaces_it_at_end(cli, store):
    write_store(store, [local("a", "k1", "u1"), {"alias": "b", "source": "ops_sync"}])

    ok(cli("add", "a", "k2", "u2"))

    assert read_store(store) == [{"alias": "b", "source": "ops_sync"}, local("a", "k2", "u2")]


def test_list_records_prints_aligned_table_with_masked_keys(cli, store):
    write_store(store, [
        local("运营", "abcdefghijkl", "https://ops.example"),
        {"alias": "lab", "system_key": "12345678", "source": "ops_sync", "url": "http://lab"},
        {"alias": "x", "system_key": "1234567", "url": None},
        {"alias": "line\nbreak", "system_key": ""},
        {"alias": 5},
    ])

    assert ok(cli("list")).splitlines() == [
        # 运营 is two wide characters: four terminal columns.
        "ALIAS        SOURCE    URL                  TOKEN ENDPOINT       SYSTEM KEY",
        "运营         local     https://ops.example  /api/auth/cli-token  ********ijkl",
        "lab          ops_sync  http://lab           -                    ********5678",
        "x            -         -                    -                    ********",
        "line\\nbreak  -         -                    -                    ********",
        "5            -         -                    -                    -",
    ]


def test_list_json_prints_records_unmasked(cli, store):
    records = [local("运营", "abcdefghijkl", "https://ops.example"), {"alias": "bare"}]
    write_store(store, records)

    out = ok(cli("list", "--json"))

    assert out == json.dumps(records, ensure_ascii=False, indent=2) + "\n"
    assert "运营" in out


def test_get_stored_alias_prints_fields_then_extra_keys(cli, store):
    write_store(store, [
        local("dev", "k", "u"),
        {"extra": {"n": 1}, "url": "https://p", "alias": "prod", "system_key": "secret-abcd",
         "source": "ops_sync", "zone": "北"},
    ])

    assert ok(cli("get", "prod")).splitlines() == [
        "alias           prod",
        "source          ops_sync",
        "url             https://p",
        "token_endpoint  -",
        "system_key      ********abcd",
        'extra           {"n": 1}',
        "zone            北",
    ]


def test_get_json_prints_record_unmasked(cli, store):
    record = local("运营", "abcdefghijkl", "https://ops.example")
    write_store(store, [local("other", "k", "u"), record])

    assert ok(cli("get", "运营", "--json")) == json.dumps(record, ensure_ascii=False,
                                                         indent=2) + "\n"


@pytest.mark.parametrize(("alias", "remaining"), [
    ("b", ["a", "c"]),
    ("absent", ["a", "b", "c"]),
], ids=["stored", "not-stored"])
def test_remove_alias_drops_its_records(cli, store, alias, remaining):
    write_store(store, [local("a", "k", "u"), {"alias": "b", "source": "ops_sync"},
                        local("c", "k", "u")])

    assert ok(cli("remove", alias)) == ""

    assert [r["alias"] for r in read_store(store)] == remaining


@pytest.mark.parametrize("from_stdin", [False, True], ids=["file", "stdin"])
def test_sync_file_replaces_synchronised_systems(cli, store, tmp_path, from_stdin):
    write_store(store, [local("a", "k", "u"), {"alias": "old", "source": "ops_sync"}])
    incoming = [{"alias": "a", "url": "ignored"}, {"alias": "p", "url": "https://p", "n": 1}]
    ops = tmp_path / "ops.json"
    ops.write_text(json.dumps(incoming), encoding="utf-8")

    if from_stdin:
        result = cli("sync", "-", stdin=json.dumps(incoming))
    else:
        result = cli("sync", ops)

    assert ok(result) == ""
    assert read_store(store) == [
        local("a", "k", "u"),
        {"alias": "p", "url": "https://p", "n": 1, "source": "ops_sync"},
    ]


def _decode_error(text):
    try:
        json.loads(text)
    except ValueError as exc:
        return str(exc)
    raise AssertionError("valid JSON: " + text)


# (stored content or None, a directory in its place, command, expected message)
# {store} and {tmp} are filled in by the test.
ERRORS = {
    "get-unknown-alias": (
        "[]", ("get", "nope"), "系统 'nope' 未注册"),
    "list-store-not-json": (
        "[{", ("list",), "cannot read {store}: not valid JSON: " + _decode_error("[{")),
    "add-store-not-array": (
        "{}", ("add", "a", "k", "u"), "cannot update {store}: Expected list, got dict"),
    "remove-store-null": (
        "null", ("remove", "a"), "cannot update {store}: 'NoneType' object is not iterable"),
    "get-record-without-alias": (
        '[{"url": "u"}]', ("get", "a"), "cannot read {store}: a record has no 'alias' key"),
    "list-store-is-directory": (
        None, ("list",),
        str(IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), "{store}"))),
    "sync-file-missing": (
        "[]", ("sync", "{tmp}/missing.json"),
        str(FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), "{tmp}/missing.json"))),
    "sync-file-not-json": (
        "[]", ("sync", "{tmp}/ops.json"),
        "{tmp}/ops.json: not valid JSON: " + _decode_error("[{")),
    "sync-file-not-array": (
        "[]", ("sync", "{tmp}/ops.json"),
        "cannot sync {tmp}/ops.json into {store}: Argument 'ops_systems' has incorrect type "
        "(expected list, got dict)"),
    "sync-record-without-alias": (
        "[]", ("sync", "{tmp}/ops.json"),
        "cannot sync {tmp}/ops.json into {store}: a record has no 'alias' key"),
}
SYNC_FILES = {
    "sync-file-not-json": "[{",
    "sync-file-not-array": '{"alias": "a"}',
    "sync-record-without-alias": '[{"alias": "a"}, {"url": "u"}]',
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_command_registry_error_prints_one_line_exits_1(cli, store, tmp_path, case):
    content, args, message = ERRORS[case]
    if content is None:
        store.mkdir()
    else:
        store.write_text(content)
    if case in SYNC_FILES:
        (tmp_path / "ops.json").write_text(SYNC_FILES[case], encoding="utf-8")
    fill = {"store": store, "tmp": tmp_path}

    result = cli(*(a.format(**fill) for a in args))

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "error: " + message.format(**fill) + "\n"
    if content is not None:
        assert store.read_text() == content


def test_add_config_dir_is_file_prints_one_line_exits_1(cli, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")

    result = cli("--config-dir", blocker, "add", "a", "k", "u")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "error: %s\n" % FileExistsError(
        errno.EEXIST, os.strerror(errno.EEXIST), str(blocker))


@pytest.mark.parametrize("args", [
    ("add", "a", "k", "u"),
    ("remove", "a"),
    ("sync", "-"),
], ids=["add", "remove", "sync"])
def test_command_lock_held_elsewhere_prints_one_line_exits_1(cli, store, args):
    fcntl = pytest.importorskip("fcntl")
    store.write_text("[]")

    with open(str(store) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        result = cli(*args, code=SHORT_LOCK_WAIT, stdin="[]")

    assert (result.returncode, result.stdout) == (1, "")
    line = result.stderr
    assert line.startswith("error: ") and line.count("\n") == 1
    assert f"'{store}'" in line and "another process holds it" in line
    assert store.read_text() == "[]"


@pytest.mark.parametrize("args", [
    (),
    ("frob",),
    ("get",),
    ("add", "a", "k"),
    ("list", "--bogus"),
    ("--config-dir",),
], ids=["no-command", "unknown-command", "get-no-alias", "add-no-url", "unknown-option",
        "config-dir-no-value"])
def test_command_bad_usage_prints_usage_exits_2(cli, config, args):
    result = cli(*args)

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("usage: " + PROG)
    last = result.stderr.splitlines()[-1]
    assert last.startswith(PROG) and ": error: " in last
    assert not config.exists()


def test_help_lists_every_command(cli, config):
    out = ok(cli("--help"))

    assert out.startswith(f"usage: {PROG} [-h] [--config-dir DIR] COMMAND ...\n")
    for command in ("list", "get", "add", "remove", "sync"):
        assert f"\n    {command} " in out
    assert str(config) in out  # the default directory, as CONFIG_DIR gives it


@pytest.mark.parametrize(("command", "usage"), [
    ("list", "list [-h] [--json]"),
    ("get", "get [-h] [--json] ALIAS"),
    ("add", "add [-h] [--token-endpoint PATH] ALIAS SYSTEM_KEY URL"),
    ("remove", "remove [-h] ALIAS"),
    ("sync", "sync [-h] FILE"),
])
def test_help_command_shows_its_usage(cli, command, usage):
    out = ok(cli(command, "--help"))

    assert out.startswith(f"usage: {PROG} {usage}\n\n")
