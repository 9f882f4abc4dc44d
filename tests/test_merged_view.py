"""list_all and get: merge order, record identity, lookup by alias, the raise
rules of SystemNotFoundError, and the failure lines."""

import builtins
import os

import pytest

from support import (BadBool, Lookup, RecordDict, STEP, alias_error, entries, entry, file_mode, message_of,
                     shown_mode, write_store)
from quelmo.auth.exceptions import SystemNotFoundError


def rec(alias, url, source=None):
    record = {"alias": alias, "system_key": "k-" + str(alias), "url": url,
              "token_endpoint": "/api/auth/cli-token"}
    if source is not None:
        record["source"] = source
    return record


@pytest.fixture
def make(SystemRegistry, base, config_dir):
    def make(builtin=None, cls=SystemRegistry):
        return cls(base, builtin)
    return make


@pytest.fixture
def example(make, store_path):
    """Built-in a (u1), b (u2); stored c (u3, local), a (u4, ops_sync), c (u5, local)."""
    a, b = rec("a", "u1"), rec("b", "u2")
    write_store(store_path, [rec("c", "u3", "local"), rec("a", "u4", "ops_sync"),
                             rec("c", "u5", "local")])
    return make([a, b]), a, b


class Alias:
    """An alias value whose == gives a chosen result or raises."""

    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result

    __hash__ = object.__hash__


class NotAnInstance(Exception):
    """An exception class whose call returns something else."""

    def __new__(cls, *args):
        return 5


# -- worked example and merge order ------------------------------------------

def test_list_all_worked_example_merges_stored_over_builtin(example):
    registry, a, b = example
    result = registry.list_all()
    assert result == [rec("a", "u4", "ops_sync"), b, rec("c", "u5", "local")]
    assert result[1] is b
    assert registry._builtin == {"a": a, "b": b}
    assert registry._builtin["a"] is a


def test_get_worked_example_returns_fresh_stored_and_builtin_objects(example, store_path, base):
    registry, a, b = example
    os.chmod(store_path, 0o644)
    before = store_path.read_bytes()
    first, second = registry.get("c"), registry.get("c")
    assert first == rec("c", "u5", "local") == second
    assert type(first) is dict and first is not second
    assert registry.get("a") == rec("a", "u4", "ops_sync")
    assert registry.get("b") is b is registry._builtin["b"]
    with pytest.raises(SystemNotFoundError) as excinfo:
        registry.get("d")
    assert type(excinfo.value) is SystemNotFoundError
    assert str(excinfo.value) == "系统 'd' 未注册"
    assert excinfo.value.args == ("系统 'd' 未注册",)
    assert entries(excinfo) == [entry("get", STEP.get_not_found)]
    registry.list_all()
    assert store_path.read_bytes() == before and file_mode(store_path) == shown_mode(0o644, store_path)
    assert os.listdir(base) == ["systems.json"]


def test_list_all_orders_builtin_aliases_then_stored_only_aliases(make, store_path):
    x, y, z = rec("x", "bx"), rec("y", "by"), rec("z", "bz")
    registry = make([x, y, z])
    write_store(store_path, [rec("q", "sq"), rec("y", "sy"), rec("p", "sp"),
                             rec("q", "sq2")])
    result = registry.list_all()
    assert [(r["alias"], r["url"]) for r in result] == [
        ("x", "bx"), ("y", "sy"), ("z", "bz"), ("q", "sq2"), ("p", "sp")]
    assert result[0] is x and result[2] is z


def test_list_all_empty_registry_returns_new_empty_lists(make):
    registry = make()
    first, second = registry.list_all(), registry.list_all()
    assert first == [] == second and first is not second
    with pytest.raises(SystemNotFoundError):
        registry.get("a")


def test_list_all_builtin_changes_show_and_stored_changes_do_not(example):
    registry, a, b = example
    first = registry.list_all()
    first[1]["extra"] = 1
    first[2]["url"] = "changed"
    first.clear()
    second = registry.list_all()
    assert second[1] is b and b["extra"] == 1
    assert registry.get("b")["extra"] == 1
    assert second[2]["url"] == "u5"
    assert len(second) == 3


def test_list_all_numeric_stored_alias_is_listed_but_not_found_by_str(make, store_path):
    registry = make()
    write_store(store_path, [rec(5, "u")])
    assert registry.list_all() == [rec(5, "u")]
    with pytest.raises(SystemNotFoundError) as excinfo:
        registry.get("5")
    assert str(excinfo.value) == "系统 '5' 未注册"


def test_get_non_ascii_alias_not_found_keeps_alias_in_message(make):
    with pytest.raises(SystemNotFoundError) as excinfo:
        make().get("运营 系统")
    assert str(excinfo.value) == "系统 '运营 系统' 未注册"


# -- _builtin and _load variants ---------------------------------------------

@pytest.mark.parametrize("index", [
    lambda a, b: [("a", a), ("b", b)],
    lambda a, b: Lookup({"a": a, "b": b}),
    lambda a, b: RecordDict(a=a, b=b),
], ids=["pairs", "mapping", "dict-subclass"])
def test_list_all_builtin_index_converted_by_dict(example, index):
    registry, a, b = example
    registry._builtin = original = index(a, b)
    result = registry.list_all()
    assert result == [rec("a", "u4", "ops_sync"), b, rec("c", "u5", "local")]
    assert result[1] is b
    assert registry._builtin is original


@pytest.mark.parametrize("shape", [tuple, lambda records: (r for r in records)],
                         ids=["tuple", "generator"])
def test_list_all_accepts_any_iterable_from_load(make, SystemRegistry, shape):
    stored = [rec("c", "u3"), rec("a", "u4"), rec("c", "u5")]

    class Loading(SystemRegistry):
        def _load(self):
            return shape(stored)

    a, b = rec("a", "u1"), rec("b", "u2")
    result = make([a, b], Loading).list_all()
    assert result == [stored[1], b, stored[2]]
    assert result[0] is stored[1] and result[2] is stored[2]


def test_list_all_uses_instance_load_override(make):
    registry = make()
    stored = rec("i", "u")
    registry._load = lambda: [stored]
    assert registry.list_all()[0] is stored
    assert registry.get("i") is stored


# -- failure rows --------------------------------------------------------------

def _content(value):
    def setup(registry, store_path):
        write_store(store_path, value)
    return setup


MISSING = object()


def _builtin(value):
    def setup(registry, store_path):
        if value is MISSING:
            del registry._builtin
        else:
            registry._builtin = value
    return setup


# The entries of list_all's two failing steps: the stored list's walk (with
# _load's own entry when _load fails) and the merge with the built-in index.
AT_LOAD, AT_MERGE = entry("list_all", STEP.list_all_load), entry("list_all", STEP.list_all_merge)
IN_LOAD = entry("_load", STEP.load_read)

LIST_ALL_FAILURES = [
    ("object-file", _content({}), TypeError, "Expected list, got dict", [AT_LOAD, IN_LOAD]),
    ("null-file", _content(None), TypeError, "'NoneType' object is not iterable", [AT_LOAD]),
    ("no-alias", _content([{"url": "u"}]), KeyError, "'alias'", [AT_LOAD]),
    ("number", _content([5]), TypeError, alias_error(5), [AT_LOAD]),
    ("string", _content(["s"]), TypeError, alias_error("s"), [AT_LOAD]),
    ("null-item", _content([None]), TypeError, alias_error(None), [AT_LOAD]),
    ("array-item", _content([[1]]), TypeError, alias_error([1]), [AT_LOAD]),
    ("array-alias", _content([{"alias": [1]}]), TypeError, message_of(lambda: {}.__setitem__([1], 0)), [AT_LOAD]),
    ("object-alias", _content([{"alias": {}}]), TypeError, message_of(lambda: {}.__setitem__({}, 0)), [AT_LOAD]),
    ("builtin-none", _builtin(None), TypeError, "argument after ** must be a mapping, not NoneType", [AT_MERGE]),
    ("builtin-missing", _builtin(MISSING), AttributeError, None, [AT_MERGE]),
    ("builtin-int", _builtin(5), TypeError, message_of(lambda: dict(5)), [AT_MERGE]),
    ("builtin-bad-pairs", _builtin([1]), TypeError, message_of(lambda: dict([1])), [AT_MERGE]),
]


@pytest.mark.parametrize("via_get", [False, True], ids=["list_all", "get"])
@pytest.mark.parametrize("setup, exc_type, message, expected",
                         [row[1:] for row in LIST_ALL_FAILURES],
                         ids=[row[0] for row in LIST_ALL_FAILURES])
def test_list_all_failure_raises_with_line(make, store_path, setup, exc_type, message,
                                           expected, via_get):
    registry = make([rec("a", "u1")])
    setup(registry, store_path)
    if message is None:
        message = message_of(lambda: registry._builtin)
    with pytest.raises(exc_type) as excinfo:
        registry.get("a") if via_get else registry.list_all()
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message
    if exc_type is KeyError:
        assert excinfo.value.args == ("alias",)
    assert entries(excinfo) == ([entry("get", STEP.get_search)] if via_get else []) + expected


def _listing(*records):
    return lambda: list(records)


GET_FAILURES = [
    ("not-iterable", lambda: 5, TypeError, "'int' object is not iterable", STEP.get_search),
    ("no-alias-before-match", _listing({"url": "u"}, {"alias": "a"}), KeyError, "'alias'", STEP.get_compare),
    ("number-before-match", _listing(5, {"alias": "a"}), TypeError, alias_error(5), STEP.get_compare),
    ("eq-raises", _listing({"alias": Alias(ValueError("eq"))}), ValueError, "eq", STEP.get_compare),
    ("bool-raises", _listing({"alias": Alias(BadBool(ArithmeticError("bool")))}), ArithmeticError, "bool", STEP.get_compare),
    ("dict-subclass", _listing(RecordDict(alias="a")), TypeError, "Expected dict, got RecordDict", STEP.get_result_type),
    ("mapping", _listing(Lookup({"alias": "a"})), TypeError, "Expected dict, got Lookup", STEP.get_result_type),
]


@pytest.mark.parametrize("listing, exc_type, message, line",
                         [row[1:] for row in GET_FAILURES], ids=[row[0] for row in GET_FAILURES])
def test_get_failure_raises_with_line(make, listing, exc_type, message, line):
    registry = make()
    registry.list_all = listing
    with pytest.raises(exc_type) as excinfo:
        registry.get("a")
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message
    assert entries(excinfo) == [entry("get", line)]


def test_get_builtin_dict_subclass_record_raises_type_error(make):
    registry = make([RecordDict(alias="s")])
    assert registry.list_all() == [{"alias": "s"}]
    with pytest.raises(TypeError) as excinfo:
        registry.get("s")
    assert str(excinfo.value) == "Expected dict, got RecordDict"
    assert entries(excinfo) == [entry("get", STEP.get_result_type)]


@pytest.mark.parametrize("result, found", [
    (True, True), ("yes", True), (1, True), (False, False), (0, False), (NotImplemented, False),
])
def test_get_match_decided_by_truth_of_record_alias_equality(make, result, found):
    registry = make()
    first, second = {"alias": Alias(result)}, {"alias": "a"}
    registry.list_all = lambda: (first, second)
    assert registry.get("a") is (first if found else second)


def test_get_returns_first_matching_record_of_list_all(make, SystemRegistry):
    one, two = {"alias": "a", "n": 1}, {"alias": "a", "n": 2}

    class Listing(SystemRegistry):
        def list_all(self):
            return iter([{"alias": "z"}, one, two])

    assert make(cls=Listing).get("a") is one


# -- SystemNotFoundError looked up and raised at each use ----------------------

OPERATIONS = {
    "get": (lambda registry: registry.get("zz"), "系统 'zz' 未注册", entry("get", STEP.get_not_found)),
    "remove": (lambda registry: registry.remove("O"), "内置系统 'O' 不可删除", entry("remove", STEP.remove_builtin_refused)),
}


def _raising(error):
    def factory(message):
        raise error
    return factory


REBINDINGS = [
    ("instance", lambda log: lambda m: log.append(LookupError(m)) or log[-1],
     LookupError, lambda log, m: (m,)),
    ("exception-class", lambda log: LookupError, LookupError, lambda log, m: (m,)),
    ("returns-class", lambda log: lambda m: KeyError, KeyError, lambda log, m: ()),
    ("returns-non-instance-class", lambda log: lambda m: NotAnInstance, TypeError,
     lambda log, m: (f"calling {NotAnInstance!r} should have returned an instance of "
                     f"BaseException, not {int!r}",)),
    ("class-returns-non-exception", lambda log: NotAnInstance, TypeError,
     lambda log, m: ("raise: exception class must be a subclass of BaseException",)),
    ("returns-text", lambda log: lambda m: m, TypeError,
     lambda log, m: ("raise: exception class must be a subclass of BaseException",)),
    ("call-raises", lambda log: _raising(log.append(ValueError("boom")) or log[-1]),
     ValueError, lambda log, m: ("boom",)),
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("rebind, exc_type, args", [row[1:] for row in REBINDINGS],
                         ids=[row[0] for row in REBINDINGS])
def test_get_remove_not_found_error_rebound_follows_raise_rules(
        make, mod, monkeypatch, operation, rebind, exc_type, args):
    call, message, expected_entry = OPERATIONS[operation]
    log = []
    monkeypatch.setattr(mod, "SystemNotFoundError", rebind(log))
    with pytest.raises(exc_type) as excinfo:
        call(make([rec("O", "uo")]))
    assert type(excinfo.value) is exc_type
    assert excinfo.value.args == args(log, message)
    if log:
        assert excinfo.value is log[-1]
    assert entries(excinfo) == [expected_entry]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_get_remove_not_found_error_looked_up_in_globals_then_builtins(
        make, mod, monkeypatch, operation):
    call, message, expected_entry = OPERATIONS[operation]
    registry = make([rec("O", "uo")])
    monkeypatch.delattr(mod, "SystemNotFoundError")
    with pytest.raises(NameError) as excinfo:
        call(registry)
    assert str(excinfo.value) == "name 'SystemNotFoundError' is not defined"
    assert entries(excinfo) == [expected_entry]
    monkeypatch.setattr(builtins, "SystemNotFoundError", LookupError, raising=False)
    with pytest.raises(LookupError) as excinfo:
        call(registry)
    assert type(excinfo.value) is LookupError and str(excinfo.value) == message
