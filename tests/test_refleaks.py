"""Reference-leak check: every path of every method, repeated, must leave the
interpreter's total reference count where it was.

Runs only under a debug build of CPython (sys.gettotalrefcount), with the
module built for that interpreter; tools/test.sh does both with Debian's
python3.11-dbg.
"""

import functools
import gc
import importlib
import inspect
import json
import os
import sys
import textwrap

import pytest

from support import RecordDict, StrSub, assert_no_leak, run_child
import quelmo.config
from quelmo.auth.core import system_registry as sr

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of CPython"
)

SR = sr.SystemRegistry


def raises(exc, fn, *args, **kwargs):
    def run():
        try:
            fn(*args, **kwargs)
        except exc:
            pass
        else:
            raise AssertionError(f"{fn} did not raise {exc}")

    return run


def test_leak_check_fails_on_one_reference_per_call(env):
    reg, base, builtin = env
    kept = []

    class Leaky(SR):
        def _load(self):
            kept.append(object())
            return super()._load()

    with pytest.raises(AssertionError, match="grew by 12.5 or more in every run"):
        assert_no_leak(Leaky(base, builtin).list_all)


def test_leak_check_passes_growth_that_stops():
    # A cache that fills over the first 150 calls, one entry each, and then
    # stays as it is: the last runs see no growth.
    cache = {}

    def fill():
        if len(cache) < 150:
            cache[len(cache)] = object()

    assert_no_leak(fill)
    assert len(cache) == 150


def test_module_is_debug_build():
    # A release build loads silently into a debug interpreter and its leaks
    # stay invisible, so make sure the check measures the right binary.
    assert "cpython-" in sr.__file__ and "d-" in os.path.basename(sr.__file__).split("cpython-")[1]


@pytest.fixture
def env(tmp_path, monkeypatch):
    monkeypatch.setattr(quelmo.config, "CONFIG_DIR", tmp_path / "config")
    base = tmp_path / "base"
    builtin = [{"alias": "ops", "url": "u"}, {"alias": "sub", "url": "v"}]
    reg = SR(base, builtin)
    reg.add_local("dev", "k", "u")
    return reg, base, builtin


def success_cases(reg, base, builtin):
    incoming = [{"alias": "p", "url": "x"}, RecordDict(alias="q"), {"alias": "dev"}]
    return {
        "construct": lambda: SR(base, builtin),
        "construct_default": lambda: SR(),
        "load": reg._load,
        "save": lambda: reg._save(reg._load()),
        "list_all": reg.list_all,
        "get_builtin": lambda: reg.get("ops"),
        "get_stored": lambda: reg.get("dev"),
        "add_local": lambda: reg.add_local("dev", "k", "u", token_endpoint="/t"),
        "remove": lambda: reg.remove("gone"),
        "sync": lambda: reg.sync_from_ops(incoming),
        "bound_method": lambda: reg.get.__func__,
        "signature": lambda: inspect.signature(SR.add_local),
        "repr": lambda: repr(SR.get),
    }


SUCCESS = ["construct", "construct_default", "load", "save", "list_all", "get_builtin",
           "get_stored", "add_local", "remove", "sync", "bound_method", "signature", "repr"]


@pytest.mark.parametrize("case", SUCCESS)
def test_success_path_does_not_leak(env, case):
    assert_no_leak(success_cases(*env)[case])


ATTRS = ["__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__",
         "__annotations__", "__code__", "__globals__", "__closure__", "__dict__"]


def test_method_object_attributes_do_not_leak():
    f = SR.add_local

    def touch():
        for attr in ATTRS:
            getattr(f, attr)
        f.__name__ = f.__name__
        f.__qualname__ = f.__qualname__
        saved = f.__defaults__
        f.__defaults__ = ("x",)
        f.__defaults__ = saved
        f.__kwdefaults__ = {"a": 1}
        f.__kwdefaults__ = None
        f.__annotations__ = dict(f.__annotations__)
        f.extra = object()
        del f.extra
        for attr, value in [("__name__", 1), ("__qualname__", None), ("__defaults__", []),
                            ("__kwdefaults__", ()), ("__annotations__", 5)]:
            try:
                setattr(f, attr, value)
            except TypeError:
                pass
        try:
            f.__code__ = None
        except AttributeError:
            pass

    assert_no_leak(touch)


def test_failure_paths_do_not_leak(env, tmp_path):
    reg, base, builtin = env
    bad = SR(tmp_path / "bad")
    store = bad._path
    none_builtin = SR(tmp_path / "none")
    none_builtin._builtin = None

    def with_file(text, fn):
        def run():
            store.write_text(text)
            fn()
        return run

    cases = [
        raises(TypeError, reg.get),
        raises(TypeError, reg.get, "a", "b"),
        raises(TypeError, reg.get, name="a"),
        raises(TypeError, reg.get, "a", alias="b"),
        raises(TypeError, reg.add_local, "a", url="u", token_endpoint="t"),
        raises(TypeError, reg.add_local, 1, 2, 3),
        raises(TypeError, reg.get, StrSub("x")),
        raises(TypeError, reg._save, None),
        raises(TypeError, SR, builtin_systems=()),
        raises(TypeError, SR, 1, 2, 3),
        raises(sr.SystemNotFoundError, reg.get, "missing"),
        raises(sr.SystemNotFoundError, reg.remove, "ops"),
        raises(TypeError, reg._save, [{"alias": {1, 2}}]),
        raises(TypeError, none_builtin.list_all),
        raises(TypeError, none_builtin.remove, "x"),
        raises(TypeError, SR, 5),
        raises(KeyError, SR, base, [{"url": "u"}]),
        raises(TypeError, SR, base, [None]),
        raises(TypeError, reg.sync_from_ops, [None]),
        raises(KeyError, reg.sync_from_ops, [{"url": "x"}]),
        with_file("{}", raises(TypeError, bad._load)),
        with_file("[1", raises(json.JSONDecodeError, bad.list_all)),
        with_file("null", raises(TypeError, bad.add_local, "a", "b", "c")),
        with_file('[{"url": 1}]', raises(KeyError, bad.get, "a")),
        with_file('[{"alias": "s", "source": "ops_sync"}, 3]', raises(TypeError, bad.sync_from_ops, [])),
    ]
    for fn in cases:
        assert_no_leak(fn)


class _Said(str):
    def __str__(self):
        return "said"


def test_message_fills_do_not_leak(env):
    # Each kind of placeholder: a str subclass as it is (a keyword that the
    # binding caches do not keep), a C string cut inside a character, an
    # integer, a repr, and a lone surrogate in a Chinese message.
    reg = env[0]
    long_name = type("类" * 100, (), {})()
    function = SR.__dict__["get"]
    cases = [
        raises(TypeError, reg.get, "a", **{_Said("别名"): 1}),
        raises(TypeError, reg.get, long_name),
        raises(TypeError, reg.get, "a", "b", "c"),
        raises(sr.SystemNotFoundError, reg.get, "\udcff"),
        lambda: repr(function),
    ]
    for fn in cases:
        assert_no_leak(fn)


def test_get_of_dict_subclass_does_not_leak(tmp_path):
    reg = SR(tmp_path, [RecordDict(alias="d")])
    assert_no_leak(raises(TypeError, reg.get, "d"))


@pytest.mark.parametrize("factory", [
    lambda message: ValueError(message),
    lambda message: KeyError,
    lambda message: 42,
    lambda message: type("Odd", (Exception,), {"__new__": lambda cls: 1}),
], ids=["instance", "class", "not-exception", "class-returning-non-exception"])
def test_raise_rules_do_not_leak(env, monkeypatch, factory):
    reg = env[0]
    monkeypatch.setattr(sr, "SystemNotFoundError", factory)
    assert_no_leak(raises(Exception, reg.get, "missing"))


def test_missing_module_names_do_not_leak(env, monkeypatch):
    reg = env[0]
    monkeypatch.delattr(sr, "json")
    monkeypatch.delattr(sr, "Path")
    monkeypatch.delattr(quelmo.config, "CONFIG_DIR")
    assert_no_leak(raises(NameError, reg.list_all))
    assert_no_leak(raises(ImportError, SR))


def test_lock_timeout_does_not_leak(env, monkeypatch):
    import fcntl  # no debug build of CPython runs on Windows here

    reg = env[0]
    monkeypatch.setattr(sr, "LOCK_TIMEOUT", 0.0)
    fd = os.open(str(reg._path) + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        assert_no_leak(raises(TimeoutError, reg.add_local, "a", "b", "c"))
    finally:
        os.close(fd)


def test_reimport_does_not_leak():
    name = "quelmo.auth.core.system_registry"

    def reimport():
        del sys.modules[name]
        assert importlib.import_module(name) is sr

    assert_no_leak(reimport)


def test_failed_imports_do_not_leak(tmp_path):
    # Each failed exec releases its module; the next attempt starts afresh.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from support import assert_no_leak
        sys.modules["quelmo.auth.exceptions"] = None

        def failed_import():
            try:
                import quelmo.auth.core.system_registry
            except ImportError:
                pass
            else:
                raise SystemExit("import unexpectedly succeeded")

        assert_no_leak(failed_import)
    """)
    out = run_child(script, timeout=None)
    assert out.returncode == 0, out.stderr[-3000:]


def test_arguments_freed_during_call_do_not_leak(tmp_path):
    # The body's own references to the bound values are all given back, also
    # when the caller's argument tuple dies while the body runs.
    class Registry(SR):
        def _load(self):
            holder[0].__setstate__((SR.add_local, (), None, None))
            return []

        def _save(self, systems):
            pass

    holder = [None]

    def call():
        holder[0] = functools.partial(SR.add_local, Registry(tmp_path), "a" + "x", "k", "u")
        holder[0]()

    assert_no_leak(call)


def test_recursion_error_path_does_not_leak(tmp_path):
    class Registry(SR):
        def _load(self):
            return self.list_all()

    def deepest():
        depth = 0

        def down():
            nonlocal depth
            depth += 1
            down()

        try:
            down()
        except RecursionError:
            pass
        return depth

    reg = Registry(tmp_path)
    limit = sys.getrecursionlimit()
    room = deepest()
    sys.setrecursionlimit(200)
    try:
        assert_no_leak(raises(RecursionError, reg.list_all))
    finally:
        sys.setrecursionlimit(limit)
    # Every body gave back its level of the recursion count.
    assert deepest() == room


def test_memory_error_path_does_not_leak(tmp_path):
    # std::bad_alloc in the native copy of a huge path, stopped at the entry
    # barrier: in a child, so that the address-space limit stays there.
    script = textwrap.dedent("""
        import gc, sys
        from _huge_path import address_space, huge_path_registry, used_bytes

        SIZE = 64 * 1024 * 1024
        reg, _ = huge_path_registry(SIZE)
        deltas = [0] * 8  # allocated before measuring
        with address_space(used_bytes() + SIZE * 3 // 2):
            for i in range(11):
                before = sys.gettotalrefcount()
                for call in (lambda: reg._save([]), lambda: reg.add_local("a", "k", "u")):
                    try:
                        call()
                    except MemoryError:
                        pass
                    else:
                        raise SystemExit("no MemoryError")
                gc.collect()
                if i >= 3:
                    deltas[i - 3] = sys.gettotalrefcount() - before
        print(deltas)
    """)

    out = run_child(script, cwd=tmp_path, timeout=None)
    assert out.returncode == 0, out.stderr[-3000:]
    deltas = eval(out.stdout)
    assert not all(d > 0 for d in deltas), deltas


def test_store_and_lock_safety_paths_do_not_leak(env, tmp_path, monkeypatch):
    reg, base, builtin = env
    # An unusable lock file: OSError naming it.
    spoiled = SR(tmp_path / "spoiled")
    (tmp_path / "spoiled" / "systems.json.lock").mkdir()
    # A long target name: shortened lock and temporary names.
    long_named = SR(tmp_path / "long")
    long_named._path = tmp_path / "long" / ("n" * 255)
    # A _save override that calls the store under the lock (shared resolution).
    class Passing(SR):
        def _save(self, systems):
            return super()._save(systems)

    passing = Passing(tmp_path / "passing")
    # A mode that os.chmod would refuse.
    class OrTo:
        def __or__(self, other):
            return 2 ** 40

    def bad_mode():
        monkeypatch.setattr(sr, "stat", type("S", (), {"S_IRUSR": OrTo(), "S_IWUSR": 0o200})())
        try:
            reg._save([])
        except OverflowError:
            pass
        else:
            raise AssertionError("no OverflowError")
        finally:
            monkeypatch.undo()

    for fn in [raises(IsADirectoryError, spoiled.add_local, "a", "b", "c"),
               lambda: long_named.add_local("a", "b", "c"),
               lambda: passing.add_local("a", "b", "c"),
               raises(TypeError, reg._save, [{"alias": {1}}]),
               bad_mode]:
        assert_no_leak(fn)


def test_memory_error_without_gil_does_not_leak(tmp_path):
    # std::bad_alloc thrown while the store has released the GIL (a later
    # copy of the huge path), carried past the point where the GIL is taken
    # back and stopped at the entry barrier: the limits sweep from "the first
    # copy fails" to "every copy fits" (OSError, name too long).
    script = textwrap.dedent("""
        import gc, sys
        from _huge_path import address_space, huge_path_registry, used_bytes

        SIZE = 16 * 1024 * 1024
        reg, _ = huge_path_registry(SIZE)
        used = used_bytes()
        limits = [used + SIZE * tenths // 10 for tenths in range(15, 80, 5)]
        deltas = [0] * 8  # allocated before measuring
        seen = set()
        for i in range(11):
            before = sys.gettotalrefcount()
            for limit in limits:
                with address_space(limit):
                    try:
                        reg._save([])
                    except (MemoryError, OSError) as exc:
                        seen.add(type(exc).__name__)
            gc.collect()
            if i >= 3:
                deltas[i - 3] = sys.gettotalrefcount() - before
        print((sorted(seen), deltas))
    """)

    out = run_child(script, cwd=tmp_path, timeout=None)
    assert out.returncode == 0, out.stderr[-3000:]
    seen, deltas = eval(out.stdout)
    assert seen == ["MemoryError", "OSError"]
    assert not all(d > 0 for d in deltas), deltas
