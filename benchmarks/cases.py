"""The benchmark cases: the registries of both implementations, the
statements each case runs and the data they run on, as plans.

Shared by the timed runs (timing.py), the equivalence check, the instruction
and system call counts (instructions.py) and the profiler's loop
(profile_one.py), so that every measurement runs the same statements on the
same data.
"""

import json
import operator
import os
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import pure_registry  # noqa: E402
from data import BUILTIN, ENCODING, dump, incoming_records, stored_records  # noqa: E402
from floor import (FLOOR_LOAD, FLOOR_MERGE, FLOOR_READ, FLOOR_TAIL,  # noqa: E402
                   floor_write)
from quelmo.auth.core import system_registry as native_registry  # noqa: E402
from quelmo.auth.exceptions import SystemNotFoundError  # noqa: E402

IMPLS = {"native": native_registry, "pure": pure_registry}


class Case:
    """The data of one size."""

    def __init__(self, n):
        self.n = n
        self.stored = stored_records(n)
        self.text = dump(self.stored)
        self.first = self.stored[0]["alias"]
        self.last = self.stored[-1]["alias"]
        self.middle = self.stored[n // 2]["alias"]
        self.missing = "no-such-system"
        self.new = "new-system"
        self.incoming = incoming_records(n)
        # What each writer saves, computed by the pure-Python class in memory.
        self.results = {}
        mem = memory_class(pure_registry.SystemRegistry)
        with tempfile.TemporaryDirectory() as d:
            r = mem(d, list(BUILTIN))
            del r._path  # no lock needed for this
            r.prepared = self.stored
            saved = []
            r._save = saved.append
            for name, call in self.writers().items():
                saved.clear()
                call(r)
                self.results[name] = saved[0]

    def writers(self):
        return {
            "add_local (new)": lambda r: r.add_local(self.new, "k" * 32, "https://new.example.com"),
            "add_local (existing)": lambda r: r.add_local(
                self.middle, "k" * 32, "https://moved.example.com"),
            "remove": lambda r: r.remove(self.middle),
            "sync_from_ops": lambda r: r.sync_from_ops(self.incoming),
        }


def memory_class(base):
    class InMemory(base):
        """_load hands back the prepared list; _save discards."""

        prepared = []

        def _load(self):
            return self.prepared

        def _save(self, systems):
            pass

    return InMemory


READ_STMTS = {
    "list_all": "r.list_all()",
    "get (first alias)": "r.get(first)",
    "get (last alias)": "r.get(last)",
    "get (missing alias)": "try:\n    r.get(missing)\nexcept E:\n    pass",
}
WRITE_STMTS = {
    "add_local (new)": "r.add_local(new, key, url_new)",
    "add_local (existing)": "r.add_local(middle, key, url_moved)",
    "remove": "r.remove(middle)",
    "sync_from_ops": "r.sync_from_ops(incoming)",
}
MEMORY_STMTS = {
    **READ_STMTS,
    "add_local (new)": "r.add_local(new, key, url)",
    "add_local (existing)": "r.add_local(middle, key, url)",
    "remove": "r.remove(middle)",
    "sync_from_ops": "r.sync_from_ops(incoming)",
}
TINY_STMTS = {
    "get (tiny data, built-in alias)": "r.get('ops')",
    "list_all (tiny data)": "r.list_all()",
    "add_local (tiny data, keywords)": "r.add_local('a', system_key='k', url='u')",
    "remove (built-in alias, raises)": "try:\n    r.remove('ops')\nexcept E:\n    pass",
    "binding failure: get()": "try:\n    r.get()\nexcept TypeError:\n    pass",
    "binding failure: get(nope=1)": "try:\n    r.get(nope=1)\nexcept TypeError:\n    pass",
    "type test failure: get(None)": "try:\n    r.get(None)\nexcept TypeError:\n    pass",
}


def builtin_index():
    return {s["alias"]: s for s in BUILTIN}


def case_ns(case):
    return {"first": case.first, "last": case.last, "missing": case.missing,
            "middle": case.middle, "new": case.new, "key": "k" * 32,
            "url": "https://x.example.com", "url_new": "https://new.example.com",
            "url_moved": "https://moved.example.com", "incoming": case.incoming,
            "E": SystemNotFoundError, "b": builtin_index(),
            "ig": operator.itemgetter("alias"), "loads": json.loads}


def as_function(stmt, ns):
    """`stmt` as a function of no arguments whose globals are `ns`."""
    g = dict(ns)
    exec("def _f():\n" + textwrap.indent(stmt, "    "), g)
    return g["_f"]


# --- the cases, shared by the timed runs and the instruction counts --------------
#
# Each plan: {"group", "op", "n", "variants": {name: (stmt, ns)}} and, for the
# file-backed writers, "restore": {name: path of the file to restore before
# each call (untimed, or subtracted in instruction counts)}.

def file_read_plans(root, case):
    ns = case_ns(case)
    regs = {name: registry(mod, prepare_dir(root, f"r-{name}-{case.n}", case.text))
            for name, mod in IMPLS.items()}
    floor_path = Path(prepare_dir(root, f"r-floor-{case.n}", case.text)) / "systems.json"
    plans = []
    for op, stmt in READ_STMTS.items():
        variants = {name: (stmt, {**ns, "r": reg}) for name, reg in regs.items()}
        variants["floor"] = (FLOOR_READ + FLOOR_MERGE + FLOOR_TAIL[op], {**ns, "p": floor_path})
        plans.append({"group": "file_reads", "op": op, "n": case.n, "variants": variants})
    return plans


def file_write_plans(root, case):
    ns = case_ns(case)
    dirs = {name: prepare_dir(root, f"w-{name}-{case.n}", case.text)
            for name in list(IMPLS) + ["floor"]}
    regs = {name: registry(mod, dirs[name]) for name, mod in IMPLS.items()}
    floor_path = Path(dirs["floor"]) / "systems.json"
    paths = {name: os.path.join(d, "systems.json") for name, d in dirs.items()}
    plans = []
    for op, stmt in WRITE_STMTS.items():
        variants = {name: (stmt, {**ns, "r": reg}) for name, reg in regs.items()}
        variants["floor"] = ("floor_write(p, result)",
                             {"floor_write": floor_write, "p": floor_path,
                              "result": case.results[op]})
        plans.append({"group": "file_writes", "op": op, "n": case.n, "variants": variants,
                      "restore": paths})
    return plans


def memory_plans(root, case):
    ns = case_ns(case)
    regs = {}
    for name, mod in IMPLS.items():
        r = memory_class(mod.SystemRegistry)(os.path.join(root, f"m-{name}-{case.n}"),
                                             list(BUILTIN))
        r.prepared = case.stored
        regs[name] = r
    plans = []
    for op, stmt in MEMORY_STMTS.items():
        variants = {name: (stmt, {**ns, "r": reg}) for name, reg in regs.items()}
        if op in FLOOR_TAIL:
            variants["floor"] = (FLOOR_LOAD + FLOOR_MERGE + FLOOR_TAIL[op],
                                 {**ns, "r": regs["native"]})
        plans.append({"group": "in_memory", "op": op, "n": case.n, "variants": variants})
    return plans


def tiny_plans(root):
    regs = {}
    for name, mod in IMPLS.items():
        r = memory_class(mod.SystemRegistry)(os.path.join(root, f"c-{name}"), list(BUILTIN[:1]))
        r.prepared = [stored_records(1)[0]]
        regs[name] = r
    return [{"group": "call_overhead", "op": op, "n": None,
             "variants": {name: (stmt, {"r": reg, "E": SystemNotFoundError})
                          for name, reg in regs.items()}}
            for op, stmt in TINY_STMTS.items()]


def prepare_dir(root, name, text):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "systems.json")
    write_plain(p, text)
    return d


def write_plain(path, text):
    """Restores a file without fsync (untimed)."""
    with open(path, "w", encoding=ENCODING) as f:
        f.write(text)
    os.chmod(path, 0o600)


def registry(mod, d):
    return mod.SystemRegistry(d, list(BUILTIN))
