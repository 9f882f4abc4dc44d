"""add_local and remove: the alias filter, the five-key record, the built-in
guard, saving on every call, and the failure lines."""

import os
import sys

import pytest

from support import (Boom, DEFAULT_ENDPOINT, EqRaises, NeBadBool, NeRaises, Resizing, STEP, alias_error,
                     child_result, entries, entry, file_mode, message_of, read_store, shown_mode, snapshot,
                     write_store)
from quelmo.auth.exceptions import SystemNotFoundError

TOKEN = DEFAULT_ENDPOINT


def stored(alias, source, **extra):
    return {"alias": alias, "system_key": "k-" + str(alias), "url": "u-" + str(alias),
            "token_endpoint": TOKEN, "source": source, **extra}


def local_record(alias, token_endpoint=TOKEN):
    return {"alias": alias, "system_key": "k-" + alias, "url": "u-" + alias,
            "token_endpoint": token_endpoint, "source": "local"}


def tags(path):
    return [(s["alias"], s["source"]) for s in read_store(path)]


@pytest.fixture
def reg(SystemRegistry, base, config_dir):
    """A registry whose builtin index holds the alias O."""
    return SystemRegistry(base, [{"alias": "O", "url": "u-builtin", "source": "builtin"}])


OPS = {
    "add_local": lambda r, alias: r.add_local(alias, "k-" + alias, "u-" + alias),
    "remove": lambda r, alias: r.remove(alias),
}


# -- the two tables ------------------------------------------------------------

ADD_ROWS = [
    ("D", [("A", "local"), ("B", "ops_sync"), ("C", "local"), ("D", "local")]),
    ("A", [("B", "ops_sync"), ("C", "local"), ("D", "local"), ("A", "local")]),
    ("B", [("C", "local"), ("D", "local"), ("A", "local"), ("B", "local")]),
    ("B", None),  # again with the same arguments: same content, written again
    ("O", [("C", "local"), ("D", "local"), ("A", "local"), ("B", "local"), ("O", "local")]),
]


def test_add_local_table_rows_in_sequence(reg, store_path):
    write_store(store_path, [stored("A", "local"), stored("B", "ops_sync"), stored("C", "local")])
    for alias, expected in ADD_ROWS:
        before = store_path.read_bytes()
        os.chmod(store_path, 0o644)
        assert reg.add_local(alias, "k-" + alias, "u-" + alias) is None
        if expected is None:
            assert store_path.read_bytes() == before
        else:
            assert tags(store_path) == expected
        assert read_store(store_path)[-1] == local_record(alias)
        assert file_mode(store_path) == shown_mode(0o600, store_path)


REMOVE_ROWS = [
    ("O", "内置系统 'O' 不可删除",
     [("A", "local"), ("B", "ops_sync"), ("C", "local"), ("O", "local")]),
    ("B", None, [("A", "local"), ("C", "local"), ("O", "local")]),
    ("Z", None, [("A", "local"), ("C", "local"), ("O", "local")]),
    ("A", None, [("C", "local"), ("O", "local")]),
]


def test_remove_table_rows_in_sequence(reg, store_path):
    write_store(store_path, [stored("A", "local"), stored("B", "ops_sync"),
                             stored("C", "local"), stored("O", "local")])
    for alias, message, expected in REMOVE_ROWS:
        os.chmod(store_path, 0o644)
        before = store_path.read_bytes()
        if message is None:
            assert reg.remove(alias) is None
            assert file_mode(store_path) == shown_mode(0o600, store_path)
        else:
            with pytest.raises(SystemNotFoundError) as excinfo:
                reg.remove(alias)
            assert type(excinfo.value) is SystemNotFoundError
            assert str(excinfo.value) == message
            assert entries(excinfo) == [entry("remove", STEP.remove_builtin_refused)]
            assert snapshot(store_path) == (before, shown_mode(0o644, store_path))
        assert tags(store_path) == expected
        if alias == "Z":
            assert store_path.read_bytes() == before


# -- records and aliases -------------------------------------------------------

@pytest.mark.utf8_text
def test_add_local_new_file_holds_one_record_with_keys_in_order(reg, store_path):
    reg.add_local("运营", "key", "https://x")
    (record,) = read_store(store_path)
    assert list(record.items()) == [
        ("alias", "运营"), ("system_key", "key"), ("url", "https://x"),
        ("token_endpoint", TOKEN), ("source", "local")]
    assert file_mode(store_path) == shown_mode(0o600, store_path)


def test_add_local_stores_argument_objects_unchanged(reg):
    alias, key, url, endpoint = (" A ".lower(), "".join(["k", "ey"]), "".join(["x", "y"]),
                                 "".join(["/t", "/"]))
    saved = []
    reg._save = saved.append
    reg.add_local(alias, system_key=key, url=url, token_endpoint=endpoint)
    ((record,),) = saved
    assert type(record) is dict
    assert list(record) == ["alias", "system_key", "url", "token_endpoint", "source"]
    assert record["alias"] is alias and record["system_key"] is key
    assert record["url"] is url and record["token_endpoint"] is endpoint
    assert record["source"] == "local"


def test_remove_missing_file_creates_empty_array(reg, store_path):
    assert reg.remove("Z") is None
    assert store_path.read_text() == "[]"
    assert file_mode(store_path) == shown_mode(0o600, store_path)


@pytest.mark.parametrize("op, expected", [
    ("add_local", [("B", "local"), ("A", "local")]),
    ("remove", [("B", "local")]),
])
def test_add_local_remove_drop_every_record_of_alias(reg, store_path, op, expected):
    write_store(store_path, [stored("A", "local"), stored("B", "local"), stored("A", "ops_sync")])
    OPS[op](reg, "A")
    assert tags(store_path) == expected


@pytest.mark.parametrize("op", OPS)
def test_add_local_remove_keep_records_with_non_str_alias(reg, store_path, op):
    others = [stored(1, "local"), stored(None, "local"), stored([1], "ops_sync"), stored("1 ", "local")]
    write_store(store_path, others)
    OPS[op](reg, "1")
    assert read_store(store_path)[:4] == others
    assert len(read_store(store_path)) == (5 if op == "add_local" else 4)


def test_add_local_remove_accept_empty_alias(reg, store_path):
    write_store(store_path, [stored("A", "local")])
    reg.add_local("", "k", "u")
    assert tags(store_path) == [("A", "local"), ("", "local")]
    reg.remove("")
    assert tags(store_path) == [("A", "local")]


@pytest.mark.parametrize("op", OPS)
def test_add_local_remove_pass_loaded_records_themselves_to_save(SystemRegistry, base, config_dir, op):
    kept = [{"alias": "x"}, {"alias": "y", "any": [1]}]
    calls = []

    class Memory(SystemRegistry):
        def _load(self):
            calls.append("load")
            return tuple(kept + [{"alias": "A"}])

        def _save(self, systems):
            calls.append(systems)

    OPS[op](Memory(base), "A")
    load, saved = calls
    assert load == "load" and type(saved) is list
    assert saved[0] is kept[0] and saved[1] is kept[1]
    assert saved[2:] == ([local_record("A")] if op == "add_local" else [])
    assert not (base / "systems.json").exists()


def test_add_local_uses_instance_overrides(reg, store_path):
    record = {"alias": "kept"}
    saved = []
    reg._load = lambda: iter([record])
    reg._save = saved.append
    reg.add_local("n", "k", "u", "/e")
    ((first, second),) = saved
    assert first is record
    assert second == {"alias": "n", "system_key": "k", "url": "u",
                      "token_endpoint": "/e", "source": "local"}
    assert not store_path.exists()


# -- built-in guard --------------------------------------------------------------

def test_remove_builtin_alias_touches_no_file(SystemRegistry, base, config_dir, store_path):
    class Untouchable(SystemRegistry):
        def _load(self):
            raise AssertionError("_load called")

        def _save(self, systems):
            raise AssertionError("_save called")

    registry = Untouchable(base, [{"alias": "运营"}])
    with pytest.raises(SystemNotFoundError) as excinfo:
        registry.remove("运营")
    assert str(excinfo.value) == "内置系统 '运营' 不可删除"
    assert entries(excinfo) == [entry("remove", STEP.remove_builtin_refused)]


def test_remove_builtin_alias_stored_as_override_is_refused(reg, store_path):
    reg.add_local("O", "k", "u")
    os.chmod(store_path, 0o644)
    before = snapshot(store_path)
    with pytest.raises(SystemNotFoundError):
        reg.remove("O")
    assert snapshot(store_path) == before
    reg.add_local("O", "k2", "u2")
    assert read_store(store_path)[0]["system_key"] == "k2"


# -- failure rows ----------------------------------------------------------------

class RaisingItem:
    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error


def _content(value):
    def setup(registry, store_path, mod, monkeypatch):
        write_store(store_path, value)
    return setup


def _stat_missing(registry, store_path, mod, monkeypatch):
    monkeypatch.delattr(mod, "stat")


def _save_raises(registry, store_path, mod, monkeypatch):
    def save(systems):
        raise Boom("save")
    registry._save = save


def _builtin_none(registry, store_path, mod, monkeypatch):
    registry._builtin = None


# remove loads and saves in one statement, at one line.
LOAD_LINE = {"add_local": STEP.add_local_load, "remove": STEP.remove_save}
SAVE_LINE = {"add_local": STEP.add_local_save, "remove": STEP.remove_save}

FAILURES = [
    ("object-file", "any", _content({}), TypeError, "Expected list, got dict", "load", [entry("_load", STEP.load_read)]),
    ("null-file", "any", _content(None), TypeError, "'NoneType' object is not iterable", "load", []),
    ("no-alias", "any", _content([{"alias": "A"}, {"url": "u"}]), KeyError, "'alias'", "load", []),
    ("number", "any", _content([5]), TypeError, alias_error(5), "load", []),
    ("string", "any", _content(["s"]), TypeError, alias_error("s"), "load", []),
    ("null-item", "any", _content([None]), TypeError, alias_error(None), "load", []),
    ("stat-missing", "any", _stat_missing, NameError, "name 'stat' is not defined", "save", [entry("_save", STEP.save_mode)]),
    ("save-raises", "any", _save_raises, Boom, "save", "save", []),
    ("builtin-none", "remove", _builtin_none, TypeError, message_of(lambda: "A" in None),
     STEP.remove_builtin_check, []),
]


FAILURE_CASES = [
    pytest.param(op, *row[2:], id=f"{op}-{row[0]}")
    for row in FAILURES for op in OPS if row[1] in ("any", op)
]


def leftovers(directory):
    return set(os.listdir(directory)) - {"systems.json", "systems.json.lock"}


@pytest.mark.parametrize("op, setup, exc_type, message, where, inner", FAILURE_CASES)
def test_add_local_remove_failure_raises_with_line_and_keeps_file(
        reg, store_path, mod, monkeypatch, op, setup, exc_type, message, where, inner):
    write_store(store_path, [stored("A", "local")])
    setup(reg, store_path, mod, monkeypatch)
    os.chmod(store_path, 0o644)
    before = snapshot(store_path)
    with pytest.raises(exc_type) as excinfo:
        OPS[op](reg, "A")
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message
    line = {"load": LOAD_LINE[op], "save": SAVE_LINE[op]}.get(where, where)
    assert entries(excinfo) == [entry(op, line)] + inner
    monkeypatch.undo()
    assert snapshot(store_path) == before
    assert leftovers(store_path.parent) == set()


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("make", [
    lambda e: RaisingItem(e),
    lambda e: {"alias": EqRaises(e)},
    lambda e: {"alias": NeRaises(e)},
    lambda e: {"alias": NeBadBool(e)},
], ids=["getitem", "eq", "ne", "bool"])
def test_add_local_remove_record_dunder_failure_propagates(SystemRegistry, base, config_dir, op, make):
    error = Boom("record")
    saved = []

    class Memory(SystemRegistry):
        def _load(self):
            return [{"alias": "x"}, make(error)]

        def _save(self, systems):
            saved.append(systems)

    with pytest.raises(Boom) as excinfo:
        OPS[op](Memory(base, [{"alias": "O"}]), "A")
    assert excinfo.value is error
    assert entries(excinfo) == [entry(op, LOAD_LINE[op])]
    assert saved == []


@pytest.mark.parametrize("change, expected", [
    (lambda loaded: loaded.pop(), ["x", "b"]),
    (lambda loaded: loaded.append({"alias": "late"}), ["x", "b", "c", "late"]),
], ids=["shrinks", "grows"])
@pytest.mark.parametrize("op", OPS)
def test_add_local_remove_walk_rereads_loaded_list_length(SystemRegistry, base, config_dir, op,
                                                          change, expected):
    saved = []

    class Memory(SystemRegistry):
        def _load(self):
            loaded = []
            loaded.extend([Resizing(lambda: change(loaded), alias="x"), {"alias": "b"}, {"alias": "c"}])
            return loaded

        def _save(self, systems):
            saved.append(systems)

    OPS[op](Memory(base), "A")
    assert [s["alias"] for s in saved[0]] == expected + (["A"] if op == "add_local" else [])


@pytest.mark.parametrize("index, guarded", [
    (["X"], True),
    ({"X": None}, True),
    ({"other": "X"}, False),
    ("aXb", True),
], ids=["list", "dict-key", "dict-value", "str"])
def test_remove_builtin_guard_uses_membership_of_index(reg, store_path, index, guarded):
    write_store(store_path, [stored("X", "local")])
    reg._builtin = index
    if guarded:
        with pytest.raises(SystemNotFoundError) as excinfo:
            reg.remove("X")
        assert str(excinfo.value) == "内置系统 'X' 不可删除"
        assert tags(store_path) == [("X", "local")]
    else:
        reg.remove("X")
        assert tags(store_path) == []


def test_remove_builtin_guard_failure_propagates_at_guard_step(reg, store_path):
    error = Boom("contains")

    class Index:
        def __contains__(self, alias):
            raise error

    reg._builtin = Index()
    with pytest.raises(Boom) as excinfo:
        reg.remove("X")
    assert excinfo.value is error
    assert entries(excinfo) == [entry("remove", STEP.remove_builtin_check)]
    assert not store_path.exists()


@pytest.mark.parametrize("index", [None, "missing"])
def test_add_local_ignores_builtin_index(reg, store_path, index):
    if index == "missing":
        del reg._builtin
    else:
        reg._builtin = index
    reg.add_local("O", "k-O", "u-O")
    assert read_store(store_path) == [local_record("O")]


# Every allocation add_local makes is failed once, one per call (CPython's
# _testcapi.set_nomemory), in a child process.  Each MemoryError must carry
# one of add_local's step lines, and the failing append of the record (to a
# list of four kept records, which must grow) its own.  _save is kept in
# memory: CPython 3.13.0's json encoder itself crashes when an allocation
# fails, which is not what this test is about.
NO_MEMORY_SWEEP = """
import json, os, sys, tempfile, traceback
import _testcapi
from quelmo.auth.core.system_registry import SystemRegistry

class Memory(SystemRegistry):
    def _save(self, systems):
        pass

base = tempfile.mkdtemp()
with open(os.path.join(base, "systems.json"), "w") as f:
    json.dump([{"alias": "b"}, {"alias": "c"}, {"alias": "d"}, {"alias": "e"}], f)
registry = Memory(base)
lines = set()
for start in range(1000):
    _testcapi.set_nomemory(start, start + 1)
    try:
        registry.add_local("a", "k", "u")
    except MemoryError as exc:
        lines.update(f.lineno for f in traceback.extract_tb(exc.__traceback__)
                     if f.name.endswith(".SystemRegistry.add_local"))
    except Exception:
        pass  # a failure inside the interpreter's own code may show as another error
    finally:
        _testcapi.remove_mem_hooks()
print(sorted(lines))
"""


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug interpreter aborts in its own os.stat, which carries on "
                           "after an allocation failure (fill_time in posixmodule.c)")
def test_add_local_out_of_memory_at_each_allocation_carries_step_lines(tmp_path):
    pytest.importorskip("_testcapi")
    lines = set(child_result(NO_MEMORY_SWEEP, cwd=tmp_path))
    assert STEP.add_local_append in lines
    assert lines <= {STEP.add_local_load, STEP.add_local_append, STEP.add_local_record,
                     STEP.add_local_save}
