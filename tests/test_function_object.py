"""The method objects of SystemRegistry: attribute values, their code objects,
validated writes (checked against a plain Python function, which they mimic),
read-only attributes, the attribute dict and garbage collection."""

import gc
import types

import pytest

from support import DEFAULT_ENDPOINT, DEF_LINE, FILE, MODULE, StrSub, TupleSub, run_child
from quelmo.auth.core import system_registry as sr

SR = sr.SystemRegistry

# name: (defaults, annotations as items in order, def line, co_varnames, docstring)
METHODS = {
    "__init__": (
        (None, None),
        [("base_dir", "Path | None"), ("builtin_systems", "list | None")],
        DEF_LINE["__init__"], ("self", "base_dir", "builtin_systems", "CONFIG_DIR", "base", "s"),
        "\n        Args:\n"
        "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/quelmo/）\n"
        "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
        "        ",
    ),
    "_load": (None, [("return", "list")], DEF_LINE["_load"], ("self",),
              "从 systems.json 加载用户自定义和远端同步的系统列表。"),
    "_save": (None, [("systems", "list")], DEF_LINE["_save"], ("self", "systems"),
              "将系统列表持久化到 systems.json。"),
    "list_all": (None, [("return", "list")], DEF_LINE["list_all"], ("self", "stored", "s"),
                 "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。"),
    "get": (None, [("alias", "str"), ("return", "dict")], DEF_LINE["get"], ("self", "alias", "s"),
            "按别名查找系统，找不到则抛出 SystemNotFoundError。"),
    "add_local": (
        (DEFAULT_ENDPOINT,),
        [("alias", "str"), ("system_key", "str"), ("url", "str"), ("token_endpoint", "str")],
        DEF_LINE["add_local"], ("self", "alias", "system_key", "url", "token_endpoint", "systems", "s"),
        "添加或更新用户自定义系统（source=local）。\n\n"
        "        如果同别名已存在，执行替换（upsert 语义）。\n        ",
    ),
    "remove": (None, [("alias", "str")], DEF_LINE["remove"], ("self", "alias", "s"),
               "移除系统（仅限 local 类型，内置系统受保护不可删除）。"),
    "sync_from_ops": (
        None, [("ops_systems", "list")], DEF_LINE["sync_from_ops"],
        ("self", "ops_systems", "existing", "kept", "s", "s", "a", "s"),
        "从运营系统后端同步系统列表。\n\n        合并策略：\n"
        "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
        "        - ops_sync 来源的系统以远端最新数据全量替换\n        ",
    ),
}
ARGCOUNT = {"__init__": 3, "_load": 1, "_save": 2, "list_all": 1, "get": 2, "add_local": 5,
            "remove": 2, "sync_from_ops": 2}


@pytest.mark.parametrize("name", METHODS)
def test_method_attributes_have_expected_values(name):
    defaults, annotations, _, _, doc = METHODS[name]
    f = SR.__dict__[name]
    assert f.__name__ == name
    assert f.__qualname__ == "SystemRegistry." + name
    assert f.__doc__ == doc
    assert f.__module__ == MODULE
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None
    assert type(f.__annotations__) is dict
    assert list(f.__annotations__.items()) == annotations
    assert all(type(v) is str for v in f.__annotations__.values())
    assert f.__globals__ is vars(sr)
    assert f.__closure__ is None
    assert type(f.__dict__) is dict and f.__dict__ == {}


@pytest.mark.parametrize("name", METHODS)
def test_method_code_has_expected_fields(name):
    _, _, line, varnames, _ = METHODS[name]
    code = SR.__dict__[name].__code__
    assert type(code) is types.CodeType
    assert code.co_name == name
    assert code.co_filename == FILE
    assert code.co_firstlineno == line
    assert code.co_argcount == ARGCOUNT[name]
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames == varnames
    assert SR.__dict__[name].__code__ is code


def test_method_class_lookup_gives_object_itself():
    for name in METHODS:
        assert getattr(SR, name) is SR.__dict__[name]
    assert len({type(SR.__dict__[name]) for name in METHODS}) == 1


# --- validated writes, checked on a plain function too -------------------------

WRITABLE = ["__name__", "__qualname__", "__defaults__", "__kwdefaults__", "__annotations__"]


def plain_get(self, alias):
    pass


@pytest.fixture(params=["method", "function"])
def func(request):
    """SystemRegistry.get or a plain Python function; restored afterwards."""
    f = SR.get if request.param == "method" else plain_get
    saved = {attr: getattr(f, attr) for attr in WRITABLE}
    yield f
    for attr, value in saved.items():
        setattr(f, attr, value)


WRITES = [
    ("__name__", 1, "__name__ must be set to a string object"),
    ("__name__", None, "__name__ must be set to a string object"),
    ("__name__", "renamed", None),
    ("__name__", StrSub("renamed"), None),
    ("__qualname__", b"X.get", "__qualname__ must be set to a string object"),
    ("__qualname__", "X.get", None),
    ("__defaults__", ["x"], "__defaults__ must be set to a tuple object"),
    ("__defaults__", "x", "__defaults__ must be set to a tuple object"),
    ("__defaults__", ("x",), None),
    ("__defaults__", TupleSub(("x",)), None),
    ("__defaults__", None, None),
    ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object"),
    ("__kwdefaults__", {"alias": "x"}, None),
    ("__kwdefaults__", None, None),
    ("__annotations__", [("alias", "str")], "__annotations__ must be set to a dict object"),
    ("__annotations__", {"alias": int}, None),
]


@pytest.mark.parametrize("attr, value, message", WRITES)
def test_method_attribute_write_validated_like_function(func, attr, value, message):
    before = getattr(func, attr)
    if message is None:
        setattr(func, attr, value)
        assert getattr(func, attr) is value
    else:
        with pytest.raises(TypeError) as excinfo:
            setattr(func, attr, value)
        assert str(excinfo.value) == message
        assert getattr(func, attr) is before


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_method_name_delete_rejected_like_function(func, attr):
    before = getattr(func, attr)
    with pytest.raises(TypeError) as excinfo:
        delattr(func, attr)
    assert str(excinfo.value) == f"{attr} must be set to a string object"
    assert getattr(func, attr) is before


@pytest.mark.parametrize("attr", ["__code__", "__globals__", "__closure__"])
@pytest.mark.parametrize("op", ["set", "delete"])
def test_method_readonly_attribute_write_raises(attr, op):
    f = SR.get
    before = getattr(f, attr)
    with pytest.raises(AttributeError):
        if op == "set":
            setattr(f, attr, before)
        else:
            delattr(f, attr)
    assert getattr(f, attr) is before


def test_method_own_attributes_kept_in_dict(registry):
    f = SR.get
    try:
        f.tag = "x"
        assert f.__dict__ == {"tag": "x"}
        assert registry.get.tag == "x"  # the bound method forwards to the function
        del f.tag
        assert f.__dict__ == {}
        with pytest.raises(AttributeError):
            f.tag
    finally:
        f.__dict__.pop("tag", None)


# --- garbage collection -----------------------------------------------------------


def test_method_traverse_visits_containers():
    f = SR.add_local
    f.marker = []
    try:
        referents = {id(o) for o in gc.get_referents(f)}
        assert gc.is_tracked(f)
        for held in (f.__globals__, f.__dict__, f.__annotations__, f.__defaults__):
            assert id(held) in referents
    finally:
        del f.marker


def test_method_cycle_through_dict_collected():
    # Removing the method from the class leaves a cycle method -> __dict__ ->
    # method, which only the collector can free.  Done in a fresh process so
    # that the class of the test session stays whole.
    src = """
        import gc, weakref
        from quelmo.auth.core.system_registry import SystemRegistry
        class Sentinel:
            pass
        f = SystemRegistry.__dict__["get"]
        s = Sentinel()
        alive = weakref.ref(s)
        f.myself = f
        f.sentinel = s
        del s, f
        delattr(SystemRegistry, "get")
        gc.collect()
        print(alive() is None)
    """
    proc = run_child(src, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"
