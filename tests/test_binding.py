"""Argument binding of SystemRegistry's methods: count, keyword and type-test
errors with their traceback entries, defaults, keyword binding, the untested
`self`, signatures as introspection sees them, and bound methods."""

import collections
import inspect
import pydoc
import re
import sys
import types

import pytest

from support import DEFAULT_ENDPOINT, DEF_LINE, ListSub, StrSub, entries, entry
from quelmo.auth.core import system_registry as sr

SR = sr.SystemRegistry


def count(method, kind, n, given):
    s = "" if n == 1 else "s"
    return f"{method}() takes {kind} {n} positional argument{s} ({given} given)"


def multiple(method, keyword):
    return f"{method}() got multiple values for keyword argument '{keyword}'"


def unexpected(method, keyword):
    return f"{method}() got an unexpected keyword argument '{keyword}'"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# (call on a registry r, message, method whose def line the entry carries)
BINDING_ERRORS = {
    "get-no-args": (lambda r: r.get(), count("get", "exactly", 2, 1), "get"),
    "get-too-many": (lambda r: r.get("a", "b"), count("get", "exactly", 2, 3), "get"),
    "get-too-many-before-keywords": (
        lambda r: r.get("a", "b", alias="c"), count("get", "exactly", 2, 3), "get"),
    "init-too-many": (lambda r: SR(1, 2, 3), count("__init__", "at most", 3, 4), "__init__"),
    "init-unbound": (lambda r: SR.__init__(), count("__init__", "at least", 1, 0), "__init__"),
    "add_local-too-few": (
        lambda r: r.add_local("a", "k"), count("add_local", "at least", 4, 3), "add_local"),
    "add_local-too-many": (
        lambda r: r.add_local("a", "k", "u", "t", "x"), count("add_local", "at most", 5, 6),
        "add_local"),
    "add_local-first-unbound-is-system_key": (
        lambda r: r.add_local("a", url="u", token_endpoint="t"),
        count("add_local", "at least", 4, 2), "add_local"),
    "add_local-keywords-without-self": (
        lambda r: SR.add_local(alias="a", system_key="k", url="u"),
        count("add_local", "at least", 4, 0), "add_local"),
    "_load-too-many": (lambda r: r._load(1), count("_load", "exactly", 1, 2), "_load"),
    "_load-unbound": (lambda r: SR._load(), count("_load", "exactly", 1, 0), "_load"),
    "_save-no-args": (lambda r: r._save(), count("_save", "exactly", 2, 1), "_save"),
    "list_all-too-many": (
        lambda r: r.list_all(None), count("list_all", "exactly", 1, 2), "list_all"),
    "remove-too-many": (lambda r: r.remove("a", "b"), count("remove", "exactly", 2, 3), "remove"),
    "sync_from_ops-no-args": (
        lambda r: r.sync_from_ops(), count("sync_from_ops", "exactly", 2, 1), "sync_from_ops"),
    "get-alias-twice": (lambda r: r.get("a", alias="b"), multiple("get", "alias"), "get"),
    "get-self-twice": (lambda r: r.get(self=r), multiple("get", "self"), "get"),
    "get-unknown-keyword": (lambda r: r.get(name="a"), unexpected("get", "name"), "get"),
    "get-first-bad-keyword-unknown": (
        lambda r: r.get(name="a", self=r), unexpected("get", "name"), "get"),
    "get-first-bad-keyword-twice": (
        lambda r: r.get(self=r, name="a"), multiple("get", "self"), "get"),
    "add_local-keyword-checked-before-count": (
        lambda r: SR.add_local(bogus=1), unexpected("add_local", "bogus"), "add_local"),
    "init-unknown-keyword": (
        lambda r: SR(base="x"), unexpected("__init__", "base"), "__init__"),
    "sync_from_ops-twice": (
        lambda r: r.sync_from_ops([], ops_systems=[]), multiple("sync_from_ops", "ops_systems"),
        "sync_from_ops"),
}


@pytest.mark.parametrize("call, message, method", BINDING_ERRORS.values(), ids=BINDING_ERRORS)
def test_call_bad_arguments_raises_with_def_line(registry, call, message, method):
    with pytest.raises(TypeError) as excinfo:
        call(registry)
    assert str(excinfo.value) == message
    assert entries(excinfo) == [entry(method, DEF_LINE[method])]


TYPE_ERRORS = {
    "get-None": (lambda r: r.get(None), wrong_type("alias", "str", "NoneType")),
    "get-int": (lambda r: r.get(1), wrong_type("alias", "str", "int")),
    "get-bytes": (lambda r: r.get(b"a"), wrong_type("alias", "str", "bytes")),
    "get-tp_name": (lambda r: r.get(collections.OrderedDict()),
                    wrong_type("alias", "str", "collections.OrderedDict")),
    "_save-None": (lambda r: r._save(None), wrong_type("systems", "list", "NoneType")),
    "_save-tuple": (lambda r: r._save(()), wrong_type("systems", "list", "tuple")),
    "init-tuple": (lambda r: SR(builtin_systems=()), wrong_type("builtin_systems", "list", "tuple")),
    "init-dict": (lambda r: SR(None, {}), wrong_type("builtin_systems", "list", "dict")),
    "add_local-alias-first": (lambda r: r.add_local(1, 2, 3), wrong_type("alias", "str", "int")),
    "add_local-system_key": (lambda r: r.add_local("a", 2, 3), wrong_type("system_key", "str", "int")),
    "add_local-url": (lambda r: r.add_local("a", "k", None), wrong_type("url", "str", "NoneType")),
    "add_local-token_endpoint": (
        lambda r: r.add_local("a", "k", "u", None), wrong_type("token_endpoint", "str", "NoneType")),
    "add_local-parameter-order-not-call-order": (
        lambda r: r.add_local(url=1, system_key=2.5, alias="a"),
        wrong_type("system_key", "str", "float")),
    "remove-None": (lambda r: r.remove(None), wrong_type("alias", "str", "NoneType")),
    "sync_from_ops-None": (lambda r: r.sync_from_ops(None), wrong_type("ops_systems", "list", "NoneType")),
    "sync_from_ops-dict": (lambda r: r.sync_from_ops({}), wrong_type("ops_systems", "list", "dict")),
}


@pytest.mark.parametrize("call, message", TYPE_ERRORS.values(), ids=TYPE_ERRORS)
def test_call_wrong_type_raises_without_entry(registry, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(registry)
    assert str(excinfo.value) == message
    assert entries(excinfo) == []


SUBCLASS_ERRORS = {
    "get": (lambda r: r.get(StrSub("a")), wrong_type("alias", "str", "StrSub")),
    "remove": (lambda r: r.remove(StrSub("a")), wrong_type("alias", "str", "StrSub")),
    "add_local-token_endpoint": (lambda r: r.add_local("a", "k", "u", StrSub("t")),
                                 wrong_type("token_endpoint", "str", "StrSub")),
    "_save": (lambda r: r._save(ListSub()), wrong_type("systems", "list", "ListSub")),
    "init": (lambda r: SR(builtin_systems=ListSub()), wrong_type("builtin_systems", "list", "ListSub")),
    "sync_from_ops": (lambda r: r.sync_from_ops(ListSub()), wrong_type("ops_systems", "list", "ListSub")),
}


def subclass_note(registry):
    """The note after the closing parenthesis, as the get row gives it."""
    with pytest.raises(TypeError) as excinfo:
        registry.get(StrSub("a"))
    return str(excinfo.value)[len(wrong_type("alias", "str", "StrSub")):]


@pytest.mark.parametrize("call, start", SUBCLASS_ERRORS.values(), ids=SUBCLASS_ERRORS)
def test_call_subclass_argument_raises_with_fixed_note(registry, call, start):
    with pytest.raises(TypeError) as excinfo:
        call(registry)
    message = str(excinfo.value)
    assert message.startswith(start + ". ")
    note = message[len(start):]
    assert len(note) > 2 and not message.endswith(")")
    assert note == subclass_note(registry)
    assert entries(excinfo) == []


# The argument is bound (or not) and then the call fails; its reference count
# must be back where it was.
RELEASE_CALLS = {
    "count-step-1": lambda r, o: r.get(o, o),
    "count-step-5": lambda r, o: r.add_local("a", system_key=o),
    "keyword-twice": lambda r, o: r.get(o, alias=o),
    "keyword-unknown": lambda r, o: r.get(name=o),
    "type-test": lambda r, o: r.add_local("a", "k", "u", o),
}


@pytest.mark.parametrize("call", RELEASE_CALLS.values(), ids=RELEASE_CALLS)
def test_call_failed_binding_releases_arguments(registry, call):
    o = object()
    before = sys.getrefcount(o)
    for _ in range(3):
        try:
            call(registry, o)
        except TypeError:
            pass
    assert sys.getrefcount(o) == before


@pytest.mark.parametrize("call", [
    lambda d: SR(d, ()),
    lambda d: SR(d, [], 3),
    lambda d: SR(d, bogus=1),
    lambda d: SR(d, builtin_systems=ListSub()),
], ids=["type-test", "count", "keyword", "subclass"])
def test_init_rejected_arguments_create_no_directory(tmp_path, config_dir, call):
    with pytest.raises(TypeError):
        call(tmp_path / "new")
    assert not (tmp_path / "new").exists()
    assert not config_dir.exists()


def test_save_rejected_argument_writes_nothing(registry, store_path):
    with pytest.raises(TypeError):
        registry._save(ListSub([{"alias": "a"}]))
    assert not store_path.exists()


def test_call_after_name_rebound_message_keeps_method_name(registry, monkeypatch):
    monkeypatch.setattr(SR.get, "__name__", "renamed")
    with pytest.raises(TypeError) as excinfo:
        registry.get()
    assert str(excinfo.value) == count("get", "exactly", 2, 1)
    assert entries(excinfo) == [entry("get", DEF_LINE["get"])]


# --- defaults ------------------------------------------------------------------


@pytest.mark.parametrize("attr, value", [
    ("__defaults__", ("elsewhere", [{"alias": "x"}])),
    ("__kwdefaults__", {"base_dir": "elsewhere", "builtin_systems": [{"alias": "x"}]}),
])
def test_init_defaults_attribute_rewritten_binding_unchanged(
        tmp_path, config_dir, monkeypatch, attr, value):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(SR.__init__, attr, value)
    r = SR()
    assert r._path == config_dir / "systems.json"
    assert r._builtin == {}
    assert not (tmp_path / "elsewhere").exists()


class Captured(SR):
    """Keeps what add_local saves instead of writing a file."""

    def _load(self):
        return []

    def _save(self, systems):
        self.saved = systems


@pytest.mark.parametrize("call", [
    lambda r: r.add_local("a", "k", "u"),
    lambda r: r.add_local(alias="a", system_key="k", url="u"),
], ids=["positional", "keywords"])
def test_add_local_token_endpoint_omitted_gets_constant_default(base, monkeypatch, call):
    monkeypatch.setattr(SR.add_local, "__defaults__", ("/other",))
    r = Captured(base)
    assert call(r) is None
    assert r.saved == [{"alias": "a", "system_key": "k", "url": "u",
                        "token_endpoint": DEFAULT_ENDPOINT, "source": "local"}]


# --- keyword binding and the untested self ----------------------------------------


@pytest.mark.parametrize("keyword", [
    "base_dir",
    "".join(["base", "_", "dir"]),  # equal, not the same object
    StrSub("base_dir"),
], ids=["literal", "built", "str-subclass"])
def test_init_keywords_bind_by_equal_name(base, keyword):
    obj = types.SimpleNamespace()
    record = {"alias": "a"}
    assert SR.__init__(builtin_systems=[record], **{keyword: base}, self=obj) is None
    assert vars(obj) == {"_path": base / "systems.json", "_builtin": {"a": record}}


def test_get_all_keywords_same_as_positional(base):
    record = {"alias": "a"}
    r = SR(base, [record])
    assert SR.get(self=r, alias="a") is r.get("a") is record


def test_init_self_not_tested_body_runs(base):
    obj = types.SimpleNamespace()
    SR.__init__(obj, base)
    assert vars(obj) == {"_path": base / "systems.json", "_builtin": {}}


def test_get_self_not_tested_body_runs():
    record = {"alias": "a"}

    class Fake:
        def list_all(self):
            return [record]

    assert SR.get(Fake(), "a") is record


# --- introspection ---------------------------------------------------------------

SIGNATURES = {
    "__init__": "(self, base_dir: 'Path | None' = None, builtin_systems: 'list | None' = None)",
    "_load": "(self) -> 'list'",
    "_save": "(self, systems: 'list')",
    "list_all": "(self) -> 'list'",
    "get": "(self, alias: 'str') -> 'dict'",
    "add_local": "(self, alias: 'str', system_key: 'str', url: 'str', "
                 "token_endpoint: 'str' = '/api/auth/cli-token')",
    "remove": "(self, alias: 'str')",
    "sync_from_ops": "(self, ops_systems: 'list')",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_of_method_and_bound_method(registry, name):
    assert str(inspect.signature(getattr(SR, name))) == SIGNATURES[name]
    bound = SIGNATURES[name].replace("(self, ", "(").replace("(self)", "()")
    assert str(inspect.signature(getattr(registry, name))) == bound


def test_signature_add_local_parameters():
    params = inspect.signature(SR.add_local).parameters
    assert list(params) == ["self", "alias", "system_key", "url", "token_endpoint"]
    assert {p.kind for p in params.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert params["token_endpoint"].default == DEFAULT_ENDPOINT
    assert params["self"].annotation is inspect.Parameter.empty
    assert [params[n].annotation for n in list(params)[1:]] == ["str"] * 4


def _squeeze(text):
    # pydoc wraps long signatures on 3.13 and prefixes class members with "|".
    return re.sub(r"[\s|]", "", text)


def _python_twin_help(name):
    """What help() shows for a Python function with the method's name,
    signature and docstring, after its title: the signature as this
    interpreter's pydoc writes it (string annotations quoted up to 3.13,
    bare from 3.14), then the docstring."""
    namespace = {}
    exec(f"def {name}{SIGNATURES[name]}:\n    pass", namespace)
    twin = namespace[name]
    twin.__doc__ = getattr(SR, name).__doc__
    title, body = pydoc.render_doc(twin, renderer=pydoc.plaintext).split("\n\n", 1)
    assert body.startswith(name + "(")
    return body


def test_help_class_shows_signatures_and_docstrings():
    text = _squeeze(pydoc.render_doc(SR, renderer=pydoc.plaintext))
    # help() hides the private _load and _save, as for any class.
    for name in SIGNATURES:
        if name in ("_load", "_save"):
            continue
        assert _squeeze(_python_twin_help(name)) in text


def test_help_method_shows_signature():
    text = pydoc.render_doc(SR.get, renderer=pydoc.plaintext)
    assert text.endswith("\n\n" + _python_twin_help("get"))


def test_bound_method_standard_and_class_lookup_identity(registry):
    bound = registry.get
    assert type(bound) is types.MethodType
    assert bound.__self__ is registry
    assert bound.__func__ is SR.get
    descriptor = SR.__dict__["get"]
    assert descriptor is SR.get
    assert descriptor.__get__(None, SR) is SR.get
    via_get = descriptor.__get__(registry, SR)
    assert type(via_get) is types.MethodType
    assert via_get.__self__ is registry and via_get.__func__ is descriptor
    assert SR.get.__qualname__ == "SystemRegistry.get"
