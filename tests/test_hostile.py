"""Hostile callers: whatever the arguments, records, overrides and paths do,
every call ends in a result or an ordinary exception.

The first tests are the crashes found by trying the module as a hostile
caller would; each runs in a child interpreter, so that a crash fails that
test only.  The property test then throws generated hostile objects at every
method in this process (under the sanitizer build, any memory error ends the
run there).
"""

import gc
import os
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import WINDOWS, BadBool, run_child
from quelmo.auth.core import system_registry as sr

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# A stored alias repeated three times, none of the records a dict: the middle
# record's get("source") empties every list that holds it, including the one
# sync_from_ops keeps of the alias's earlier records while it walks it.
EMPTIED_WHILE_WALKED = """
    import gc, tempfile
    from quelmo.auth.core.system_registry import SystemRegistry

    class Record:
        def __init__(self, source, empties=False):
            self.source, self.empties = source, empties

        def __getitem__(self, key):
            return "dup"

        def get(self, key):
            if self.empties:
                self.empties = False
                for holder in gc.get_referrers(self):
                    if isinstance(holder, list):
                        holder.clear()
            return self.source

    saved = []

    class Registry(SystemRegistry):
        def _load(self):
            return [Record("local"), Record("ops_sync", empties=True), Record("ops_sync")]

        def _save(self, systems):
            saved.append(systems)

    Registry(tempfile.mkdtemp()).sync_from_ops([])
    print([r.source for r in saved[0]])
"""

# functools.partial hands its own argument tuple to the vectorcall; _load
# replaces the partial's state, and with it frees that tuple, the registry
# and the three strings while add_local still runs.
ARGUMENTS_FREED = """
    import functools, tempfile
    from quelmo.auth.core.system_registry import SystemRegistry as SR

    saved = []

    class Registry(SR):
        def _load(self):
            p.__setstate__((SR.add_local, (), None, None))
            junk = [str(i) * 40 for i in range(2000)]  # reuses the freed memory
            return []

        def _save(self, systems):
            saved.append(systems)

    tag = str(id(saved))
    p = functools.partial(SR.add_local, Registry(tempfile.mkdtemp()), "a" + tag, "k" + tag,
                          "u" + tag)
    p()
    record = saved[0][0]
    print(record["alias"] == "a" + tag, record["system_key"] == "k" + tag, record["url"] == "u" + tag)
"""

# list_all -> _load -> list_all ...: each level is one body and one Python
# frame, and both must count against the limit, or 3.10 and 3.11 run out of
# C stack long before the limit is reached.  From 3.14 Py_EnterRecursiveCall
# measures the C stack instead of counting levels ("Stack overflow (used N
# kB)"), so there the depth no longer follows the limit.  The sanitizer build's frames are
# several times larger, so there the walk runs on a thread with a larger
# stack; the depth reached still shows whether the bodies counted.
RECURSION = """
    import sys, tempfile, threading
    from quelmo.auth.core.system_registry import SystemRegistry

    LIMIT = 12000
    sys.setrecursionlimit(LIMIT)
    depth = 0

    class Registry(SystemRegistry):
        def _load(self):
            global depth
            depth += 1
            return self.list_all()

    def run():
        try:
            Registry(tempfile.mkdtemp()).list_all()
        except RecursionError as exc:
            if sys.version_info >= (3, 14):
                # The C stack's own guard, whatever the limit: the walk went
                # deep and stopped with room to spare.
                print("RecursionError", str(exc).startswith("Stack overflow (used "), depth > 100)
            else:
                print("RecursionError", str(exc).startswith("maximum recursion depth exceeded"),
                      depth <= LIMIT // 2)

    if len(sys.argv) > 1:
        threading.stack_size(int(sys.argv[1]))
        walker = threading.Thread(target=run)
        walker.start()
        walker.join()
    else:
        run()
"""

# A path of 200 MB fits in memory once (the bytes object of os.fsencode) but
# not twice: the native copy of it fails with std::bad_alloc, which must come
# out as MemoryError (from the store and from the writers' lock), after which
# the interpreter and the registry work as before.
OUT_OF_MEMORY = """
    from _huge_path import address_space, huge_path_registry, used_bytes

    SIZE = 200 * 1024 * 1024
    registry, good = huge_path_registry(SIZE)
    outcomes = []
    with address_space(used_bytes() + SIZE * 3 // 2):
        for call in (lambda: registry._save([]), lambda: registry.add_local("a", "k", "u")):
            try:
                call()
            except MemoryError:
                outcomes.append("MemoryError")
    registry._path = good
    registry.add_local("a", "k", "u")
    print(outcomes, [s["alias"] for s in registry.list_all()])
"""

# The same 200 MB path, under address-space limits that let the first native
# copy succeed: a later copy is made while the store has released the GIL
# (resolving links, naming the temporary file), and its std::bad_alloc must
# still come out as MemoryError instead of unwinding past the point where the
# GIL is taken back.  Each limit ends in MemoryError, or in the OSError of a
# name too long once every copy fits.
OUT_OF_MEMORY_WITHOUT_GIL = """
    from _huge_path import address_space, huge_path_registry, used_bytes

    SIZE = 200 * 1024 * 1024
    registry, good = huge_path_registry(SIZE)
    used = used_bytes()
    outcomes = set()
    for tenths in range(15, 80, 5):
        with address_space(used + SIZE * tenths // 10):
            try:
                registry._save([])
            except MemoryError:
                outcomes.add("MemoryError")
            except OSError as exc:
                outcomes.add(type(exc).__name__)
    registry._path = good
    registry.add_local("a", "k", "u")
    print(sorted(outcomes), [s["alias"] for s in registry.list_all()])
"""

NO_RLIMIT = pytest.mark.posix_only("limits the address space with resource.setrlimit")

FAULTS = [
    pytest.param(EMPTIED_WHILE_WALKED, "['local']", id="sync-earlier-records-emptied"),
    pytest.param(ARGUMENTS_FREED, "True True True", id="arguments-freed-during-call"),
    pytest.param(RECURSION, "RecursionError True True", id="recursion-through-load"),
    pytest.param(OUT_OF_MEMORY, "['MemoryError', 'MemoryError'] ['a']", id="out-of-memory-path",
                 marks=[pytest.mark.skipif(
                     UNDER_ASAN, reason="AddressSanitizer's operator new reports running out "
                     "of memory and exits instead of throwing std::bad_alloc"), NO_RLIMIT]),
    pytest.param(OUT_OF_MEMORY_WITHOUT_GIL, "['MemoryError', 'OSError'] ['a']",
                 id="out-of-memory-without-gil",
                 marks=[pytest.mark.skipif(
                     UNDER_ASAN, reason="AddressSanitizer's operator new reports running out "
                     "of memory and exits instead of throwing std::bad_alloc"), NO_RLIMIT]),
]


@pytest.mark.parametrize("script, expected", FAULTS)
def test_hostile_caller_fault_ends_in_result_or_exception(tmp_path, script, expected):
    # The recursion limit is sized for Linux's 8 MB main stack: AddressSanitizer's
    # bigger frames and Windows' 2 MB one run the walk in a thread with room.
    # (Windows takes a thread stack below 256 MB only.)
    room = (64 if WINDOWS else 256) * 1024 * 1024
    args = [str(room)] if (UNDER_ASAN or WINDOWS) and script is RECURSION else []
    child = run_child(script, *args, cwd=tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip().splitlines()[-1] == expected


def test_sync_from_ops_earlier_records_index_replaced_ends_in_result(tmp_path):
    """The private index of an alias's earlier records is reachable through the
    garbage collector; code that puts something other than a list there while
    the stored list is indexed must not make the next record fail inside the
    interpreter (SystemError from a list operation on a non-list)."""

    class Record:
        def __init__(self, source, replaces=False):
            self.source, self.replaces = source, replaces

        def __getitem__(self, key):
            if self.replaces:
                self.replaces = False
                for held in gc.get_referrers(records[0]):
                    if type(held) is list and held is not records:
                        for index in gc.get_referrers(held):
                            if type(index) is dict:
                                index["dup"] = 42
            return "dup"

        def get(self, key):
            return self.source

    records = [Record("local"), Record("local"), Record("ops_sync", replaces=True)]
    saved = []

    class Registry(sr.SystemRegistry):
        def _load(self):
            return records

        def _save(self, systems):
            saved.append(systems)

    Registry(tmp_path).sync_from_ops([])
    # Only the record seen after the index changed is left as an earlier one.
    assert saved == [[records[1]]]


# --- property test ------------------------------------------------------------


class Hostile(Exception):
    """The only exception the hostile objects raise of their own."""


def odd_bool():
    """A comparison result whose truth value is itself hostile."""
    return BadBool(Hostile("bool"))


class World:
    """One example: the registry and how deep hostile code has re-entered it."""

    def __init__(self, reenter_op):
        self.registry = None
        self.depth = 0
        self.reenter_op = reenter_op


def act(world, behaviour, owner):
    """Runs `behaviour` inside a dunder of `owner`; True when the dunder must
    return an odd value."""
    if behaviour == "raise":
        raise Hostile(owner.__class__.__name__)
    if behaviour == "mutate":
        # Everything that holds the object, the module's own lists and
        # dicts included, as far as the garbage collector can see them.
        for holder in gc.get_referrers(owner):
            if type(holder) is list:
                holder.clear()
            elif type(holder) is dict and holder:
                holder.popitem()
    elif behaviour == "reenter" and world.registry is not None and world.depth < 2:
        world.depth += 1
        try:
            OPERATIONS[world.reenter_op](world.registry, "a", [{"alias": "a"}])
        except Exception:
            pass
        finally:
            world.depth -= 1
    return behaviour == "odd"


class HostileKey:
    """An alias whose hash equals that of a str, so that it meets str keys."""

    def __init__(self, world, name, on_hash, on_eq):
        self.world, self.name, self.on_hash, self.on_eq = world, name, on_hash, on_eq

    def __hash__(self):
        if act(self.world, self.on_hash, self):
            return 2**100
        return hash(self.name)

    def __eq__(self, other):
        if act(self.world, self.on_eq, self):
            return odd_bool()
        return other == self.name or (isinstance(other, HostileKey) and other.name == self.name)


class HostileRecord:
    """A mapping that is not a dict: subscription, get and keys are hostile."""

    def __init__(self, world, fields, on_item, on_get, on_keys):
        self.world, self.fields = world, fields
        self.on_item, self.on_get, self.on_keys = on_item, on_get, on_keys

    def __getitem__(self, key):
        if act(self.world, self.on_item, self):
            return []  # an unhashable alias
        return self.fields[key]

    def get(self, key, default=None):
        if act(self.world, self.on_get, self):
            return odd_bool()
        return self.fields.get(key, default)

    def keys(self):
        if act(self.world, self.on_keys, self):
            return 5
        return list(self.fields)


class HostilePath:
    """A _path with __fspath__ and the pathlib methods the store calls."""

    def __init__(self, real, world=None, behaviour="ok"):
        self.real, self.world, self.behaviour = Path(real), world, behaviour

    def _act(self):
        return self.world is not None and act(self.world, self.behaviour, self)

    def __fspath__(self):
        if self._act():
            return 42
        return str(self.real)

    def exists(self):
        return self._act() or self.real.exists()

    def read_text(self):
        if self._act():
            return b"[]"
        return self.real.read_text()

    def write_text(self, text):
        self._act()
        return self.real.write_text(text)

    def chmod(self, mode):
        self._act()
        return self.real.chmod(mode)


BEHAVIOURS = ["ok", "raise", "odd", "mutate", "reenter"]
behaviour = st.one_of(st.just("ok"), st.sampled_from(BEHAVIOURS))
names = st.sampled_from(["a", "b"])
alias_plan = st.one_of(names, st.tuples(st.just("key"), names, behaviour, behaviour))
source = st.sampled_from([None, "local", "ops_sync", "odd"])
record_plan = st.one_of(
    st.tuples(st.just("dict"), alias_plan, source),
    st.tuples(st.just("mapping"), alias_plan, source, behaviour, behaviour, behaviour),
    st.tuples(st.just("junk"), st.sampled_from([None, 3, "text", (), "missing-alias"])),
)
records_plan = st.lists(record_plan, max_size=4)


def make_alias(world, plan):
    if isinstance(plan, str):
        return plan
    _, name, on_hash, on_eq = plan
    return HostileKey(world, name, on_hash, on_eq)


def make_record(world, plan):
    kind = plan[0]
    if kind == "junk":
        return {"url": "u"} if plan[1] == "missing-alias" else plan[1]
    fields = {"alias": make_alias(world, plan[1]), "url": "https://example.com"}
    if plan[2] is not None:
        fields["source"] = odd_bool() if plan[2] == "odd" else plan[2]
    if kind == "dict":
        return fields
    return HostileRecord(world, fields, *plan[3:])


def make_records(world, plans):
    return [make_record(world, plan) for plan in plans]


def op_list_all(reg, alias, records):
    result = reg.list_all()
    assert type(result) is list
    return result


def op_get(reg, alias, records):
    result = reg.get(alias)
    assert type(result) is dict
    return result


def op_add_local(reg, alias, records):
    assert reg.add_local(alias, "k-0123456789", "https://example.com") is None


def op_remove(reg, alias, records):
    assert reg.remove(alias) is None


def op_sync(reg, alias, records):
    assert reg.sync_from_ops(records) is None


def op_init(reg, alias, records):
    assert type(reg).__init__(reg, reg._path.parent, records) is None


OPERATIONS = {"list_all": op_list_all, "get": op_get, "add_local": op_add_local,
              "remove": op_remove, "sync": op_sync, "init": op_init}

load_plan = st.one_of(
    st.just(("inherit",)),
    st.tuples(st.sampled_from(["list", "tuple", "generator", "reenter", "mutate"]), records_plan),
    st.sampled_from([("none",), ("raise",), ("int",)]),
)
save_plan = st.sampled_from(["inherit", "keep", "raise", "mutate", "reenter"])
path_plan = st.one_of(st.just("real"), behaviour)
stored_text = st.sampled_from(['[{"alias": "a", "source": "local"}, {"alias": "b"}]',
                               '[{"alias": "a", "source": "ops_sync"}, {"alias": "a"}]',
                               "null", "[1, 2]", "{}", "[", None])
operation_plan = st.tuples(st.sampled_from(sorted(OPERATIONS)), st.sampled_from(["a", "b", "z"]),
                           records_plan)


def make_registry(world, base, load, save, path, builtin):
    class Registry(sr.SystemRegistry):
        pass

    if load[0] != "inherit":
        def _load(self):
            kind = load[0]
            if kind == "raise":
                raise Hostile("_load")
            if kind in ("none", "int"):
                return None if kind == "none" else 7
            records = make_records(world, load[1])
            if kind == "tuple":
                return tuple(records)
            if kind == "generator":
                return (r for r in records)
            if kind in ("reenter", "mutate"):
                act(world, kind, records)
            return records

        Registry._load = _load
    if save != "inherit":
        def _save(self, systems):
            if save == "raise":
                raise Hostile("_save")
            if save == "mutate":
                systems.clear()
            elif save == "reenter":
                act(world, "reenter", systems)

        Registry._save = _save
    reg = Registry(base, make_records(world, builtin))
    if path != "real":
        reg._path = HostilePath(reg._path, world, path)
    return reg


def settle(call):
    """The result of `call()`, or None when it raised an ordinary exception."""
    try:
        return call()
    except AssertionError:
        raise
    except Exception as exc:
        # SystemError is what the interpreter raises when a C function breaks
        # the rules (NULL without an exception, a result with one set, a bad
        # internal call).
        assert not isinstance(exc, SystemError), repr(exc)
        return None


@settings(max_examples=150, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(load=load_plan, save=save_plan, path=path_plan, stored=stored_text,
       builtin=records_plan, operations=st.lists(operation_plan, min_size=1, max_size=3),
       reenter_op=st.sampled_from(sorted(OPERATIONS)))
def test_hostile_objects_end_in_result_or_exception(load, save, path, stored, builtin,
                                                    operations, reenter_op):
    saved_timeout = sr.LOCK_TIMEOUT
    # A _save that calls another writer of the same file would otherwise
    # wait for itself for the whole timeout.
    sr.LOCK_TIMEOUT = 0.0
    try:
        with tempfile.TemporaryDirectory() as tmp:
            base = Path(tmp)
            if stored is not None:
                (base / "systems.json").write_text(stored)
            world = World(reenter_op)
            reg = settle(lambda: make_registry(world, base, load, save, path, builtin))
            if reg is None:
                return
            world.registry = reg
            for name, alias, records in operations:
                settle(lambda: OPERATIONS[name](reg, alias, make_records(world, records)))
            world.registry = None
    finally:
        sr.LOCK_TIMEOUT = saved_timeout
