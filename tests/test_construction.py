"""SystemRegistry construction: the configuration directory and its mode,
_path, the builtin index, the order and arguments of the calls made, and every
failing step with its traceback line."""

import builtins
import errno
import os
import pathlib
import sys
import types
from operator import getitem

import pytest

import quelmo.config
from support import BadBool, STEP, entries, entry, file_mode, message_of, shown_mode
from quelmo.auth.core import system_registry as sr

SR = sr.SystemRegistry


@pytest.fixture
def default_mode(tmp_path):
    """The mode mkdir gives a new directory under the current umask."""
    probe = tmp_path / "probe"
    probe.mkdir()
    return file_mode(probe)


def dir_0755(path):
    path.mkdir(parents=True)
    path.chmod(0o755)
    return path


# --- outcomes ----------------------------------------------------------------------

# (prepare(tmp_path, config_dir), base_dir argument from (tmp_path, config_dir),
#  the directory used, its mode: an int, or None for the mode mkdir gives)
OUTCOMES = {
    "default-fresh-config-dir": (None, lambda t, c: None, lambda t, c: c, None),
    "default-existing-0755-kept": (lambda t, c: dir_0755(c), lambda t, c: None, lambda t, c: c, 0o755),
    "existing-0755-restricted": (lambda t, c: dir_0755(t / "b"), lambda t, c: t / "b",
                                 lambda t, c: t / "b", 0o700),
    # Others may write it, but it is the caller's own: restricted as well.
    "own-0777-restricted": (lambda t, c: dir_0755(t / "b").chmod(0o777), lambda t, c: t / "b",
                            lambda t, c: t / "b", 0o700),
    "str-path": (None, lambda t, c: str(t / "b"), lambda t, c: t / "b", 0o700),
    "three-levels": (None, lambda t, c: t / "x" / "y" / "z", lambda t, c: t / "x" / "y" / "z", 0o700),
    # Not None, so the configuration directory is restricted too.
    "empty-str-config-dir-restricted": (None, lambda t, c: "", lambda t, c: c, 0o700),
    "false-config-dir-restricted": (None, lambda t, c: False, lambda t, c: c, 0o700),
    "zero-config-dir-restricted": (None, lambda t, c: 0, lambda t, c: c, 0o700),
}


@pytest.mark.parametrize("prepare, make_arg, used, mode", OUTCOMES.values(), ids=OUTCOMES)
def test_init_base_dir_outcome(tmp_path, config_dir, default_mode, prepare, make_arg, used, mode):
    if prepare:
        prepare(tmp_path, config_dir)
    directory = used(tmp_path, config_dir)
    r = SR(make_arg(tmp_path, config_dir))
    assert directory.is_dir()
    assert file_mode(directory) == (default_mode if mode is None else shown_mode(mode, directory))
    assert r._path == directory / "systems.json"
    assert type(r._path) is type(pathlib.Path())
    assert list(vars(r)) == ["_path", "_builtin"]
    assert type(r._builtin) is dict and r._builtin == {}
    assert not r._path.exists()


def test_init_three_levels_parents_keep_mkdir_mode(tmp_path, config_dir, default_mode):
    SR(tmp_path / "x" / "y" / "z")
    assert file_mode(tmp_path / "x") == default_mode
    assert file_mode(tmp_path / "x" / "y") == default_mode
    assert file_mode(tmp_path / "x" / "y" / "z") == shown_mode(0o700, tmp_path / "x" / "y" / "z")


def test_init_relative_and_tilde_used_as_given(tmp_path, config_dir, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = SR("~rel")
    assert r._path == pathlib.Path("~rel") / "systems.json"
    assert not r._path.is_absolute()
    assert (tmp_path / "~rel").is_dir()


@pytest.mark.parametrize("value", ["str", "path"])
def test_init_config_dir_read_on_each_construction(tmp_path, monkeypatch, value):
    for name in ("one", "two"):
        d = tmp_path / name
        monkeypatch.setattr(quelmo.config, "CONFIG_DIR", str(d) if value == "str" else d)
        assert SR()._path == d / "systems.json"
        assert d.is_dir()


def test_init_config_dir_attribute_missing_submodule_entry_taken(tmp_path, monkeypatch):
    monkeypatch.delattr(quelmo.config, "CONFIG_DIR")
    monkeypatch.setitem(sys.modules, "quelmo.config.CONFIG_DIR", tmp_path / "entry")
    assert SR()._path == tmp_path / "entry" / "systems.json"


def test_init_again_replaces_both_attributes(tmp_path, config_dir):
    one, two = {"alias": "one"}, {"alias": "two"}
    r = SR(tmp_path / "first", [one])
    assert r.__init__(tmp_path / "second", [two]) is None
    assert vars(r) == {"_path": tmp_path / "second" / "systems.json", "_builtin": {"two": two}}


# --- the builtin index ------------------------------------------------------------


class Record:
    """A record that is no dict: answers only record["alias"]."""

    def __init__(self, alias):
        self.alias, self.keys_seen = alias, []

    def __getitem__(self, key):
        self.keys_seen.append((type(key), key))
        return self.alias


def test_init_builtin_none_and_empty_same_new_index(base, config_dir):
    empty = []
    indexes = [SR(base)._builtin, SR(base, None)._builtin, SR(base, empty)._builtin]
    assert all(type(i) is dict and i == {} for i in indexes)
    assert len({id(i) for i in indexes}) == 3
    assert empty == []


def test_init_builtin_index_first_position_last_record(base, config_dir):
    a1, b, a2 = {"alias": "a", "n": 1}, {"alias": "b"}, {"alias": "a", "n": 2}
    systems = [a1, b, a2]
    r = SR(base, systems)
    assert list(r._builtin.items()) == [("a", a2), ("b", b)]
    assert r._builtin["a"] is a2 and r._builtin["b"] is b
    assert r._builtin is not systems and systems == [a1, b, a2]


def test_init_builtin_records_shared_not_copied(base, config_dir):
    record = {"alias": "a"}
    systems = [record]
    r = SR(base, systems)
    record["url"] = "u"
    systems.append({"alias": "late"})
    assert r._builtin == {"a": {"alias": "a", "url": "u"}}
    assert r._builtin["a"] is record


def test_init_builtin_non_dict_records_subscripted_with_str(base, config_dir):
    one, two = Record("one"), Record(5)
    r = SR(base, [one, two])
    assert list(r._builtin.items()) == [("one", one), (5, two)]
    assert one.keys_seen == [(str, "alias")]


def test_init_success_keeps_no_argument_reference(base, config_dir):
    record = {"alias": "a"}
    systems = [record]
    before = sys.getrefcount(systems), sys.getrefcount(record)
    r = SR(base, systems)
    assert (sys.getrefcount(systems), sys.getrefcount(record)) == (before[0], before[1] + 1)
    assert r._builtin["a"] is record


# --- calls made, through a rebound module-level Path and stat ------------------------


class Spy:
    def __init__(self):
        self.calls = []

    def path_class(self):
        spy = self

        class RecordingPath(type(pathlib.Path())):
            def mkdir(self, *args, **kwargs):
                spy.calls.append(("mkdir", args, kwargs))
                return super().mkdir(*args, **kwargs)

            def chmod(self, *args, **kwargs):
                spy.calls.append(("chmod", args, kwargs))
                return super().chmod(*args, **kwargs)

            def __truediv__(self, other):
                spy.calls.append(("/", (type(other), other), {}))
                return super().__truediv__(other)

        def make(*args, **kwargs):
            spy.calls.append(("Path", args, kwargs))
            return RecordingPath(*args, **kwargs)

        return make


class Truthy:
    """Path-like with a truth value of its own."""

    def __init__(self, path, truth):
        self.path, self.truth = path, truth

    def __fspath__(self):
        return str(self.path)

    def __bool__(self):
        return self.truth


@pytest.mark.parametrize("truth", [True, False])
def test_init_calls_path_mkdir_chmod_then_joins(tmp_path, config_dir, monkeypatch, truth):
    config_dir.parent.mkdir()  # so that mkdir does not recurse into parents
    spy = Spy()
    monkeypatch.setattr(sr, "Path", spy.path_class())
    arg = Truthy(tmp_path / "given", truth)
    chosen = arg if truth else quelmo.config.CONFIG_DIR
    r = SR(arg)
    assert spy.calls == [
        ("Path", (chosen,), {}),
        ("mkdir", (), {"parents": True, "exist_ok": True}),
        ("chmod", (0o700,), {}),
        ("/", (str, "systems.json"), {}),
    ]
    assert spy.calls[0][1][0] is chosen
    assert r._path == pathlib.Path(chosen) / "systems.json"


def test_init_base_dir_none_skips_chmod(config_dir, monkeypatch):
    config_dir.parent.mkdir()
    spy = Spy()
    monkeypatch.setattr(sr, "Path", spy.path_class())
    SR(None)
    assert [c[0] for c in spy.calls] == ["Path", "mkdir", "/"]


def test_init_rebound_stat_used_for_mode(base, config_dir, monkeypatch):
    spy = Spy()
    monkeypatch.setattr(sr, "Path", spy.path_class())
    # Overlapping bits: or-ed, not added.
    monkeypatch.setattr(sr, "stat", types.SimpleNamespace(S_IRUSR=0o500, S_IWUSR=0o700, S_IXUSR=0o050))
    SR(base)
    assert ("chmod", (0o750,), {}) in spy.calls
    assert file_mode(base) == shown_mode(0o750, base)


def test_init_path_missing_from_globals_builtins_used(base, config_dir, monkeypatch):
    spy = Spy()
    monkeypatch.delattr(sr, "Path")
    monkeypatch.setattr(builtins, "Path", spy.path_class(), raising=False)
    r = SR(base)
    assert spy.calls[0] == ("Path", (base,), {})
    assert r._path == base / "systems.json"


def test_init_stat_missing_base_dir_none_not_needed(config_dir, monkeypatch):
    monkeypatch.delattr(sr, "stat")
    assert SR()._path == config_dir / "systems.json"


# --- failures -------------------------------------------------------------------------


def no_truth():
    return BadBool(ZeroDivisionError("no truth value"))


def _raises_oserror(*args, **kwargs):
    raise PermissionError(1, "Operation not permitted")


def _expected(operation):
    """(type, message) of the exception that the interpreter gives for operation."""
    try:
        operation()
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("operation did not fail")


def no_config_dir(t, mp):
    mp.delattr(quelmo.config, "CONFIG_DIR")


def config_not_importable(t, mp):
    mp.setitem(sys.modules, "quelmo.config", None)


def no_path(t, mp):
    mp.delattr(sr, "Path")


def no_stat(t, mp):
    mp.delattr(sr, "stat")


def chmod_fails(t, mp):
    mp.setattr(pathlib.Path, "chmod", _raises_oserror)


def file_in_the_way(t, mp):
    (t / "file").write_text("")


def given(*records):
    return lambda t: (t / "given", *records)


# (prepare(tmp_path, monkeypatch), arguments from tmp_path, expected, line).
# expected is (type, message), or an operation failing as the interpreter fails
# in the same step, where CPython's own message differs between versions.
FAILURES = {
    "config-without-CONFIG_DIR": (
        no_config_dir, given(), (ImportError, "cannot import name CONFIG_DIR"), STEP.init_config_dir),
    "config-not-importable": (
        config_not_importable, given(),
        (ModuleNotFoundError, "import of quelmo.config halted; None in sys.modules"), STEP.init_config_dir),
    "bool-raises": (None, lambda t: (no_truth(),), (ZeroDivisionError, "no truth value"), STEP.init_base),
    "Path-rejects-int": (None, lambda t: (5,), lambda t: pathlib.Path(5), STEP.init_base),
    # Path is looked up before base_dir is tested.
    "Path-missing": (no_path, lambda t: (no_truth(),), (NameError, "name 'Path' is not defined"), STEP.init_base),
    "mkdir-file-in-the-way": (
        file_in_the_way, lambda t: (t / "file" / "sub",),
        lambda t: (t / "file" / "sub").mkdir(parents=True, exist_ok=True), STEP.init_mkdir),
    "mkdir-on-a-file": (
        file_in_the_way, lambda t: (t / "file",),
        lambda t: (t / "file").mkdir(parents=True, exist_ok=True), STEP.init_mkdir),
    "chmod-fails": (chmod_fails, given(), (PermissionError, "[Errno 1] Operation not permitted"), STEP.init_chmod),
    "stat-missing": (no_stat, given(), (NameError, "name 'stat' is not defined"), STEP.init_chmod),
    "record-without-alias": (None, given([{"alias": "a"}, {"name": "b"}]), (KeyError, "'alias'"), STEP.init_builtin),
    "record-None": (None, given([None]), lambda t: getitem(None, "alias"), STEP.init_builtin),
    "record-int": (None, given([5]), lambda t: getitem(5, "alias"), STEP.init_builtin),
    "record-str": (None, given(["a"]), lambda t: getitem("a", "alias"), STEP.init_builtin),
    "record-list": (None, given([[]]), lambda t: getitem([], "alias"), STEP.init_builtin),
    "record-no-getitem": (None, given([types.SimpleNamespace()]),
                          lambda t: getitem(types.SimpleNamespace(), "alias"), STEP.init_builtin),
    "alias-list": (None, given([{"alias": []}]), lambda t: {}.__setitem__([], 1), STEP.init_builtin),
    "alias-dict": (None, given([{"alias": {}}]), lambda t: {}.__setitem__({}, 1), STEP.init_builtin),
}


@pytest.mark.parametrize("prepare, make_args, expected, line", FAILURES.values(), ids=FAILURES)
def test_init_failing_step_raises_with_line(tmp_path, config_dir, monkeypatch,
                                            prepare, make_args, expected, line):
    if prepare:
        prepare(tmp_path, monkeypatch)
    if callable(expected):
        operation = expected
        expected = _expected(lambda: operation(tmp_path))
    with pytest.raises(Exception) as excinfo:
        SR(*make_args(tmp_path))
    assert (type(excinfo.value), str(excinfo.value)) == expected
    assert entries(excinfo) == [entry("__init__", line)]
    # Nothing is undone: from step 4 on the directory exists.
    assert (tmp_path / "given").is_dir() == (line >= STEP.init_chmod)


def test_init_path_not_settable_raises_at_path_step(base, config_dir):
    class ReadOnlyPath(SR):
        _path = property(lambda self: None)

    with pytest.raises(AttributeError) as excinfo:
        ReadOnlyPath(base)
    # The interpreter's own text for the same assignment (it differs by version).
    assert str(excinfo.value) == message_of(lambda: setattr(ReadOnlyPath.__new__(ReadOnlyPath),
                                                            "_path", None))
    assert entries(excinfo) == [entry("__init__", STEP.init_path)]


def test_init_record_without_alias_keyerror_key(base, config_dir):
    with pytest.raises(KeyError) as excinfo:
        SR(base, [{}])
    assert excinfo.value.args == ("alias",)


def test_init_builtin_index_fails_new_instance_has_path_only(base, config_dir):
    r = SR.__new__(SR)
    with pytest.raises(KeyError):
        r.__init__(base, [{}])
    assert vars(r) == {"_path": base / "systems.json"}
    assert file_mode(base) == shown_mode(0o700, base)


def test_init_builtin_index_fails_existing_instance_keeps_old_index(tmp_path, config_dir):
    record = {"alias": "a"}
    r = SR(tmp_path / "first", [record])
    with pytest.raises(KeyError):
        r.__init__(tmp_path / "second", [{}])
    assert vars(r) == {"_path": tmp_path / "second" / "systems.json", "_builtin": {"a": record}}


def test_init_config_missing_fails_before_base_dir_used(tmp_path, config_dir, monkeypatch):
    monkeypatch.delattr(quelmo.config, "CONFIG_DIR")
    with pytest.raises(ImportError) as excinfo:
        SR(no_truth())
    assert str(excinfo.value) == "cannot import name CONFIG_DIR"
    assert entries(excinfo) == [entry("__init__", STEP.init_config_dir)]


SHARED_DIRECTORY = ("refusing to make a directory that others share owner-only (it is sticky, or"
                    " writable by group or others and owned by another user); nothing was changed")

# A directory others share, as a mode and whether it belongs to another user.
SHARED = {
    "sticky-like-tmp": (0o1777, True),
    "sticky-of-the-caller": (0o1777, False),  # /tmp as root sees it
    "world-writable-of-another": (0o777, True),
    "group-writable-of-another": (0o770, True),
}


@pytest.mark.posix_only("sticky bits, modes and owners")
@pytest.mark.parametrize("case", SHARED)
def test_init_refuses_to_restrict_a_shared_directory_and_changes_nothing(tmp_path, config_dir, case):
    # base_dir="/tmp" as root: made 0700, /tmp would lose its sticky bit and
    # every other user with it.
    mode, foreign = SHARED[case]
    if foreign and os.geteuid() != 0:
        pytest.skip("needs root to give a directory to another user")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(mode)
    if foreign:
        os.chown(shared, 65534, 65534)
    before = os.stat(shared)
    with pytest.raises(PermissionError) as excinfo:
        SR(str(shared))
    assert (excinfo.value.errno, excinfo.value.strerror, excinfo.value.filename) == (
        errno.EPERM, SHARED_DIRECTORY, str(shared))
    assert entries(excinfo) == [entry("__init__", STEP.init_chmod)]
    after = os.stat(shared)
    assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid, before.st_gid)
    assert os.listdir(shared) == []


def test_init_mkdir_failure_leaves_config_dir_alone(tmp_path, config_dir):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        SR(os.path.join(tmp_path, "file", "sub"))
    assert not config_dir.exists()
