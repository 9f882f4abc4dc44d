"""_load and _save: the text form of systems.json, its mode, the result test,
the failure lines, and the atomic replacement of the file."""

import builtins
import codecs
import errno
import json
import locale
import os
import pathlib
import subprocess
import sys
import threading
import types

import pytest

from support import (BadBool, LOCALE_ENCODING, NO_SYMLINKS, STEP, TEXT_ENCODING, WINDOWS, child_env, entries, entry, file_mode,
                     read_store, shown_mode, write_store)

HERE = pathlib.Path(__file__).resolve().parent

RECORDS = [
    {
        "alias": "运营",
        "system_key": "k\"q\\b",
        "url": "https://ops.example/路径?a=1&b=2",
        "token_endpoint": "/api/auth/cli-token",
        "source": "local",
    },
    {"z": 1, "a": [1, 2.5, None, True, {}], "ctl": "\x01\t\n", "e": {}, "l": []},
]


def expected_bytes(tmp_path, text):
    """What write_text without an encoding makes of `text` on this interpreter."""
    scratch = tmp_path / "scratch.txt"
    scratch.write_text(text)
    data = scratch.read_bytes()
    scratch.unlink()
    return data


def error_of(fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - the reference outcome
        return exc
    raise AssertionError("reference call did not raise")


@pytest.fixture
def old_file(store_path):
    """A stored list written by other means, left with mode 0o644."""
    write_store(store_path, [{"alias": "old", "source": "local"}])
    os.chmod(store_path, 0o644)
    return store_path.read_bytes()


@pytest.fixture
def umask0():
    old = os.umask(0)
    yield
    os.umask(old)


@pytest.fixture
def path_calls(monkeypatch):
    """Records every pathlib write_text and chmod call and delegates it."""
    calls = []
    write_text = pathlib.Path.write_text
    chmod = pathlib.Path.chmod

    def rec_write_text(self, *args, **kwargs):
        result = write_text(self, *args, **kwargs)
        calls.append(("write_text", pathlib.Path(self), args, kwargs, file_mode(self)))
        return result

    def rec_chmod(self, *args, **kwargs):
        calls.append(("chmod", pathlib.Path(self), args, kwargs, file_mode(self)))
        return chmod(self, *args, **kwargs)

    monkeypatch.setattr(pathlib.Path, "write_text", rec_write_text)
    monkeypatch.setattr(pathlib.Path, "chmod", rec_chmod)
    return calls


class JsonSpy:
    def __init__(self):
        self.calls = []

    def dumps(self, *args, **kwargs):
        self.calls.append(("dumps", args, kwargs))
        return '["spy"]'

    def loads(self, *args, **kwargs):
        self.calls.append(("loads", args, kwargs))
        return json.loads(*args, **kwargs)


# -- text form and mode -------------------------------------------------------

@pytest.mark.parametrize("records, text", [
    ([], "[]"),
    ([{}], "[\n  {}\n]"),
    pytest.param(RECORDS, json.dumps(RECORDS, ensure_ascii=False, indent=2), marks=pytest.mark.utf8_text),
], ids=["empty", "empty-record", "records"])
def test_save_writes_exact_text_form(registry, store_path, tmp_path, records, text):
    assert registry._save(records) is None
    assert store_path.read_text() == text
    assert store_path.read_bytes() == expected_bytes(tmp_path, text)
    assert file_mode(store_path) == shown_mode(0o600, store_path)


def test_save_ends_lines_as_the_platform_does(registry, store_path):
    # Text mode: CRLF on Windows, LF elsewhere; read back as "\n".
    registry._save([{"alias": "a"}])
    eol = os.linesep.encode()
    assert store_path.read_bytes() == b"[" + eol + b"  {" + eol + b'    "alias": "a"' + eol + b"  }" + eol + b"]"
    assert registry._load() == [{"alias": "a"}]


@pytest.mark.utf8_text
def test_save_keeps_non_ascii_as_itself_and_load_round_trips(registry, store_path):
    registry._save(RECORDS)
    text = store_path.read_text()
    assert '    "alias": "运营",\n' in text
    assert '    "url": "https://ops.example/路径?a=1&b=2",\n' in text
    loaded = registry._load()
    assert loaded == RECORDS
    assert [list(r) for r in loaded] == [list(r) for r in RECORDS]


@pytest.mark.utf8_text
def test_add_local_new_file_matches_documented_layout(registry, store_path):
    registry.add_local("运营", "key-1", "https://ops.example")
    assert store_path.read_text().split("\n") == [
        "[",
        "  {",
        '    "alias": "运营",',
        '    "system_key": "key-1",',
        '    "url": "https://ops.example",',
        '    "token_endpoint": "/api/auth/cli-token",',
        '    "source": "local"',
        "  }",
        "]",
    ]
    registry.add_local("b", "key-2", "https://b.example")
    lines = store_path.read_text().split("\n")
    assert lines[7:10] == ["  },", "  {", '    "alias": "b",']
    assert lines[-1] == "]"


def test_save_resets_mode_to_owner_only_on_every_save(registry, store_path):
    for records in ([], [{"alias": "a"}], [{"alias": "a"}]):
        if store_path.exists():
            os.chmod(store_path, 0o644)
        registry._save(records)
        assert file_mode(store_path) == shown_mode(0o600, store_path)
        assert read_store(store_path) == records


def test_save_uses_new_path_after_path_reassigned(registry, store_path, tmp_path):
    other = tmp_path / "other.json"
    registry._path = other
    registry._save([{"alias": "x"}])
    assert read_store(other) == [{"alias": "x"}]
    assert file_mode(other) == shown_mode(0o600, other)
    assert not store_path.exists()
    assert registry._load() == [{"alias": "x"}]


# -- _load --------------------------------------------------------------------

def test_load_missing_file_returns_new_empty_list_and_creates_nothing(registry, store_path, base):
    first, second = registry._load(), registry._load()
    assert first == [] and type(first) is list and first is not second
    assert os.listdir(base) == []


def test_load_empty_array_returns_distinct_lists(registry, store_path):
    store_path.write_text("[]")
    first, second = registry._load(), registry._load()
    assert first == [] == second and first is not second


def test_load_null_returns_none(registry, store_path):
    store_path.write_text("null")
    assert registry._load() is None


def _bad_store(kind, path):
    if kind == "directory":
        path.mkdir()
    elif isinstance(kind, bytes):
        path.write_bytes(kind)
    else:
        path.write_text(kind)


@pytest.mark.parametrize("content, exc_type, message", [
    ("{}", TypeError, "Expected list, got dict"),
    ('"text"', TypeError, "Expected list, got str"),
    ("5", TypeError, "Expected list, got int"),
    ("1.5", TypeError, "Expected list, got float"),
    ("true", TypeError, "Expected list, got bool"),
    ("", json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    ("[1,", json.JSONDecodeError, None),
    ("[] []", json.JSONDecodeError, None),
    pytest.param(b'["\xff\xfe"]', UnicodeDecodeError, None, marks=pytest.mark.skipif(
        LOCALE_ENCODING != "utf-8", reason="bytes only UTF-8 refuses: not valid UTF-8, they are read in "
        "the locale's encoding, and cp1252 reads them as two letters")),
    # Neither UTF-8 (a lone continuation byte) nor cp1252 (unassigned) has 0x81.
    (b'["\x81"]', UnicodeDecodeError, None),
    # Windows refuses to open a directory as a file with access denied.
    ("directory", PermissionError if WINDOWS else IsADirectoryError, None),
], ids=["object", "string", "int", "float", "bool", "empty", "truncated",
        "extra-data", "undecodable", "undecodable-in-any-mode", "directory"])
def test_load_bad_content_raises_at_read_step_and_writes_nothing(
        registry, store_path, base, content, exc_type, message):
    _bad_store(content, store_path)
    if message is None:
        message = str(error_of(lambda: json.loads(store_path.read_text())))
    before = sorted(os.listdir(base)), None if store_path.is_dir() else store_path.read_bytes()
    with pytest.raises(exc_type) as excinfo:
        registry._load()
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message
    assert entries(excinfo) == [entry("_load", STEP.load_read)]
    assert (sorted(os.listdir(base)),
            None if store_path.is_dir() else store_path.read_bytes()) == before


def test_load_list_subclass_from_json_raises_type_error(registry, store_path, monkeypatch, mod):
    class Records(list):
        pass

    monkeypatch.setattr(mod, "json", types.SimpleNamespace(loads=lambda text: Records()))
    store_path.write_text("[]")
    with pytest.raises(TypeError) as excinfo:
        registry._load()
    assert str(excinfo.value) == "Expected list, got Records"
    assert entries(excinfo) == [entry("_load", STEP.load_read)]


@pytest.mark.parametrize("answer", ["raise", "bad-truth"])
def test_load_exists_failure_propagates_at_read_step(registry, answer):
    error = PermissionError(13, "no search permission")

    class Unreachable:
        def exists(self):
            if answer == "raise":
                raise error
            return BadBool(error)

    registry._path = Unreachable()
    with pytest.raises(PermissionError) as excinfo:
        registry._load()
    assert excinfo.value is error
    assert entries(excinfo) == [entry("_load", STEP.load_read)]


def test_load_fetches_path_for_exists_and_again_for_read(SystemRegistry, base, config_dir, tmp_path):
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    write_store(first, [1])
    write_store(second, [2])

    class Swapping(SystemRegistry):
        @property
        def _path(self):
            self.lookups.append(None)
            return (first, second)[len(self.lookups) - 1]

        @_path.setter
        def _path(self, value):
            pass

    reg = Swapping(base)
    reg.lookups = []
    assert reg._load() == [2]
    assert len(reg.lookups) == 2


# -- module-level json and stat -----------------------------------------------

@pytest.mark.parametrize("where", ["module", "builtins"])
def test_save_load_use_json_looked_up_at_each_call(registry, store_path, monkeypatch, mod, where):
    spy = JsonSpy()
    if where == "module":
        monkeypatch.setattr(mod, "json", spy)
    else:
        monkeypatch.delattr(mod, "json")
        monkeypatch.setattr(builtins, "json", spy, raising=False)
    assert registry._load() == []
    assert spy.calls == []
    records = [{"alias": "a"}]
    registry._save(records)
    assert store_path.read_text() == '["spy"]'
    assert file_mode(store_path) == shown_mode(0o600, store_path)
    (name, args, kwargs), = spy.calls
    assert name == "dumps" and len(args) == 1 and args[0] is records
    assert list(kwargs.items()) == [("ensure_ascii", False), ("indent", 2)]
    assert type(kwargs["indent"]) is int
    spy.calls.clear()
    assert registry._load() == ["spy"]
    assert spy.calls == [("loads", ('["spy"]',), {})]


def test_save_combines_stat_constants_looked_up_at_each_call(registry, store_path, monkeypatch, mod):
    monkeypatch.setattr(mod, "stat", types.SimpleNamespace(S_IRUSR=0o400, S_IWUSR=0o240))
    registry._save([])
    assert file_mode(store_path) == shown_mode(0o640, store_path)
    monkeypatch.undo()
    registry._save([])
    assert file_mode(store_path) == shown_mode(0o600, store_path)


@pytest.mark.parametrize("name, call, line", [
    ("json", "_save", STEP.save_write),
    ("json", "_load", STEP.load_read),
    ("stat", "_save", STEP.save_mode),
])
def test_store_missing_module_name_raises_name_error(
        registry, store_path, base, monkeypatch, mod, old_file, name, call, line):
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError) as excinfo:
        registry._save([{"alias": "new"}]) if call == "_save" else registry._load()
    assert str(excinfo.value) == f"name '{name}' is not defined"
    assert entries(excinfo) == [entry(call, line)]
    assert store_path.read_bytes() == old_file
    assert file_mode(store_path) == shown_mode(0o644, store_path)
    assert os.listdir(base) == ["systems.json"]


# -- _save failures -----------------------------------------------------------

def _self_reference():
    record = {"alias": "loop"}
    record["self"] = record
    return [record]


def masked(error):
    """An encoder's error as the store leaves it: its text, every character
    U+FFFD, in its object and its arguments; the positions kept."""
    if not isinstance(error, UnicodeEncodeError):
        return error
    return UnicodeEncodeError(error.encoding, "\ufffd" * len(error.object), error.start, error.end, error.reason)


@pytest.mark.parametrize("make, exc_type", [
    (lambda: [{"alias": "s", "tags": {1, 2}}], TypeError),
    (_self_reference, ValueError),
    (lambda: [{"alias": "\ud800"}], UnicodeEncodeError),
], ids=["set", "self-reference", "lone-surrogate"])
def test_save_unwritable_list_raises_at_write_step_and_keeps_old_file(
        registry, store_path, base, tmp_path, old_file, make, exc_type):
    records = make()

    def reference():
        text = json.dumps(records, ensure_ascii=False, indent=2)
        (tmp_path / "reference.json").write_text(text, encoding="utf-8")

    expected = error_of(reference)
    assert type(expected) is exc_type
    with pytest.raises(exc_type) as excinfo:
        registry._save(records)
    assert str(excinfo.value) == str(masked(expected))
    assert entries(excinfo) == [entry("_save", STEP.save_write)]
    assert store_path.read_bytes() == old_file
    assert file_mode(store_path) == shown_mode(0o644, store_path)
    assert os.listdir(base) == ["systems.json"]


class AsciiPath:
    """A _path without a file system path whose own write_text stores ASCII
    only, as write_text does in an ASCII locale; `chain` raises its own
    error from the encoder's."""

    def __init__(self, chain):
        self.chain = chain

    def exists(self):
        return False

    def write_text(self, text):
        try:
            text.encode("ascii")
        except UnicodeEncodeError as exc:
            if self.chain:
                raise OSError("cannot store the text") from exc
            raise
        raise AssertionError("the key should not fit ASCII")

    def chmod(self, mode):
        raise AssertionError("nothing was written")


# 18 characters, a run of 13 that no locale encoding here can hold.
KEY_RUN = "秘" * 13
KEY = "k-" + KEY_RUN + "end"


def chain_of(error):
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


@pytest.mark.parametrize("key, path", [
    ("k-" + "\ud800" * 13 + "end", None),
    (KEY, AsciiPath(chain=False)),
    (KEY, AsciiPath(chain=True)),
], ids=["lone-surrogates", "own-write-text", "own-write-text-chained"])
def test_save_unencodable_key_leaves_nothing_of_the_records_in_the_error(registry, old_file, key, path):
    # The encoder's error carries the text it was given: the whole list, so
    # every key in it, which repr(), an error reporter or a log of the
    # arguments would show - the characters it names as well, a run of
    # the key itself.
    if path is not None:
        registry._path = path
    records = [{"alias": "a", "system_key": "k-secret-before"}, {"alias": "b", "system_key": key},
               {"alias": "c", "system_key": "k-secret-after"}]
    with pytest.raises(Exception) as excinfo:
        registry._save(records)
    errors = [e for e in chain_of(excinfo.value) if isinstance(e, UnicodeEncodeError)]
    assert errors
    for error in errors:
        shown = repr(error) + repr(error.args) + repr(error.object) + str(error)
        assert "k-secret" not in shown and "end" not in shown
        assert key[2] not in shown and ascii(key[2])[1:-1] not in shown
        assert set(error.object) == {"\ufffd"}
        assert error.object[error.start:error.end] == "\ufffd" * (error.end - error.start)
        assert error.end - error.start == 13


# -- one file across text encodings -------------------------------------------------
#
# The file is UTF-8 whatever the interpreter's default text encoding; a file
# that is not valid UTF-8 was written in the locale's encoding (as earlier
# versions did outside UTF-8 mode) and is read in it.  Each test runs a child
# interpreter in another setting than this one: outside UTF-8 mode in an
# ASCII or a Latin-1 locale on POSIX, in the other mode on Windows (cp1252
# under wine).

CHILD = r"""
import json, locale, sys
from quelmo.auth.core.system_registry import SystemRegistry
registry = SystemRegistry(sys.argv[1])
for alias, key, url in json.loads(sys.argv[2]):
    registry.add_local(alias, key, url)
print(json.dumps([locale.getpreferredencoding(False), registry._load()]))
"""

LATIN_1_LOCALES = ["en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1", "fr_FR.ISO-8859-1"]


def _latin_1_locale():
    """A Latin-1 locale the system offers, or None."""
    probe = ("import locale\nfor name in %r:\n"
             "    try:\n        locale.setlocale(locale.LC_CTYPE, name)\n    except locale.Error:\n"
             "        continue\n    print(name)\n    break\n") % (LATIN_1_LOCALES,)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=child_env())
    return out.stdout.strip() or None


def _other_settings():
    """(id, environment, the child's default text encoding) of each setting
    other than this interpreter's."""
    if WINDOWS:
        return [("utf8-mode", {"PYTHONUTF8": "1"}, "utf-8") if TEXT_ENCODING != "utf-8"
                else ("locale", {"PYTHONUTF8": "0"}, None)]
    return [("ascii", {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}, "ascii"),
            ("latin-1", {"LC_ALL": "latin-1", "PYTHONUTF8": "0"}, "latin-1")]


@pytest.fixture(params=_other_settings(), ids=lambda setting: setting[0])
def other_setting(request):
    """Runs CHILD in another text setting: child(base, records) -> the stored list it read."""
    name, env, encoding = request.param
    if env.get("LC_ALL") == "latin-1":
        env = dict(env, LC_ALL=_latin_1_locale() or pytest.skip("no Latin-1 locale here"))

    def child(base, records=()):
        out = subprocess.run([sys.executable, "-c", CHILD, str(base), json.dumps(records)],
                             capture_output=True, text=True, env=child_env(**env))
        assert out.returncode == 0, out.stderr
        shown, stored = json.loads(out.stdout)
        if encoding is not None:
            assert codecs.lookup(shown).name == codecs.lookup(encoding).name
        else:
            assert codecs.lookup(shown).name != "utf-8"
        return stored
    return child


def local_record(alias, key, url):
    return {"alias": alias, "system_key": key, "url": url, "token_endpoint": "/api/auth/cli-token",
            "source": "local"}


# Accented Latin text, which a single-byte code page would read as other
# letters, and Chinese, which it cannot hold at all.
HERE_RECORD = ("café", "clé-运营-k", "https://ops.example/é")
THERE_RECORD = ("naïve", "k-ü-密钥", "https://lab.example/ß")


@pytest.mark.parametrize("first", ["here", "there"])
def test_file_keeps_its_values_across_text_encodings(registry, base, store_path, other_setting, first):
    if first == "here":
        registry.add_local(*HERE_RECORD)
        assert other_setting(base, [THERE_RECORD]) == [local_record(*HERE_RECORD), local_record(*THERE_RECORD)]
    else:
        assert other_setting(base, [THERE_RECORD]) == [local_record(*THERE_RECORD)]
        registry.add_local(*HERE_RECORD)
        assert other_setting(base) == [local_record(*THERE_RECORD), local_record(*HERE_RECORD)]
    order = [HERE_RECORD, THERE_RECORD] if first == "here" else [THERE_RECORD, HERE_RECORD]
    assert registry._load() == [local_record(*r) for r in order]
    text = json.dumps([local_record(*r) for r in order], ensure_ascii=False, indent=2)
    assert store_path.read_bytes() == text.replace("\n", os.linesep).encode("utf-8")


@pytest.mark.parametrize("utf8_mode", ["0", "1"], ids=["locale", "utf8-mode"])
def test_file_of_the_locales_encoding_keeps_its_values(base, store_path, utf8_mode):
    # As earlier versions wrote it outside UTF-8 mode: cp1252 on a western
    # Windows, Latin-1 in such a POSIX locale.  Read in the locale's
    # encoding in either mode (3.15's default is UTF-8 mode), and saved
    # again as UTF-8.
    env = {"PYTHONUTF8": utf8_mode}
    if WINDOWS:
        encoding = locale.getencoding() if hasattr(locale, "getencoding") else locale.getdefaultlocale()[1]
    else:
        name = _latin_1_locale() or pytest.skip("no Latin-1 locale here")
        env.update(LC_ALL=name, PYTHONCOERCECLOCALE="0")
        encoding = "latin-1"
    stored = [local_record("café", "clé-ü", "https://ops.example/é")]
    store_path.write_bytes(json.dumps(stored, ensure_ascii=False, indent=2).encode(encoding))
    out = subprocess.run([sys.executable, "-c", CHILD, str(base), json.dumps([THERE_RECORD])],
                         capture_output=True, text=True, env=child_env(**env))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)[1] == stored + [local_record(*THERE_RECORD)]
    store_path.read_bytes().decode("utf-8")


def test_save_non_str_text_from_json_raises_at_write_step_and_keeps_old_file(
        registry, store_path, base, tmp_path, old_file, monkeypatch, mod):
    monkeypatch.setattr(mod, "json", types.SimpleNamespace(dumps=lambda *a, **k: b"[]"))
    expected = error_of(lambda: (tmp_path / "reference.json").write_text(b"[]"))
    with pytest.raises(TypeError) as excinfo:
        registry._save([])
    assert str(excinfo.value) == str(expected)
    assert entries(excinfo) == [entry("_save", STEP.save_write)]
    assert store_path.read_bytes() == old_file
    assert file_mode(store_path) == shown_mode(0o644, store_path)
    assert os.listdir(base) == ["systems.json"]


class OrTo:
    """A stat constant whose `|` gives `result`."""

    def __init__(self, result):
        self.result = result

    def __or__(self, other):
        return self.result


@pytest.mark.parametrize("mode", [2 ** 40, -(2 ** 70), 1.5, "0o600"],
                         ids=["too-large", "too-small", "float", "str"])
def test_save_mode_chmod_refuses_raises_at_mode_step_and_keeps_old_file(
        registry, store_path, base, tmp_path, old_file, monkeypatch, mod, mode):
    # The mode goes to fchmod on the temporary file's descriptor, converted
    # as os.chmod converts it, with the same errors.
    scratch = tmp_path / "scratch"
    scratch.touch()
    expected = error_of(lambda: os.chmod(scratch, mode))
    monkeypatch.setattr(mod, "stat", types.SimpleNamespace(S_IRUSR=OrTo(mode), S_IWUSR=0o200))
    with pytest.raises(type(expected)) as excinfo:
        registry._save([{"alias": "new"}])
    assert str(excinfo.value) == str(expected)
    assert entries(excinfo) == [entry("_save", STEP.save_mode)]
    monkeypatch.undo()
    assert store_path.read_bytes() == old_file
    assert file_mode(store_path) == shown_mode(0o644, store_path)
    assert os.listdir(base) == ["systems.json"]


# -- atomic replacement -------------------------------------------------------

def test_save_writes_owner_only_temp_file_through_descriptor_then_replaces(
        registry, store_path, base, old_file, path_calls, umask0):
    # The temporary file is never reopened or changed by name (a link
    # swapped in under that name would be followed): no write_text or chmod
    # of a path object at all.
    records = [{"alias": "new", "source": "local"}]
    registry._save(records)
    text = json.dumps(records, ensure_ascii=False, indent=2)
    assert path_calls == []
    assert store_path.read_text() == text
    assert file_mode(store_path) == shown_mode(0o600, store_path)
    assert os.listdir(base) == ["systems.json"]


@pytest.mark.wine_differs(NO_SYMLINKS)
@pytest.mark.parametrize("link_kind", ["absolute", "relative", "dangling"])
def test_save_through_symlink_replaces_target_and_keeps_link(
        registry, store_path, base, tmp_path, link_kind):
    target_dir = tmp_path / "elsewhere"
    target_dir.mkdir()
    target = target_dir / "data.json"
    if link_kind != "dangling":
        write_store(target, [{"alias": "old"}])
        os.chmod(target, 0o644)
    link = str(target) if link_kind == "absolute" else os.path.join("..", "elsewhere", "data.json")
    os.symlink(link, store_path)
    registry._save([{"alias": "new"}])
    assert store_path.is_symlink() and os.readlink(store_path) == link
    assert read_store(target) == [{"alias": "new"}]
    assert file_mode(target) == shown_mode(0o600, target)
    assert os.listdir(base) == ["systems.json"]
    assert os.listdir(target_dir) == ["data.json"]
    assert registry._load() == [{"alias": "new"}]


@pytest.mark.parametrize("in_place", [
    "directory", pytest.param("looping-link", marks=pytest.mark.wine_differs(NO_SYMLINKS))])
def test_save_unreplaceable_store_raises_at_write_step_and_leaves_it(registry, store_path, base, in_place):
    if in_place == "directory":
        store_path.mkdir()
    else:
        os.symlink("systems.json", store_path)
    expected = error_of(lambda: store_path.write_text("[]"))
    with pytest.raises(type(expected)) as excinfo:
        registry._save([])
    assert type(excinfo.value) is type(expected)
    assert excinfo.value.errno == expected.errno
    assert entries(excinfo) == [entry("_save", STEP.save_write)]
    assert store_path.is_dir() if in_place == "directory" else os.readlink(store_path) == "systems.json"
    assert os.listdir(base) == ["systems.json"]


@pytest.mark.wine_differs("wine refuses a reader's open while a rename over the file is under way "
                          "(a plain os.replace beside a reading loop shows it too)")
def test_load_during_saves_sees_whole_old_or_new_list(registry):
    big = [{"alias": f"a{i}", "blob": "x" * 200} for i in range(300)]
    small = [{"alias": "b"}]
    registry._save(big)
    done, seen, errors = threading.Event(), [], []

    def read():
        while not done.is_set():
            try:
                value = registry._load()
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)
            else:
                seen.append(value == big or value == small)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for i in range(100):
            registry._save(small if i % 2 else big)
    finally:
        done.set()
        reader.join()
    assert errors == [] and all(seen) and seen


@pytest.mark.posix_only("RLIMIT_FSIZE and SIGXFSZ")
def test_save_failed_write_past_file_size_limit_keeps_old_file(store_path, base, old_file):
    pytest.importorskip("resource")
    env = child_env()
    proc = subprocess.run(
        [sys.executable, str(HERE / "_payload_fsize.py"), str(base), "4096"],
        capture_output=True, text=True, timeout=60, env=env,
    )
    assert proc.returncode == 0, proc.stderr
    outcome = json.loads(proc.stdout)
    assert outcome["type"] == "OSError"
    assert outcome["errno"] == errno.EFBIG
    assert outcome["entries"] == [list(entry("_save", STEP.save_write))]
    assert store_path.read_bytes() == old_file
    assert file_mode(store_path) == shown_mode(0o644, store_path)
    assert os.listdir(base) == ["systems.json"]
