"""Object lifetime: registries and method objects are freed, cycles through
them are collected, and calls leave their arguments' reference counts alone."""

import gc
import sys
import weakref

import pytest

from support import run_child
from quelmo.auth.core import system_registry as sr


def test_registry_after_del_is_freed(tmp_path):
    r = sr.SystemRegistry(tmp_path, [{"alias": "a"}])
    r.me = r  # a cycle through the instance dict
    ref = weakref.ref(r)
    del r
    gc.collect()
    assert ref() is None


def test_method_object_is_tracked_and_visits_its_fields():
    f = sr.SystemRegistry.get
    assert gc.is_tracked(f)
    marker = object()
    f.marker = marker
    try:
        referents = gc.get_referents(f)
        assert f.__dict__ in referents
        assert f.__code__ in referents and f.__globals__ in referents
    finally:
        del f.marker


def test_method_object_cycle_through_dict_is_collected():
    # Method objects live as long as their class; taking one out of the class
    # leaves a cycle through its __dict__ that only the collector can free.
    script = """
        import gc, weakref
        from quelmo.auth.core.system_registry import SystemRegistry
        f = SystemRegistry.__dict__["remove"]
        delattr(SystemRegistry, "remove")
        f.self_ref = f
        ref = weakref.ref(f)
        del f
        gc.collect()
        print(ref() is None)
    """
    out = run_child(script)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


@pytest.mark.parametrize("call", [
    lambda r, a: r.add_local(*a),
    lambda r, a: r.get(a[0]),
    lambda r, a: r.remove(a[0]),
    lambda r, a: r.get(a[0], alias=a[1]),
    lambda r, a: r.add_local(a[0], a[1]),
    lambda r, a: r.sync_from_ops([{"alias": a[0]}]),
], ids=["add_local", "get", "remove", "multiple-values", "too-few", "sync"])
def test_call_leaves_argument_refcounts_unchanged(tmp_path, call):
    r = sr.SystemRegistry(tmp_path)
    args = ["".join(["alias", "-x"]), "".join(["key", "-y"]), "".join(["url", "-z"])]
    before = [sys.getrefcount(a) for a in args]
    try:
        call(r, args)
    except (TypeError, sr.SystemNotFoundError):
        pass
    gc.collect()
    assert [sys.getrefcount(a) for a in args] == before
