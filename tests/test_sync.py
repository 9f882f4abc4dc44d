"""sync_from_ops: what stays, what is replaced, the tie-breaks, the tagged
copies, a local system never dropped, and the failure lines."""

import copy
import os

import pytest

from support import (STEP, Boom, Lookup, NeBadBool, NeRaises, RecordDict, Resizing, alias_error, entries, entry,
                     file_mode, message_of, read_store, shown_mode, snapshot, write_store)


def rec(alias, source=None, fields="", **extra):
    """A record; `source` None leaves the key out; `fields` stands for the other values."""
    record = {"alias": alias}
    if source is not None:
        record["source"] = source
    record.update(url="url-" + fields, token_endpoint="/t-" + fields, system_key="key-" + fields)
    record.update(extra)
    return record


def items(records):
    return [list(r.items()) for r in records]


def tagged(record):
    return {**record, "source": "ops_sync"}


@pytest.fixture
def memory(SystemRegistry, base, config_dir):
    """A registry class keeping its stored list in memory and logging calls."""
    def make(stored):
        log = []

        class Memory(SystemRegistry):
            def _load(self):
                log.append(("load",))
                return stored

            def _save(self, systems):
                log.append(("save", systems))

        return Memory(base), log
    return make


# -- worked example --------------------------------------------------------------

def test_sync_from_ops_worked_example(registry, store_path):
    write_store(store_path, [rec("dev", "local", "D1"), rec("prod", "ops_sync", "P1"),
                             rec("qa", "ops_sync", "Q1"), rec("lab", None, "L1")])
    ops = [rec("prod", None, "P2"), rec("dev", None, "D2"), rec("stage", "local", "S1"),
           rec("stage", None, "S2")]
    before = copy.deepcopy(ops)
    elements = list(ops)
    os.chmod(store_path, 0o644)
    assert registry.sync_from_ops(ops) is None
    assert items(read_store(store_path)) == items([
        rec("dev", "local", "D1"),
        rec("lab", None, "L1"),
        tagged(rec("prod", None, "P2")),
        rec("stage", "ops_sync", "S1"),
    ])
    assert file_mode(store_path) == shown_mode(0o600, store_path)
    assert ops == before and all(a is b for a, b in zip(ops, elements))
    assert items(ops) == items(before)


@pytest.mark.parametrize("stored, ops, expected", [
    ([rec("x", "local", "L")], [rec("x", None, "N")], [rec("x", "local", "L")]),
    ([rec("x", None, "L")], [rec("x", "ops_sync", "N")], [rec("x", None, "L")]),
    ([], [rec("y", None, "1"), rec("z", None, "2"), rec("y", None, "3")],
     [tagged(rec("y", None, "1")), tagged(rec("z", None, "2"))]),
], ids=["kept-beats-incoming", "untagged-beats-incoming", "first-incoming-wins"])
def test_sync_from_ops_tie_breaks(registry, store_path, stored, ops, expected):
    write_store(store_path, stored)
    registry.sync_from_ops(ops)
    assert items(read_store(store_path)) == items(expected)


@pytest.mark.parametrize("stored, ops, expected", [
    ([rec("A", "local", "a1"), rec("B", "local"), rec("A", "ops_sync", "a2")], [],
     [rec("A", "local", "a1"), rec("B", "local")]),
    ([rec("A", "ops_sync", "a1"), rec("B", "local"), rec("A", "local", "a3")], [],
     [rec("A", "local", "a3"), rec("B", "local")]),
    ([rec("A", "local", "a1"), rec("A", "local", "a2"), rec("A", "ops_sync", "a3")], [],
     [rec("A", "local", "a2")]),
    ([rec("B", "local"), rec("A", "ops_sync", "a1"), rec("C", "local"), rec("A", None, "a2"),
      rec("A", "ops_sync", "a3")], [],
     [rec("B", "local"), rec("A", None, "a2"), rec("C", "local")]),
    ([rec("A", "local", "a1"), rec("A", "ops_sync", "a2")], [rec("A", None, "a9")],
     [rec("A", "local", "a1")]),
    ([rec("A", "ops_sync", "a1"), rec("A", "ops_sync", "a2")], [], []),
], ids=["local-then-synced", "synced-then-local", "last-local-kept", "first-position",
        "kept-beats-incoming", "only-synced"])
def test_sync_from_ops_keeps_last_unsynced_record_of_alias(registry, store_path, stored, ops, expected):
    write_store(store_path, stored)
    registry.sync_from_ops(ops)
    assert items(read_store(store_path)) == items(expected)


class EqualSecondTime(str):
    """An alias that says it differs from its equal the first time it is asked."""

    asked = 0

    def __eq__(self, other):
        type(self).asked += 1
        return type(self).asked > 1 and str.__eq__(self, other)

    __hash__ = str.__hash__


class _AliasShiftsOnce:
    """Its "alias" answers `self.first` once, then what the object holds."""

    def __getitem__(self, key):
        if key == "alias" and self.first is not None:
            first, self.first = self.first, None
            return first
        return super().__getitem__(key)


class AliasShifts(_AliasShiftsOnce, RecordDict):
    """A record whose "alias" answers `first` once, then what it holds."""

    def __init__(self, first, **fields):
        super().__init__(**fields)
        self.first = first


class LookupShifts(_AliasShiftsOnce, Lookup):
    """A mapping, not a dict, whose "alias" answers `first` once, then what it holds."""

    def __init__(self, first, data):
        super().__init__(data)
        self.first = first


def _shifting_ops():
    # dict() copies a dict subclass without asking its __getitem__.
    return [AliasShifts("other", alias="dev", url="synced")], [rec("dev", "local", "D")]


def _shifting_mapping_ops():
    return [LookupShifts("fresh", {"alias": "dev", "url": "synced"})], [rec("dev", "local", "D")]


def _shifting_to_new_alias_ops():
    return [LookupShifts("fresh", {"alias": "other", "url": "synced"})], [
        rec("dev", "local", "D"), {"alias": "other", "url": "synced", "source": "ops_sync"}]


def _flaky_eq_ops():
    EqualSecondTime.asked = 0
    return [{"alias": EqualSecondTime("dev"), "url": "synced"}], [rec("dev", "local", "D")]


@pytest.mark.parametrize("make", [_shifting_ops, _shifting_mapping_ops, _shifting_to_new_alias_ops, _flaky_eq_ops],
                         ids=["alias-shifts", "mapping-alias-shifts", "shifts-to-new-alias", "eq-flips"])
def test_sync_from_ops_never_drops_local_for_alias_that_answers_twice(memory, make):
    # A copy is filed under the alias it holds, and filing it never replaces
    # a kept record: no synchronised copy ends up beside a local record of
    # its alias.
    local = rec("dev", "local", "D")
    registry, log = memory([local])
    ops, expected = make()
    registry.sync_from_ops(ops)
    saved = log[1][1]
    assert saved[0] is local and local == rec("dev", "local", "D")
    assert items(saved) == items(expected)


def test_sync_from_ops_shifting_alias_never_shadows_local_in_get(registry, store_path):
    # Stored through the real store: get() of the local alias answers with
    # the local record, which is the only one of its alias in the file.
    registry.add_local("mylocal", "k-local", "https://local")
    registry.sync_from_ops([LookupShifts("fresh", {"alias": "mylocal", "url": "https://synced"})])
    assert [r["alias"] for r in read_store(store_path)] == ["mylocal"]
    assert registry.get("mylocal")["source"] == "local"


class HashOfItsOwn(str):
    """An alias equal to its str whose hash differs from the str's."""

    def __hash__(self):
        return 0


class NeverEqual(str):
    """An alias that says it differs from everything, itself included."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize("alias_type", [HashOfItsOwn, NeverEqual])
def test_sync_from_ops_alias_with_own_hash_or_eq_does_not_shadow_local(memory, alias_type):
    # The alias is the text it holds: its own __hash__ or __eq__ must not
    # let a synchronised record in beside the local one of that alias,
    # which get() would then answer with.
    local = rec("dev", "local", "D")
    registry, log = memory([local])
    registry.sync_from_ops([{"alias": alias_type("dev"), "url": "synced"}])
    saved = log[1][1]
    assert saved == [local] and saved[0] is local


class LoggedLookup(Lookup):
    def __init__(self, data, log):
        super().__init__(data)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("stored, expected", [
    ([], ["alias", "alias", "url"]),
    ([rec("m", "local")], ["alias"]),
], ids=["accepted", "skipped"])
def test_sync_from_ops_reads_incoming_alias_once(memory, stored, expected):
    # One "alias" lookup of its own; the rest is the dict conversion reading
    # the accepted record's keys.
    reads = []
    registry, log = memory(stored)
    registry.sync_from_ops([LoggedLookup({"alias": "m", "url": "u"}, reads)])
    assert reads == expected


# -- what stays and what goes ---------------------------------------------------------

@pytest.mark.parametrize("source", [None, "local", "OPS_SYNC", "ops_sync ", "ops-sync", 5, ["ops_sync"]])
def test_sync_from_ops_keeps_record_not_tagged_ops_sync(registry, store_path, source):
    record = {"alias": "k", "source": source} if source is not None else {"alias": "k"}
    write_store(store_path, [record, rec("gone", "ops_sync")])
    registry.sync_from_ops([])
    assert items(read_store(store_path)) == items([record])


def test_sync_from_ops_keeps_null_source_record(registry, store_path):
    write_store(store_path, [{"alias": "n", "source": None, "x": 1}])
    registry.sync_from_ops([{"alias": "n"}])
    assert read_store(store_path) == [{"alias": "n", "source": None, "x": 1}]


def test_sync_from_ops_empty_list_drops_synced_and_rewrites(registry, store_path):
    write_store(store_path, [rec("a", "ops_sync"), rec("b", "local"), rec("c", "ops_sync"),
                             rec("d", None)])
    os.chmod(store_path, 0o644)
    registry.sync_from_ops([])
    assert items(read_store(store_path)) == items([rec("b", "local"), rec("d", None)])
    assert file_mode(store_path) == shown_mode(0o600, store_path)


def test_sync_from_ops_no_file_creates_tagged_copies(registry, store_path):
    registry.sync_from_ops([{"alias": "p", "extra": [1]}, {"alias": "q"}, {"alias": "p"}])
    assert items(read_store(store_path)) == [
        [("alias", "p"), ("extra", [1]), ("source", "ops_sync")],
        [("alias", "q"), ("source", "ops_sync")],
    ]
    assert file_mode(store_path) == shown_mode(0o600, store_path)


def test_sync_from_ops_resync_replaces_whole_record_behind_kept(registry, store_path):
    write_store(store_path, [rec("s", "ops_sync", "old", note="old"), rec("l", "local")])
    registry.sync_from_ops([{"alias": "s", "url": "new"}])
    registry.sync_from_ops([{"alias": "s", "url": "new"}])
    assert items(read_store(store_path)) == [
        list(rec("l", "local").items()),
        [("alias", "s"), ("url", "new"), ("source", "ops_sync")],
    ]


def test_sync_from_ops_builtin_alias_stored_and_shadows_builtin(SystemRegistry, base, config_dir, store_path):
    builtin = {"alias": "b", "url": "builtin"}
    registry = SystemRegistry(base, [builtin, {"alias": "c"}])
    registry.sync_from_ops([{"alias": "b", "url": "synced"}])
    assert registry.list_all() == [{"alias": "b", "url": "synced", "source": "ops_sync"}, {"alias": "c"}]


# -- objects handed to _save -----------------------------------------------------------

def test_sync_from_ops_loads_once_then_saves_kept_objects_and_copies(memory):
    local = rec("l", "local")
    nested = {"deep": [1]}
    incoming = {"alias": "n", "source": "x", "nested": nested}
    registry, log = memory([rec("s", "ops_sync"), local])
    ops = [incoming]
    registry.sync_from_ops(ops)
    (load,), (save, saved) = log
    assert type(saved) is list and len(saved) == 2
    assert saved[0] is local
    assert type(saved[1]) is dict and saved[1] is not incoming
    assert list(saved[1].items()) == [("alias", "n"), ("source", "ops_sync"), ("nested", nested)]
    assert saved[1]["nested"] is nested
    assert incoming == {"alias": "n", "source": "x", "nested": {"deep": [1]}}
    assert ops == [incoming] and ops[0] is incoming


@pytest.mark.parametrize("element, expected", [
    (RecordDict(alias="m", url="u"), [("alias", "m"), ("url", "u"), ("source", "ops_sync")]),
    (RecordDict(source="x", alias="m"), [("source", "ops_sync"), ("alias", "m")]),
    (Lookup({"url": "u", "alias": "m"}), [("url", "u"), ("alias", "m"), ("source", "ops_sync")]),
], ids=["dict-subclass", "dict-subclass-with-source", "mapping"])
def test_sync_from_ops_stores_non_dict_mapping_as_exact_dict(memory, registry, store_path, element, expected):
    before = list(element.items())
    mem, log = memory([])
    mem.sync_from_ops([element])
    (_, saved) = log[1]
    assert type(saved[0]) is dict and list(saved[0].items()) == expected
    assert list(element.items()) == before
    registry.sync_from_ops([element])
    assert items(read_store(store_path)) == [expected]


def test_sync_from_ops_accepts_any_iterable_from_load(memory):
    a, b = rec("a", "local"), rec("b", None)
    registry, log = memory(iter([a, rec("x", "ops_sync"), b]))
    registry.sync_from_ops([])
    assert log[1][1] == [a, b] and log[1][1][0] is a and log[1][1][1] is b


# -- failure rows ------------------------------------------------------------------------

class Item:
    """A stored or incoming element with chosen behaviour."""

    def __init__(self, alias, get=None, alias_calls=None):
        self.alias, self._get, self.alias_calls = alias, get, alias_calls

    def __getitem__(self, key):
        if self.alias_calls is not None:
            self.alias_calls.append(key)
            if len(self.alias_calls) > 1:
                raise Boom("second lookup")
        return self.alias

    def get(self, key):
        return self._get(key)


class NoGet:
    def __getitem__(self, key):
        return "a"


class AliasOnly(NoGet):
    """Answers ["alias"] but is neither a mapping nor iterable."""

    __iter__ = None


def _raise(error):
    raise error


class KeysRaise(Lookup):
    def keys(self):
        raise Boom("keys")


def _file(content):
    return ("file", content)


def _loaded(*records):
    return ("load", list(records))


FAILURES = [
    ("object-file", _file({}), [], TypeError, "Expected list, got dict", STEP.sync_load, [entry("_load", STEP.load_read)]),
    ("null-file", _file(None), [], TypeError, "'NoneType' object is not iterable", STEP.sync_load, []),
    ("stored-no-alias", _file([{"alias": "a"}, {"url": "u"}]), [], KeyError, "'alias'", STEP.sync_load, []),
    ("stored-number", _file([5]), [], TypeError, alias_error(5), STEP.sync_load, []),
    ("stored-string", _file(["s"]), [], TypeError, alias_error("s"), STEP.sync_load, []),
    ("stored-array", _file([[1]]), [], TypeError, alias_error([1]), STEP.sync_load, []),
    ("stored-null", _file([None]), [], TypeError, alias_error(None), STEP.sync_load, []),
    ("stored-array-alias", _file([{"alias": [1]}]), [], TypeError,
     message_of(lambda: {}.__setitem__([1], 0)), STEP.sync_load, []),
    ("walk-before-get", _loaded(Item("a", get=lambda k: _raise(Boom("get"))), 5), [], TypeError,
     alias_error(5), STEP.sync_load, []),
    ("no-get", _loaded(NoGet()), [], AttributeError,
     message_of(lambda: NoGet().get), STEP.sync_keep, []),
    ("get-raises", _loaded(Item("a", get=lambda k: _raise(Boom("get")))), [], Boom, "get", STEP.sync_keep, []),
    ("ne-raises", _loaded({"alias": "a", "source": NeRaises(Boom("ne"))}), [], Boom, "ne", STEP.sync_keep, []),
    ("ne-bool-raises", _loaded({"alias": "a", "source": NeBadBool(Boom("bool"))}), [], Boom, "bool", STEP.sync_keep, []),
    ("incoming-no-alias", _file([]), [{"alias": "a"}, {"url": "u"}], KeyError, "'alias'", STEP.sync_incoming, []),
    ("incoming-none", _file([]), [None], TypeError, alias_error(None), STEP.sync_incoming, []),
    ("incoming-string", _file([]), ["s"], TypeError, alias_error("s"), STEP.sync_incoming, []),
    ("incoming-number", _file([]), [5], TypeError, alias_error(5), STEP.sync_incoming, []),
    ("incoming-list", _file([]), [["alias"]], TypeError, alias_error(["alias"]), STEP.sync_incoming, []),
    ("incoming-array-alias", _file([]), [{"alias": [1]}], TypeError,
     message_of(lambda: {}.__setitem__([1], 0)), STEP.sync_incoming, []),
    ("conversion-fails", _file([]), [KeysRaise({"alias": "a"})], Boom, "keys", STEP.sync_copy, []),
    ("not-convertible", _file([]), [AliasOnly()], TypeError, message_of(lambda: dict(AliasOnly())), STEP.sync_copy, []),
    ("second-lookup-fails", _file([]), [Item("a", alias_calls=[])], Boom, "second lookup", STEP.sync_copy, []),
    ("save-fails", _file([]), [{"alias": "a"}], NameError, "name 'stat' is not defined", STEP.sync_save,
     [entry("_save", STEP.save_mode)]),
]


@pytest.mark.parametrize("stored, ops, exc_type, message, line, inner",
                         [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_sync_from_ops_failure_raises_with_line_and_writes_nothing(
        registry, store_path, mod, monkeypatch, stored, ops, exc_type, message, line, inner):
    kind, value = stored
    write_store(store_path, value if kind == "file" else [{"alias": "on-disk"}])
    if kind == "load":
        monkeypatch.setattr(registry, "_load", lambda: value, raising=False)
    if exc_type is NameError:
        monkeypatch.delattr(mod, "stat")
    os.chmod(store_path, 0o644)
    before = snapshot(store_path)
    ops_before = copy.deepcopy(ops) if all(type(e) in (dict, list, str, int, type(None)) for e in ops) else None
    elements = list(ops)
    with pytest.raises(exc_type) as excinfo:
        registry.sync_from_ops(ops)
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message
    assert entries(excinfo) == [entry("sync_from_ops", line)] + inner
    monkeypatch.undo()
    assert snapshot(store_path) == before
    assert set(os.listdir(store_path.parent)) - {"systems.json", "systems.json.lock"} == set()
    assert all(a is b for a, b in zip(ops, elements)) and len(ops) == len(elements)
    if ops_before is not None:
        assert ops == ops_before


def test_sync_from_ops_save_override_failure_raises_at_save_step(memory):
    registry, log = memory([])
    error = Boom("save")

    def save(systems):
        raise error

    registry._save = save
    with pytest.raises(Boom) as excinfo:
        registry.sync_from_ops([{"alias": "a"}])
    assert excinfo.value is error
    assert entries(excinfo) == [entry("sync_from_ops", STEP.sync_save)]
    assert log == [("load",)]


def test_sync_from_ops_failure_before_save_never_calls_save(memory):
    registry, log = memory([rec("a", "local")])
    with pytest.raises(KeyError):
        registry.sync_from_ops([{"url": "no alias"}])
    assert log == [("load",)]


@pytest.mark.parametrize("change, expected", [
    (lambda items: items.pop(), ["x", "b"]),
    (lambda items: items.append({"alias": "late"}), ["x", "b", "c", "late"]),
], ids=["shrinks", "grows"])
@pytest.mark.parametrize("side", ["stored", "incoming"])
def test_sync_from_ops_walks_reread_list_length(memory, side, change, expected):
    walked = []
    walked.extend([Resizing(lambda: change(walked), alias="x"), {"alias": "b"}, {"alias": "c"}])
    if side == "stored":
        registry, log = memory(walked)
        registry.sync_from_ops([])
        assert [s["alias"] for s in log[1][1]] == expected
    else:
        registry, log = memory([])
        registry.sync_from_ops(walked)
        assert [s["alias"] for s in log[1][1]] == expected
        assert all(s["source"] == "ops_sync" for s in log[1][1])


def test_sync_from_ops_equal_numeric_aliases_are_one_alias(registry, store_path):
    write_store(store_path, [{"alias": 1, "source": "local"}])
    registry.sync_from_ops([{"alias": 1.0}, {"alias": True}, {"alias": 2.0}, {"alias": 2}])
    assert read_store(store_path) == [{"alias": 1, "source": "local"},
                                      {"alias": 2.0, "source": "ops_sync"}]


@pytest.mark.parametrize("index", [None, "missing"])
def test_sync_from_ops_ignores_builtin_index(registry, store_path, index):
    if index == "missing":
        del registry._builtin
    else:
        registry._builtin = index
    registry.sync_from_ops([{"alias": "a"}])
    assert read_store(store_path) == [{"alias": "a", "source": "ops_sync"}]
