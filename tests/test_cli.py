"""The command line `python -m quelmo.auth.systems`, run as a real process with
HOME pointing at a temporary directory, so that the default configuration
directory is a fresh one."""

import errno
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import (NO_SYMLINKS, WINDOWS, child_env, file_mode, hold_writer_lock,
                     read_store, shown_mode, write_store)

PROG = "python -m quelmo.auth.systems"
ROOT = Path(__file__).resolve().parents[1]
HEADING = "ALIAS  SOURCE  URL  TOKEN ENDPOINT  SYSTEM KEY"
WAIT = 120  # upper bound for one command, seconds
EMPTY_NOTE = "note: no systems are stored in {store}{absent}\n"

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
    env = child_env(
        HOME=str(home),
        USERPROFILE=str(home),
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


def ok(result, *lines):
    """The output of a command that succeeded with ``lines`` (none by
    default) on standard error."""
    assert (result.returncode, result.stderr) == (0, "".join(f"{line}\n" for line in lines)), \
        result.stderr
    return result.stdout


def url_warning(url):
    """The warning of an add whose URL has no scheme or no host."""
    return f"warning: URL {url!r} has no scheme or no host (such as https://host); stored as it is"


# After an add that was given its key on the command line.
POSITIONAL_KEY_WARNING = (
    "warning: a system key given on the command line is visible to other "
    "processes and kept in the shell's history; leave SYSTEM_KEY out to be "
    "asked for it, or pass it on standard input with --key-stdin\n"
)


def added(result, alias, *warnings):
    """ok() for an add of ``alias`` given its key as SYSTEM_KEY: its
    confirmation, ``warnings`` (the URL's) and a warning of the key, once."""
    return ok(result, f"added {alias} (local)", *warnings, POSITIONAL_KEY_WARNING.rstrip("\n"))


def local(alias, key, url, token_endpoint="/api/auth/cli-token"):
    return {"alias": alias, "system_key": key, "url": url,
            "token_endpoint": token_endpoint, "source": "local"}


def test_list_default_dir_fresh_home_prints_heading_only(cli, config):
    result = cli("list")

    assert (result.returncode, result.stdout) == (0, HEADING + "\n")
    assert result.stderr == EMPTY_NOTE.format(store=config / "systems.json",
                                              absent=" (the directory does not exist)")
    # Reading creates nothing, the default directory included.
    assert not config.parent.exists()


@pytest.mark.utf8_text
@pytest.mark.parametrize(("options", "token_endpoint"), [
    ((), "/api/auth/cli-token"),
    (("--token-endpoint", "/auth/token"), "/auth/token"),
], ids=["default-endpoint", "given-endpoint"])
def test_add_new_alias_stores_local_record(cli, config, options, token_endpoint):
    assert added(cli("add", "运营", "k-0123456789", "https://ops.example", *options), "运营") == ""

    text = (config / "systems.json").read_text()
    assert text == json.dumps([local("运营", "k-0123456789", "https://ops.example",
                                     token_endpoint)], ensure_ascii=False, indent=2)
    assert "运营" in text


def test_add_config_dir_given_uses_owner_only_dir(cli, tmp_path, config):
    target = tmp_path / "elsewhere" / "quelmo"

    added(cli("--config-dir", target, "add", "dev", "key", "http://dev"), "dev")

    assert read_store(target / "systems.json") == [local("dev", "key", "http://dev")]
    assert file_mode(target) == shown_mode(0o700, target)
    assert not config.exists()


def test_add_existing_alias_replaces_it_at_end(cli, store):
    write_store(store, [local("a", "k1", "u1"), {"alias": "b", "source": "ops_sync"}])

    added(cli("add", "a", "k2", "u2"), "a", url_warning("u2"))

    assert read_store(store) == [{"alias": "b", "source": "ops_sync"}, local("a", "k2", "u2")]


def test_add_beyond_locale_encoding_is_stored_as_utf8(cli, store):
    # The file is UTF-8 whatever the default text encoding (cp1252 outside
    # UTF-8 mode on a western Windows): text no locale encoding holds is
    # stored.
    write_store(store, [local("a", "k", "u")])

    added(cli("add", "运营", "k-0123456789", "https://ops.example"), "运营")

    text = json.dumps([local("a", "k", "u"), local("运营", "k-0123456789", "https://ops.example")],
                      ensure_ascii=False, indent=2).replace("\n", os.linesep)
    assert store.read_bytes() == text.encode("utf-8")


def test_add_key_no_encoding_can_hold_is_refused_without_showing_it(cli, store):
    # A lone surrogate (on POSIX, a byte of the command line that is not
    # UTF-8) fits no encoding.  The interpreter's message would quote it: a
    # piece of the key.
    write_store(store, [local("a", "k", "u")])
    before = store.read_bytes()
    key = SECRET + "\udcff"

    result = cli("add", "b", key, "u")

    text = json.dumps([local("a", "k", "u"), local("b", key, "u")], ensure_ascii=False,
                      indent=2).replace("\n", os.linesep)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"error: cannot update {store}: the UTF-8 encoding cannot hold "
                             f"character {text.index(chr(0xDCFF))} of the text\n")
    assert store.read_bytes() == before


@pytest.mark.utf8_text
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


@pytest.mark.utf8_text
def test_list_json_show_secrets_prints_records_unmasked(cli, store):
    records = [local("运营", "abcdefghijkl", "https://ops.example"), {"alias": "bare"}]
    write_store(store, records)

    out = ok(cli("list", "--json", "--show-secrets"))

    assert out == json.dumps(records, ensure_ascii=False, indent=2) + "\n"
    assert "运营" in out


@pytest.mark.utf8_text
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
        "extra           ********",
        "zone            ********",
    ]


@pytest.mark.utf8_text
def test_get_json_show_secrets_prints_record_unmasked(cli, store):
    record = local("运营", "abcdefghijkl", "https://ops.example")
    write_store(store, [local("other", "k", "u"), record])

    assert ok(cli("get", "运营", "--json", "--show-secrets")) == json.dumps(
        record, ensure_ascii=False, indent=2) + "\n"


@pytest.mark.parametrize(("alias", "remaining"), [
    ("b", ["a", "c"]),
], ids=["stored"])
def test_remove_alias_drops_its_records(cli, store, alias, remaining):
    write_store(store, [local("a", "k", "u"), {"alias": "b", "source": "ops_sync"},
                        local("c", "k", "u")])

    assert ok(cli("remove", alias), f"removed {alias}") == ""

    assert [r["alias"] for r in read_store(store)] == remaining


@pytest.mark.parametrize("from_stdin", [False, True], ids=["file", "stdin"])
def test_sync_file_replaces_synchronised_systems(cli, store, tmp_path, from_stdin):
    write_store(store, [local("a", "k", "u"), {"alias": "old", "source": "ops_sync"}])
    # Complete records: one without url or system_key would draw a warning.
    incoming = [{"alias": "a", "url": "ignored", "system_key": "x"},
                {"alias": "p", "url": "https://p", "n": 1, "system_key": "kp"}]
    ops = tmp_path / "ops.json"
    ops.write_text(json.dumps(incoming), encoding="utf-8")

    if from_stdin:
        result = cli("sync", "-", stdin=json.dumps(incoming))
    else:
        result = cli("sync", ops)

    assert ok(result, "synchronised 2: 1 added, 0 updated, 1 kept local") == ""
    assert read_store(store) == [
        local("a", "k", "u"),
        {"alias": "p", "url": "https://p", "n": 1, "system_key": "kp", "source": "ops_sync"},
    ]


def _decode_error(text):
    try:
        json.loads(text)
    except ValueError as exc:
        return str(exc)
    raise AssertionError("valid JSON: " + text)


# After an error of the stored file's content: what to do about it.
DAMAGED = " (fix the file, or move it aside to start with none stored)"

# (stored content or None, a directory in its place, command, expected message)
# {store} and {tmp} are filled in by the test.
ERRORS = {
    "get-unknown-alias": (
        "[]", ("get", "nope"), "系统 'nope' 未注册 (system 'nope' is not registered)"),
    "list-store-not-json": (
        "[{", ("list",), "cannot read {store}: not valid JSON: " + _decode_error("[{") + DAMAGED),
    "add-store-not-array": (
        "{}", ("add", "a", "k", "u"), "cannot update {store}: Expected list, got dict" + DAMAGED),
    "remove-store-null": (
        "null", ("remove", "a"),
        "cannot update {store}: 'NoneType' object is not iterable" + DAMAGED),
    "get-record-without-alias": (
        '[{"url": "u"}]', ("get", "a"),
        "cannot read {store}: a record has no 'alias' key" + DAMAGED),
    # The interpreter's reason, after the path alone: no "[Errno 21]".
    "list-store-is-directory": (None, ("list",), "{store}: " + os.strerror(errno.EISDIR)),
    "sync-file-missing": (
        "[]", ("sync", "{tmp}/missing.json"), "{tmp}/missing.json: " + os.strerror(errno.ENOENT)),
    "sync-file-not-json": (
        "[]", ("sync", "{tmp}/ops.json"),
        "{tmp}/ops.json: not valid JSON: " + _decode_error("[{")),
    "sync-file-not-array": (
        "[]", ("sync", "{tmp}/ops.json"),
        "{tmp}/ops.json: expected a JSON array of system objects, got an object"),
    "sync-record-without-alias": (
        "[]", ("sync", "{tmp}/ops.json"),
        "{tmp}/ops.json: element at index 1: no 'alias' key"),
}
# The cases whose message is the interpreter's OSError for reading this file.
OS_ERRORS = {"list-store-is-directory": "{store}", "sync-file-missing": "{tmp}/missing.json"}
SYNC_FILES = {
    "sync-file-not-json": "[{",
    "sync-file-not-array": '{"alias": "a"}',
    "sync-record-without-alias": '[{"alias": "a"}, {"url": "u"}]',
}


def os_message_of(fn):
    """The OSError that fn() raises as the command line words it."""
    try:
        fn()
    except OSError as exc:
        assert exc.filename is not None and exc.strerror, exc
        return f"{exc.filename}: {exc.strerror}"
    raise AssertionError("reference call did not raise")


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
    expected = message.format(**fill)
    if WINDOWS and case in OS_ERRORS:
        # Windows' own error (a directory cannot be opened as a file: access
        # denied) and the interpreter's form of a Windows path in it.
        expected = os_message_of(lambda: Path(OS_ERRORS[case].format(**fill)).read_text())

    result = cli(*(a.format(**fill) for a in args))

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "error: " + expected + "\n"
    if content is not None:
        assert store.read_text() == content


def test_add_config_dir_is_file_prints_one_line_exits_1(cli, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")

    result = cli("--config-dir", blocker, "add", "a", "k", "u")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"error: {blocker}: not a directory\n"
    assert blocker.read_text() == "x"


@pytest.mark.parametrize("args", [
    ("add", "a", "k", "u"),
    ("remove", "a"),
    ("sync", "-"),
], ids=["add", "remove", "sync"])
def test_command_lock_held_elsewhere_prints_one_line_exits_1(cli, store, args):
    store.write_text("[]")

    with open(str(store) + ".lock", "w") as lock:
        hold_writer_lock(lock)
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

    assert out.startswith(f"usage: {PROG} [-h] [--version] [--config-dir DIR] COMMAND ...\n")
    for command in ("list", "get", "add", "remove", "sync"):
        assert f"\n    {command} " in out
    assert str(config) in out  # the default directory, as CONFIG_DIR gives it


@pytest.mark.parametrize(("command", "usage"), [
    ("list", "list [-h] [--json] [--show-secrets]"),
    ("get", "get [-h] [--json] [--show-secrets] ALIAS"),
    ("add", "add [-h] [-q] [--token-endpoint PATH] [--key-stdin] ALIAS [SYSTEM_KEY] URL"),
    ("remove", "remove [-h] [-q] ALIAS"),
    ("sync", "sync [-h] [-q] FILE"),
])
def test_help_command_shows_its_usage(cli, command, usage):
    out = ok(cli(command, "--help"))

    assert out.startswith(f"usage: {PROG} {usage}\n\n")


# --- configuration directory --------------------------------------------------

def test_config_dir_empty_is_usage_error_default_untouched(cli, config):
    # An unset shell variable gives "": the registry would take the default
    # directory for it and set its mode.
    result = cli("--config-dir", "", "add", "a", "k", "u")

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == (
        f"{PROG}: error: argument --config-dir: must not be empty")
    assert not config.exists()


def test_config_dir_leading_tilde_is_home(cli, home, tmp_path):
    added(cli("--config-dir", "~/mine", "add", "a", "k", "u"), "a", url_warning("u"))

    assert read_store(home / "mine" / "systems.json") == [local("a", "k", "u")]
    assert not (tmp_path / "~").exists()  # the working directory of the command


@pytest.mark.wine_differs(NO_SYMLINKS)
def test_config_dir_dangling_link_says_so(cli, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "gone")

    result = cli("--config-dir", link, "list")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"error: {link}: a symbolic link to nothing, not a directory\n"


def test_list_empty_store_notes_it_on_stderr(cli, store):
    store.write_text("[]")

    for args in (("list",), ("list", "--json")):
        result = cli(*args)
        assert result.returncode == 0
        assert result.stdout in (HEADING + "\n", "[]\n")
        assert result.stderr == EMPTY_NOTE.format(store=store, absent="")


# --- secrets ------------------------------------------------------------------

SECRET_RECORD = {
    "alias": "prod", "url": "https://p", "token_endpoint": "/t", "source": "ops_sync",
    "system_key": "SECRET\t",             # 7 raw characters: fully masked
    "client_secret": "cs-0123456789\n",   # the last four raw characters: "789\n"
    "password": "pw",
    "token": 123456789,                   # a number: its JSON text
    "nested": {"inner": "abcdefghijkl"},  # an object: fully masked
    "empty": None,
}
MASKED_RECORD = dict(SECRET_RECORD, system_key="********", client_secret="********789\n",
                     password="********", token="********6789", nested="********")


def test_get_masks_every_field_but_the_public_four(cli, store):
    write_store(store, [SECRET_RECORD])

    assert ok(cli("get", "prod")).splitlines() == [
        "alias           prod",
        "source          ops_sync",
        "url             https://p",
        "token_endpoint  /t",
        "system_key      ********",
        "client_secret   ********789\\n",
        "password        ********",
        "token           ********6789",
        "nested          ********",
        "empty           -",
    ]


@pytest.mark.parametrize("args", [("list", "--json"), ("get", "prod", "--json")],
                         ids=["list", "get"])
def test_json_masks_secrets_by_default(cli, store, args):
    write_store(store, [SECRET_RECORD])

    out = json.loads(ok(cli(*args)))

    assert out == ([MASKED_RECORD] if args[0] == "list" else MASKED_RECORD)
    assert list(out[0] if args[0] == "list" else out) == list(SECRET_RECORD)  # key order


def test_list_masks_key_before_escaping(cli, store):
    write_store(store, [{"alias": "a", "system_key": "SECRET\t"},
                        {"alias": "b", "system_key": "abcdefg\t\x1b"}])

    rows = ok(cli("list")).splitlines()

    assert rows[1].split()[-1] == "********"  # not "ET\t" escaped to four characters
    assert rows[2].split()[-1] == "********fg\\t\\x1b"


def test_show_secrets_prints_fields_in_full(cli, store):
    write_store(store, [SECRET_RECORD])

    out = ok(cli("get", "prod", "--show-secrets"))
    assert "client_secret   cs-0123456789\\n\n" in out
    assert 'nested          {"inner": "abcdefghijkl"}\n' in out
    assert ok(cli("list", "--show-secrets")).splitlines()[1].endswith("  SECRET\\t")


# Stored files and sync files holding a secret where the registry or the
# command line trips over it; no message may show any part of it.
SECRET = "Hush-Secret-0451"
LEAKS = {
    "store-record-is-string": ("store", f'["{SECRET}"]'),
    "store-alias-unhashable": ("store", f'[{{"alias": ["{SECRET}"], "system_key": "k"}}]'),
    "store-alias-object": ("store", f'[{{"alias": {{"system_key": "{SECRET}"}}}}]'),
    # 0x81: neither UTF-8 nor cp1252, the locale's encoding read when UTF-8 fails.
    "store-not-utf8": ("store", b'[{"alias": "a", "system_key": "\x81' + SECRET.encode() + b'"}]'),
    "store-bad-json-after-key": ("store", f'[{{"alias": "a", "system_key": "{SECRET}" x}}]'),
    "sync-element-string": ("sync", f'[{{"alias": "a"}}, "{SECRET}"]'),
    "sync-alias-number": ("sync", f'[{{"alias": 4510451, "system_key": "{SECRET}"}}]'),
    "sync-not-utf8": ("sync", b'[{"alias": "a", "system_key": "\xfe' + SECRET.encode() + b'"}]'),
    "sync-bad-json": ("sync", f'[{{"alias": "a", "system_key": "{SECRET}"}}, {SECRET}]'),
}


@pytest.mark.parametrize("case", list(LEAKS))
def test_error_message_never_shows_a_secret(cli, store, tmp_path, case):
    where, content = LEAKS[case]
    data = content if isinstance(content, bytes) else content.encode()
    (store if where == "store" else tmp_path / "ops.json").write_bytes(data)
    if where == "sync":
        store.write_text("[]")

    # add and remove compare aliases without hashing them, so they may pass
    # where list and get fail; whatever they say must not show the secret.
    for args in ([("list",), ("get", "a"), ("add", "b", "k", "u"), ("remove", "b")]
                 if where == "store" else [("sync", tmp_path / "ops.json")]):
        result = cli(*args)
        if args[0] not in ("add", "remove"):
            assert (result.returncode, result.stdout) == (1, ""), args
        if result.returncode:
            assert result.stderr.startswith("error: ") and result.stderr.count("\n") == 1
        # An undecodable byte counts as part of the secret it sits in.
        for part in (SECRET, SECRET[-6:], "Secret", "0451", "0x81", "0xfe", "\\x81", "\\xfe"):
            assert part not in result.stderr, (args, result.stderr)


def test_add_failure_message_hides_the_given_key(cli, tmp_path):
    # The key may only reach a message by accident, here through the
    # directory's name; the message is masked all the same.
    odd = tmp_path / f"dir-{SECRET}"
    odd.write_text("")

    result = cli("--config-dir", odd, "add", "a", SECRET, "u")

    assert result.returncode == 1
    assert SECRET not in result.stderr
    assert result.stderr == f"error: {tmp_path}{os.sep}dir-********: not a directory\n"


# --- failures end in one line -----------------------------------------------

def test_deeply_nested_store_one_line_exits_1(cli, store):
    store.write_text("[" * 100_000 + "]" * 100_000)

    result = cli("list")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"error: cannot read {store}: nested too deeply{DAMAGED}\n"


def test_deeply_nested_sync_file_one_line_exits_1(cli, store, tmp_path):
    store.write_text("[]")
    ops = tmp_path / "ops.json"
    ops.write_text("[" * 100_000 + "]" * 100_000)

    result = cli("sync", ops)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"error: {ops}: not usable JSON: nested too deeply\n"
    assert store.read_text() == "[]"


# The registry parses through its module-level `json`; one whose loads runs
# out of memory stands in for a file too big for the machine.
OUT_OF_MEMORY = """
import json, runpy, types
from quelmo.auth.core import system_registry
def loads(text):
    raise MemoryError
system_registry.json = types.SimpleNamespace(loads=loads, dumps=json.dumps)
runpy.run_module('quelmo.auth.systems', run_name='__main__', alter_sys=True)
"""


def test_memory_error_one_line_exits_1(cli, store):
    store.write_text("[]")

    result = cli("list", code=OUT_OF_MEMORY)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"error: cannot read {store}: out of memory\n"


LONG_LOCK_WAIT = SHORT_LOCK_WAIT.replace("LOCK_TIMEOUT = 0.2", "LOCK_TIMEOUT = 600.0")


@pytest.mark.posix_only("SIGINT")
def test_ctrl_c_while_waiting_for_lock_exits_130_without_traceback(cli, home, store, tmp_path):
    fcntl = pytest.importorskip("fcntl")
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("needs /proc to see the command wait for the lock")
    store.write_text("[]")
    lock_name = str(store) + ".lock"
    env = child_env(HOME=str(home), PYTHONIOENCODING="utf-8")

    with open(lock_name, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Ctrl-C as a terminal delivers it, whatever this run inherited: a
        # test run started in the background of a shell ignores SIGINT, and
        # Python then installs no handler for it in the child.
        child = subprocess.Popen(
            [sys.executable, "-W", "error", "-c", LONG_LOCK_WAIT, "add", "a", "k", "u"],
            env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, encoding="utf-8",
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            # The command opens the lock file only to wait for it.
            fds = f"/proc/{child.pid}/fd"
            for _ in range(WAIT * 100):
                if child.poll() is not None or lock_name in _links(fds):
                    break
                time.sleep(0.01)
            assert child.poll() is None, child.communicate()
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=WAIT)
        finally:
            child.kill()
            child.wait()

    assert (child.returncode, out, err) == (130, "", "error: interrupted\n")
    assert store.read_text() == "[]"


def _links(fd_dir):
    found = []
    for name in os.listdir(fd_dir) if os.path.isdir(fd_dir) else ():
        try:
            found.append(os.readlink(os.path.join(fd_dir, name)))
        except OSError:
            pass
    return found


# --- sync checks its file -----------------------------------------------------

SYNC_CHECKS = {
    "empty-file": ("", "{f}: empty, expected a JSON array of system objects"),
    "object": ('{"alias": "a"}', "{f}: expected a JSON array of system objects, got an object"),
    "number": ("5", "{f}: expected a JSON array of system objects, got a number"),
    "element-number": ('[{"alias": "a"}, 1]',
                       "{f}: element at index 1: expected an object, got a number"),
    "element-array": ('[["a"]]', "{f}: element at index 0: expected an object, got an array"),
    "element-null": ('[{"alias": "a"}, {"alias": "b"}, null]',
                     "{f}: element at index 2: expected an object, got null"),
    "alias-missing": ('[{"url": "u"}]', "{f}: element at index 0: no 'alias' key"),
    "alias-number": ('[{"alias": "a"}, {"alias": 5}]',
                     "{f}: element at index 1: 'alias' is a number, expected a string"),
    "alias-null": ('[{"alias": null}]',
                   "{f}: element at index 0: 'alias' is null, expected a string"),
}


@pytest.mark.parametrize("case", list(SYNC_CHECKS))
@pytest.mark.parametrize("from_stdin", [False, True], ids=["file", "stdin"])
def test_sync_bad_file_names_file_and_index(cli, store, tmp_path, case, from_stdin):
    content, message = SYNC_CHECKS[case]
    store.write_text("[]")
    ops = tmp_path / "ops.json"
    ops.write_text(content, encoding="utf-8")

    result = cli("sync", "-", stdin=content) if from_stdin else cli("sync", ops)

    assert (result.returncode, result.stdout) == (1, "")
    name = "standard input" if from_stdin else str(ops)
    assert result.stderr == "error: " + message.format(f=name) + "\n"
    assert store.read_text() == "[]"


def test_sync_record_without_url_or_key_warns_and_stores(cli, store, tmp_path):
    ops = tmp_path / "ops.json"
    ops.write_text(json.dumps([{"alias": "only"}, {"alias": "ok", "url": "u", "system_key": "k"},
                               {"alias": "nokey", "url": "u"}]))

    result = cli("sync", ops)

    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.splitlines() == [
        f"warning: {ops}: element at index 0 (alias 'only') has no 'url' and no 'system_key';"
        " stored as it is",
        f"warning: {ops}: element at index 2 (alias 'nokey') has no 'system_key';"
        " stored as it is",
        "synchronised 3: 3 added, 0 updated, 0 kept local",
    ]
    assert [r["alias"] for r in read_store(store)] == ["only", "ok", "nokey"]


@pytest.mark.utf8_text
def test_sync_sample_file_from_examples(cli, store):
    sample = ROOT / "examples" / "ops_systems.json"

    ok(cli("sync", sample), "synchronised 3: 3 added, 0 updated, 0 kept local")

    stored = read_store(store)
    assert stored == [dict(r, source="ops_sync") for r in json.loads(sample.read_text("utf-8"))]
    rows = ok(cli("list")).splitlines()
    assert len(rows) == 1 + len(stored)
    assert all(r["system_key"] not in "\n".join(rows) for r in stored)


# --- the module's Chinese messages ---------------------------------------------

WITH_BUILTIN = """
import functools, runpy
from quelmo.auth.core import system_registry
system_registry.SystemRegistry = functools.partial(
    system_registry.SystemRegistry, builtin_systems=[{"alias": "内置"}])
runpy.run_module('quelmo.auth.systems', run_name='__main__', alter_sys=True)
"""


def test_remove_builtin_message_has_english_gloss(cli, config):
    result = cli("remove", "内置", code=WITH_BUILTIN)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "error: 内置系统 '内置' 不可删除 (built-in system '内置' cannot be removed)\n")


# --- attacks: odd names, read-only commands, closed streams -------------------

def test_config_dir_unknown_user_tilde_is_usage_error(cli, tmp_path):
    # expanduser leaves "~nobody-here/x" as it is; it must not become a
    # directory named "~nobody-here" below the working directory.
    result = cli("--config-dir", "~nobody-here-q14/x", "add", "a", "k", "u")

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == (
        f"{PROG}: error: argument --config-dir: cannot expand '~nobody-here-q14/x': "
        "no such user")
    assert not (tmp_path / "~nobody-here-q14").exists()


@pytest.mark.parametrize("command", [("list",), ("get", "a")], ids=["list", "get"])
def test_read_command_leaves_config_dir_as_it_is(cli, tmp_path, command):
    # Reading must neither restrict the mode of a directory the user names
    # (it may be a shared one, or the home directory) nor create one.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o755)
    (shared / "systems.json").write_text(json.dumps([local("a", "abcdefghijkl", "u")]))
    missing = tmp_path / "missing"

    assert ok(cli("--config-dir", shared, *command))
    result = cli("--config-dir", missing, *command)

    assert file_mode(shared) == shown_mode(0o755, shared)
    assert os.listdir(shared) == ["systems.json"]
    assert not missing.exists()
    if command[0] == "list":
        assert (result.returncode, result.stdout) == (0, HEADING + "\n")
        assert result.stderr == EMPTY_NOTE.format(store=missing / "systems.json",
                                                  absent=" (the directory does not exist)")
    else:
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == "error: 系统 'a' 未注册 (system 'a' is not registered)\n"


# Every message stays on one line, whatever characters a name holds.
ONE_LINE = {
    "alias-with-newline": (("get", "a\nb"),
                           "error: 系统 'a\\nb' 未注册 (system 'a\\nb' is not registered)"),
    "config-dir-with-newline": (("--config-dir", "{tmp}/f\nx", "add", "a", "k", "u"),
                                "error: {tmp}/f\\nx: not a directory"),
    "sync-file-with-escape": (("sync", "{tmp}/f\x1b[2J"),
                              "error: {tmp}/f\\x1b[2J: empty, expected a JSON array of "
                              "system objects"),
    "note-with-newline": (("--config-dir", "{tmp}/d\nir", "list"),
                          "note: no systems are stored in {tmp}/d\\nir/systems.json "
                          "(the file does not exist yet)"),
}


@pytest.mark.parametrize("case", [
    case if case == "alias-with-newline" else
    pytest.param(case, marks=pytest.mark.posix_only("file names with control characters, which Windows refuses"))
    for case in ONE_LINE])
def test_message_with_control_characters_stays_one_line(cli, store, tmp_path, case):
    args, line = ONE_LINE[case]
    if case != "alias-with-newline":
        (tmp_path / "f\nx").write_text("x")
        (tmp_path / "f\x1b[2J").write_text("")
        (tmp_path / "d\nir").mkdir()

    result = cli(*(a.format(tmp=tmp_path) for a in args))

    assert result.stderr == line.format(tmp=tmp_path) + "\n"


def test_json_output_with_lone_surrogate_is_valid_json(cli, store):
    # "\ud800" escaped in the file is a lone surrogate once parsed: it
    # cannot be written as UTF-8 and goes out as its JSON escape again.
    store.write_text('[{"alias": "s\\ud800", "system_key": "abcdefg\\udc00"},'
                     ' {"alias": "g", "token": "\\udbff"}]')

    listed = ok(cli("list", "--json"))

    assert json.loads(listed) == [{"alias": "s\ud800", "system_key": "********efg\udc00"},
                                  {"alias": "g", "token": "********"}]
    assert "\\ud800" in listed and "\\udc00" in listed
    assert json.loads(ok(cli("list", "--json", "--show-secrets")))[1] == {
        "alias": "g", "token": "\udbff"}
    assert json.loads(ok(cli("get", "g", "--json", "--show-secrets"))) == {
        "alias": "g", "token": "\udbff"}


@pytest.mark.parametrize("args", [
    ("add", "a", "-" + SECRET, "https://u", "extra"),
    ("add", "a", "k", "https://u", "-" + SECRET),
], ids=["key-taken-for-option", "extra-argument"])
def test_add_usage_error_masks_its_arguments(cli, args):
    # A key that starts with "-" looks like an option to the parser, which
    # would quote it in full.
    result = cli(*args)

    assert (result.returncode, result.stdout) == (2, "")
    assert SECRET not in result.stderr
    assert result.stderr.splitlines()[-1].startswith(f"{PROG}: error: unrecognized arguments: ")
    assert "********0451" in result.stderr


# (shell redirection, arguments, expected stdout, expected status)
CLOSED_STREAMS = {
    "stderr-closed-error": ("2>&-", "get nope", "", 1),
    "stderr-closed-note": ("2>&-", "list --json", "[]\n", 0),
    "stdin-closed-sync": ("<&-", "sync -", "", 1),
}


@pytest.mark.posix_only("closes a standard stream with sh's redirections")
@pytest.mark.parametrize("case", list(CLOSED_STREAMS))
def test_closed_stream_keeps_stdout_clean(home, tmp_path, case):
    redirect, args, out, status = CLOSED_STREAMS[case]
    env = child_env(HOME=str(home), PYTHONIOENCODING="utf-8")

    result = subprocess.run(
        ["sh", "-c", f'"$0" -m quelmo.auth.systems {args} {redirect} 2>"$1"',
         sys.executable, tmp_path / "err"] if redirect == "<&-" else
        ["sh", "-c", f'"$0" -m quelmo.auth.systems {args} {redirect}', sys.executable],
        env=env, cwd=tmp_path, capture_output=True, text=True, encoding="utf-8", timeout=WAIT)

    # Messages meant for standard error must not end up in the output.
    assert (result.returncode, result.stdout) == (status, out)
    if redirect == "<&-":
        assert (tmp_path / "err").read_text() == "error: standard input is closed\n"


# --- usage errors show no key in full -----------------------------------------

# argparse words some usage errors with a piece of the command line.  Any
# argument of add may be the key (one in URL-safe base64 can start with
# "-"): those are masked.  The others are shown, escaped, so that a typo can
# be seen.
USAGE_LEAKS = {
    "short-option-with-key": ("add", "a1", f"-h{SECRET}", "https://u"),
    "ambiguous-option": ("add", "a2", f"--={SECRET}", "https://u"),
    "unrecognized-in-add": ("add", "a3", "k", "https://u", f"-{SECRET}"),
    "flag-with-value": ("list", f"--json={SECRET}"),
    "escape-in-explicit-argument": ("list", f"--json=\x1b[2J{SECRET}"),
    "unknown-command": (SECRET,),
    "unknown-command-escape": (f"\x1b]0;{SECRET}\x07",),
    "unrecognized-after-list": ("list", f"-{SECRET}"),
    "unrecognized-before-command": (f"--{SECRET}x", "list"),
}
MASKED = {"short-option-with-key", "ambiguous-option", "unrecognized-in-add"}
# 3.13's argparse runs -h before it looks at the letters after it: the help,
# which shows no argument, instead of an error.
HELP_FIRST = {"short-option-with-key"} if sys.version_info >= (3, 13) else set()


@pytest.mark.parametrize("case", list(USAGE_LEAKS))
def test_usage_error_masks_and_escapes_arguments(cli, config, case):
    result = cli(*USAGE_LEAKS[case])

    if case in HELP_FIRST:
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout.startswith(f"usage: {PROG} add ")
    else:
        assert (result.returncode, result.stdout) == (2, "")
        lines = result.stderr.splitlines()
        assert lines[0].startswith("usage: " + PROG)
        assert lines[-1].startswith(PROG) and ": error: " in lines[-1]
    if case in MASKED:
        # At most the last four characters show, as in the table.
        for part in (SECRET, "Hush", "Secret"):
            assert part not in result.stderr + result.stdout, result.stderr
    else:
        assert SECRET in result.stderr.splitlines()[-1]
    assert all(c.isprintable() for c in result.stderr.replace("\n", "")), result.stderr
    assert not config.exists()


# --- JSON output escapes what the table escapes --------------------------------

ODD_RECORD = {
    "alias": "odd",
    "url": "https://x/\u202egnp.exe",         # a bidi override
    "token_endpoint": "/t\x7f\x9b2J",         # DEL, and the terminal's one-byte CSI
    "source": "local\u2028\u2066",            # line separator, bidi isolate
    "system_key": "abcdefgh\x85\u200f",      # NEL, right-to-left mark
}


@pytest.mark.utf8_text
@pytest.mark.parametrize("args", [
    ("list", "--json"), ("list", "--json", "--show-secrets"),
    ("get", "odd", "--json"), ("get", "odd", "--json", "--show-secrets"),
], ids=["list", "list-show-secrets", "get", "get-show-secrets"])
def test_json_output_escapes_controls_and_bidi(cli, store, args):
    write_store(store, [ODD_RECORD])

    out = ok(cli(*args))

    assert all(c.isprintable() for c in out.replace("\n", "")), ascii(out)
    expected = ODD_RECORD if "--show-secrets" in args else dict(
        ODD_RECORD, system_key="********gh\x85\u200f")
    assert json.loads(out) == ([expected] if args[0] == "list" else expected)
    for escape in ("\\u202e", "\\u007f", "\\u009b", "\\u2028", "\\u2066"):
        assert escape in out
    # The table shows the same characters escaped.
    table = ok(cli(*args[:2 if args[0] == "get" else 1]))
    assert all(c.isprintable() for c in table.replace("\n", ""))


# --- the installed command ------------------------------------------------------

SCRIPT = "quelmo-systems"


def script_path():
    """The console script that pip installed beside this interpreter."""
    where = Path(sys.executable).parent
    found = [p for p in (where / SCRIPT, where / (SCRIPT + ".exe")) if p.exists()]
    assert found, f"{SCRIPT} is not installed beside {sys.executable}: install the package"
    return found[0]


def script_command():
    """The installed command.  The Windows stage installs the wheel with
    Linux's pip (--target), which writes no .exe launcher: there the
    command is what the launcher runs, the package's entry point."""
    if WINDOWS and not any((Path(sys.executable).parent / name).exists()
                           for name in (SCRIPT, SCRIPT + ".exe", "Scripts/" + SCRIPT + ".exe")):
        # As pip's launcher does: the entry point of [project.scripts].
        return [sys.executable, "-c",
                "import sys; from quelmo.auth.systems import script; sys.exit(script())"]
    return [str(script_path())]


@pytest.fixture
def script_env(home):
    env = child_env(HOME=str(home), USERPROFILE=str(home), COLUMNS="200",
                    PYTHONIOENCODING="utf-8", PYTHONWARNINGS="error")
    env.pop("QUELMO_CONFIG_DIR", None)
    return env


@pytest.fixture
def quelmo(script_env, tmp_path):
    """Runs the installed command as a user does; ``env`` adds variables."""

    def quelmo(*args, stdin=None, env=None):
        return subprocess.run(
            script_command() + [str(a) for a in args], input=stdin,
            stdin=None if stdin is not None else subprocess.DEVNULL,
            env=dict(script_env, **(env or {})), cwd=tmp_path, capture_output=True,
            text=True, encoding="utf-8", timeout=WAIT)

    return quelmo


def test_script_version_is_the_distributions(quelmo):
    from importlib import metadata

    assert ok(quelmo("--version")) == (
        f"quelmo-system-registry {metadata.version('quelmo-system-registry')}\n")
    assert ok(quelmo("--help")).startswith(f"usage: {SCRIPT} [-h] [--version] [--config-dir DIR]")


@pytest.mark.parametrize("stdin", ["k-piped-0451\n", "k-piped-0451\r\n", "k-piped-0451",
                                   "k-piped-0451\n\n \n"],
                         ids=["lf", "crlf", "no-line-break", "blank-lines-after"])
def test_add_key_stdin_reads_one_line(quelmo, config, stdin):
    assert ok(quelmo("add", "dev", "--key-stdin", "https://dev", stdin=stdin),
              "added dev (local)") == ""

    assert read_store(config / "systems.json") == [local("dev", "k-piped-0451", "https://dev")]


@pytest.mark.parametrize(("args", "stdin"), [
    (("add", "dev", "", "https://dev"), None),
    (("add", "dev", "-", "https://dev"), None),
    (("add", "dev", "--key-stdin", "https://dev"), "\n"),
    (("add", "dev", "--key-stdin", "https://dev"), ""),
    (("add", "dev", "--key-stdin", "https://dev"), "-\n"),
    (("add", "dev", "https://dev"), None),  # no key, standard input no terminal
    (("add", "dev", "k-both", "--key-stdin", "https://dev"), "k-piped\n"),
    # A second line would be dropped: nothing is stored.
    (("add", "dev", "--key-stdin", "https://dev"), "k-both\nk-piped\n"),
], ids=["empty-argument", "dash-argument", "empty-line", "no-input", "dash-line",
        "no-key-not-a-terminal", "argument-and-stdin", "two-lines"])
def test_add_key_missing_empty_or_dash_is_usage_error(quelmo, store, args, stdin):
    store.write_text("[]")

    result = quelmo(*args, stdin=stdin)

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(f"usage: {SCRIPT} add ")
    assert result.stderr.splitlines()[-1].startswith(f"{SCRIPT} add: error: ")
    assert "k-both" not in result.stderr
    assert store.read_text() == "[]"


@pytest.mark.parametrize("args", [
    ("add", "dev", "k-positional-0451", "https://dev", "--token-endpoint", "/t"),
    ("add", "dev", "k-positional-0451", "--token-endpoint", "/t", "https://dev"),
    ("add", "--token-endpoint", "/t", "dev", "k-positional-0451", "https://dev"),
    ("add", "dev", "--token-endpoint", "/t", "k-positional-0451", "https://dev"),
], ids=["options-last", "option-before-url", "options-first", "option-after-alias"])
def test_add_positional_key_still_works_with_warning(quelmo, config, args):
    assert added(quelmo(*args), "dev") == ""

    assert read_store(config / "systems.json") == [
        local("dev", "k-positional-0451", "https://dev", "/t")]


def _read_until(fd, needle, limit=WAIT):
    """What the terminal shows from ``fd`` until ``needle`` or the end."""
    import select

    seen = b""
    while needle not in seen:
        ready, _, _ = select.select([fd], [], [], limit)
        assert ready, f"nothing more on the terminal after {seen!r}"
        try:
            chunk = os.read(fd, 4096)
        except OSError as exc:  # Linux: EIO once the other side is closed
            if exc.errno != errno.EIO:
                raise
            chunk = b""
        if not chunk:
            break
        seen += chunk
    return seen


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals are POSIX only")
@pytest.mark.parametrize(("typed", "status"), [
    (b"k-typed-0451\n", 0),
    (b"\n", 2),      # an empty key
    (b"\x04", 2),    # Ctrl-D: end of input
    (b"\x03", 130),  # Ctrl-C
], ids=["key", "empty", "end-of-input", "interrupt"])
# --key-stdin on a terminal: the key is typed there, and must not show.
@pytest.mark.parametrize("options", [(), ("--key-stdin",)], ids=["no-key", "key-stdin"])
def test_add_without_key_asks_on_terminal_without_echo(script_env, config, typed, status,
                                                       options):
    import fcntl
    import termios

    master, slave = os.openpty()

    def controlling_terminal():
        # As in a login session: the terminal is the child's own, so that
        # getpass finds it as /dev/tty.
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        child = subprocess.Popen(
            [str(script_path()), "add", *options, "dev", "https://dev"], stdin=slave, stdout=slave,
            stderr=slave, env=script_env, start_new_session=True,
            preexec_fn=controlling_terminal)
    finally:
        os.close(slave)
    try:
        shown = _read_until(master, b"System key for dev: ")
        assert shown.endswith(b"System key for dev: "), shown
        os.write(master, typed)
        shown += _read_until(master, b"\0never\0")
        assert child.wait(timeout=WAIT) == status, shown
    finally:
        child.kill()
        child.wait()
        os.close(master)

    assert b"k-typed" not in shown  # no echo
    if status == 0:
        assert read_store(config / "systems.json") == [local("dev", "k-typed-0451", "https://dev")]
        assert b"warning" not in shown
    elif status == 130:
        # The error on a line of its own, not after the prompt.
        assert b"System key for dev: \r\nerror: interrupted\r\n" in shown
        assert not (config / "systems.json").exists()
    else:
        assert b"add: error: " in shown
        assert not (config / "systems.json").exists()


# --- QUELMO_CONFIG_DIR and options after the command -----------------------------

def test_env_config_dir_stands_for_option(quelmo, tmp_path, config):
    target = tmp_path / "from-env"

    ok(quelmo("add", "dev", "--key-stdin", "https://dev", stdin="k-env-0451\n",
              env={"QUELMO_CONFIG_DIR": str(target)}), "added dev (local)")

    assert read_store(target / "systems.json") == [local("dev", "k-env-0451", "https://dev")]
    assert file_mode(target) == shown_mode(0o700, target)  # as --config-dir makes it
    assert not config.exists()
    listed = ok(quelmo("list", env={"QUELMO_CONFIG_DIR": str(target)}))
    assert listed.splitlines()[1].startswith("dev ")
    # The option wins over the variable.
    other = tmp_path / "from-option"
    result = quelmo("list", "--config-dir", other, env={"QUELMO_CONFIG_DIR": str(target)})
    assert (result.returncode, result.stdout) == (0, HEADING + "\n")
    assert str(other / "systems.json") in result.stderr


@pytest.mark.posix_only("sticky bits and owners")
def test_env_config_dir_shared_with_others_is_refused_unchanged(quelmo, tmp_path):
    # QUELMO_CONFIG_DIR=/tmp: the directory is never made owner-only.
    if os.geteuid() != 0:
        pytest.skip("needs root to give a directory to another user")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    os.chown(shared, 65534, 65534)

    result = quelmo("add", "dev", "--key-stdin", "https://dev", stdin="k-env-0452\n",
                    env={"QUELMO_CONFIG_DIR": str(shared)})

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"error: {shared}: refusing to make a directory that others share owner-only (it is"
        " sticky, or writable by group or others and owned by another user); nothing was"
        " changed\n")
    st = os.stat(shared)
    assert (st.st_mode & 0o7777, st.st_uid) == (0o1777, 65534)
    assert os.listdir(shared) == []


def test_env_config_dir_tilde_expanded(quelmo, home):
    ok(quelmo("add", "dev", "--key-stdin", "https://dev", stdin="k\n",
              env={"QUELMO_CONFIG_DIR": "~/env-dir"}), "added dev (local)")

    assert read_store(home / "env-dir" / "systems.json") == [local("dev", "k", "https://dev")]


@pytest.mark.parametrize(("value", "message"), [
    ("", "QUELMO_CONFIG_DIR: must not be empty"),
    ("~nobody-here-q14/x", "QUELMO_CONFIG_DIR: cannot expand '~nobody-here-q14/x': no such user"),
], ids=["empty", "unknown-user"])
def test_env_config_dir_checked_as_option(quelmo, config, tmp_path, value, message):
    result = quelmo("list", env={"QUELMO_CONFIG_DIR": value})

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == f"{SCRIPT}: error: {message}"
    assert not config.exists() and not (tmp_path / "~nobody-here-q14").exists()


@pytest.mark.parametrize("args", [
    ("list", "--config-dir", "{d}"),
    ("list", "--json", "--config-dir={d}"),
    ("get", "dev", "--config-dir", "{d}"),
    ("--config-dir", "{elsewhere}", "get", "dev", "--config-dir", "{d}"),
    ("remove", "dev", "--config-dir", "{d}"),
], ids=["list", "list-equals", "get", "get-after-wins", "remove"])
def test_config_dir_after_command(quelmo, store, tmp_path, args):
    d = tmp_path / "mine"
    d.mkdir(mode=0o700)
    write_store(d / "systems.json", [local("dev", "abcdefghijkl", "https://dev")])

    result = quelmo(*(a.format(d=d, elsewhere=tmp_path / "x") for a in args))

    assert (result.returncode, result.stderr) == (0, "removed dev\n" if args[0] == "remove" else "")
    if args[0] == "remove":
        assert read_store(d / "systems.json") == []
    else:
        assert "https://dev" in result.stdout
    assert not store.exists() and not (tmp_path / "x").exists()


# --- remove of an alias that is not stored, read-only commands ------------------

def test_remove_not_stored_alias_one_line_exits_1_file_unwritten(quelmo, store):
    write_store(store, [local("a", "k", "u"), {"alias": "b", "source": "ops_sync"}])
    before = os.stat(store)

    result = quelmo("remove", "absent")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"error: system 'absent' is not stored in {store}; nothing removed\n"
    after = os.stat(store)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert [r["alias"] for r in read_store(store)] == ["a", "b"]


def test_remove_synchronised_alias_drops_it(quelmo, store):
    write_store(store, [local("a", "k", "u"), {"alias": "b", "source": "ops_sync"}])

    assert ok(quelmo("remove", "b"), "removed b") == ""

    assert read_store(store) == [local("a", "k", "u")]


@pytest.mark.parametrize(("args", "status", "out", "err"), [
    (("list",), 0, HEADING + "\n", EMPTY_NOTE),
    (("list", "--json"), 0, "[]\n", EMPTY_NOTE),
    (("get", "dev"), 1, "", "error: 系统 'dev' 未注册 (system 'dev' is not registered)\n"),
], ids=["list", "list-json", "get"])
def test_read_command_default_dir_missing_creates_nothing(quelmo, home, config, args, status,
                                                          out, err):
    result = quelmo(*args)

    assert (result.returncode, result.stdout) == (status, out)
    assert result.stderr == err.format(store=config / "systems.json",
                                       absent=" (the directory does not exist)")
    assert os.listdir(home) == []


@pytest.mark.parametrize("given", [False, True], ids=["default-dir", "config-dir"])
def test_remove_in_missing_directory_creates_nothing(quelmo, home, config, tmp_path, given):
    # Nothing can be stored in a directory that does not exist (a mistyped
    # --config-dir): the failing remove must not leave it made, 0700, with
    # a lock file in it.
    directory = tmp_path / "missing" if given else config
    args = ("--config-dir", str(directory)) if given else ()

    result = quelmo(*args, "remove", "absent")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"error: system 'absent' is not stored in "
                             f"{directory / 'systems.json'}; nothing removed\n")
    assert not directory.exists() and os.listdir(home) == []


# --- shell completion (argcomplete) ------------------------------------------------

@pytest.mark.parametrize(("line", "offered"), [
    ("quelmo-systems li", ["list"]),
    ("quelmo-systems add dev --k", ["--key-stdin"]),
    ("quelmo-systems list --js", ["--json"]),
], ids=["command", "add-option", "list-option"])
def test_completion_through_argcomplete(quelmo, tmp_path, line, offered):
    import argcomplete  # noqa: F401 - the test extra installs it

    out = tmp_path / "completions"
    # What argcomplete's shell hook sets before it runs the command.
    result = quelmo(env={"_ARGCOMPLETE": "1", "_ARGCOMPLETE_IFS": "\n", "COMP_LINE": line,
                         "COMP_POINT": str(len(line)), "_ARGCOMPLETE_STDOUT_FILENAME": str(out)})

    assert result.returncode == 0, result.stderr
    assert [w.strip() for w in out.read_text().split("\n") if w.strip()] == offered


def test_completion_offers_aliases_not_files(quelmo, store, tmp_path):
    import argcomplete  # noqa: F401 - the test extra installs it

    write_store(store, [local("prod", "k", "https://p"), local("pre", "k", "https://q"),
                        {"alias": "dev", "source": "ops_sync"}])
    (tmp_path / "pyproject.toml").write_text("")  # in the working directory
    out = tmp_path / "completions"

    for line, offered in [("quelmo-systems remove p", ["pre", "prod"]),
                          ("quelmo-systems get ", ["dev", "pre", "prod"]),
                          ("quelmo-systems remove q", [])]:
        result = quelmo(env={"_ARGCOMPLETE": "1", "_ARGCOMPLETE_IFS": "\n", "COMP_LINE": line,
                             "COMP_POINT": str(len(line)),
                             "_ARGCOMPLETE_STDOUT_FILENAME": str(out)})
        assert result.returncode == 0, result.stderr
        words = [w.strip() for w in out.read_text().split("\n") if w.strip()]
        assert sorted(w for w in words if not w.startswith("-")) == offered


# Every form of argparse's messages (3.10-3.13), including those the commands
# cannot provoke today, and one of a form not known: nothing of the argument
# but its last four characters may show.
ARGPARSE_MESSAGES = [
    (f"unrecognized arguments: -{SECRET}", "unrecognized arguments: ********0451"),
    (f"ambiguous option: --={SECRET} could match --help, --version",
     "ambiguous option: ********0451 could match --help, --version"),
    (f"unexpected option string: -{SECRET}", "unexpected option string: ********0451"),
    ("the following arguments are required: ALIAS, URL",
     "the following arguments are required: ALIAS, URL"),
    ("argument --config-dir: expected one argument", "argument --config-dir: expected one argument"),
    (f"argument -h/--help: ignored explicit argument '{SECRET}'",
     "argument -h/--help: ignored explicit argument '********0451'"),
    (f"argument COMMAND: invalid choice: '{SECRET}' (choose from 'list', 'get')",
     "argument COMMAND: invalid choice: '********0451' (choose from 'list', 'get')"),
    (f"argument --n: invalid int value: '{SECRET}'", "argument --n: invalid int value: '********0451'"),
    (f"argument COMMAND: unknown parser '{SECRET}' (choices: list)",
     "argument COMMAND: invalid value (not shown)"),
    (f"a message of a new form, quoting '{SECRET}'",
     "invalid arguments (not shown: they may hold a system key)"),
]


@pytest.mark.parametrize(("message", "shown"), ARGPARSE_MESSAGES)
def test_argparse_message_masked(message, shown):
    from quelmo.auth.systems import _masked_usage_message

    assert _masked_usage_message(message) == shown
