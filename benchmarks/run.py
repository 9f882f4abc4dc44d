#!/usr/bin/env python3
"""Benchmarks of quelmo.auth.core.system_registry.

Compares the C++ extension, in one run on one machine, with

* the pure-Python equivalent in benchmarks/pure_registry.py, and
* the floor: what the same interpreter spends on the file and JSON work alone
  (``Path.exists()`` + ``read_text()`` + ``json.loads()`` for reads; that read
  plus ``json.dumps()`` and the same durable atomic write for writes).

Run it through ``tools/bench.sh``, which installs the package into a virtual
environment first.  Options: ``--quick`` (fewer repetitions, for trying the
harness out), ``--out FILE`` (default docs/benchmarks.md), ``--json FILE``
(every sample), ``--dir DIR`` (where the disk-backed files live).

Timing: timeit-style loops (``timeit.Timer``, garbage collector off), each
calibrated to a minimum time per repeat; the repeats of the variants being
compared are interleaved, and the median per call is reported.  File-backed
writes are timed one call at a time, the file being restored (untimed)
before every call, again interleaved across the variants.
"""

import argparse
import datetime
import fcntl
import gc
import hashlib
import json
import locale
import operator
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
import timeit
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import pure_registry  # noqa: E402
from quelmo.auth.core import system_registry as native_registry  # noqa: E402
from quelmo.auth.exceptions import SystemNotFoundError  # noqa: E402

SIZES = (10, 1000, 10000)
IMPLS = {"native": native_registry, "pure": pure_registry}
TOKEN = "/api/auth/cli-token"
ENCODING = locale.getpreferredencoding(False)
MEMORY_CALLS = 100_000
# "Flat": the resident size grows by less than this over the second half of
# the calls.  A leak grows linearly (one leaked byte per call is about 49 KiB
# over 50,000 calls); the allocator's one-off growth while it settles does not.
FLAT_LIMIT_KIB = 64


# --- data --------------------------------------------------------------------

def _key(i, salt=""):
    return hashlib.sha256(f"{salt}{i}".encode()).hexdigest()[:32]


def _alias(i):
    # Mostly ASCII aliases, every tenth a Chinese one (written as itself).
    return f"运营{i:05d}" if i % 10 == 7 else f"sys-{i:05d}"


def _ops_fields(i, alias, revision):
    return {
        "alias": alias,
        "system_key": _key(i, f"ops{revision}"),
        "url": f"https://sys-{i:05d}.corp.example.com:8443",
        "token_endpoint": TOKEN,
        "name": f"业务系统 {i:05d}",
        "env": ("prod", "staging", "dev")[i % 3],
        "updated_at": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T08:{i % 60:02d}:00Z",
    }


def stored_records(n):
    """The stored list: even positions local, odd ones synchronised."""
    records = []
    for i in range(n):
        alias = _alias(i)
        if i % 2 == 0:
            records.append({
                "alias": alias,
                "system_key": _key(i),
                "url": f"https://sys-{i:05d}.corp.example.com",
                "token_endpoint": TOKEN,
                "source": "local",
            })
        else:
            rec = _ops_fields(i, alias, 1)
            rec["source"] = "ops_sync"
            records.append(rec)
    return records


def incoming_records(n):
    """A list fetched from the back end: n records, half of them with aliases
    that are stored (positions n/4 .. 3n/4, local and synchronised ones), the
    other half new; no `source` key."""
    half = n // 2
    start = n // 4
    out = [_ops_fields(i, _alias(i), 2) for i in range(start, start + half)]
    out += [_ops_fields(100_000 + j, f"ops-new-{j:05d}", 2) for j in range(n - half)]
    return out


BUILTIN = [
    {"alias": "ops", "system_key": "ops", "url": "https://ops.quelmo.example.com",
     "token_endpoint": TOKEN, "source": "builtin"},
    {"alias": "tarnis", "system_key": "tarnis", "url": "https://tarnis.quelmo.example.com",
     "token_endpoint": TOKEN, "source": "builtin"},
]


def dump(systems):
    return json.dumps(systems, ensure_ascii=False, indent=2)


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


# --- timing --------------------------------------------------------------------

def calibrate(timer, min_time):
    number = 1
    while True:
        t = timer.timeit(number)
        if t >= min_time or number >= 10_000_000:
            return number
        if t <= 0:
            number *= 10
        else:
            number = max(number + 1, int(number * min_time * 1.1 / t))


def bench_loops(variants, repeats, min_time):
    """variants: name -> (stmt, namespace).  Median seconds per call."""
    timers = {name: timeit.Timer(stmt, globals=ns) for name, (stmt, ns) in variants.items()}
    numbers = {name: calibrate(t, min_time) for name, t in timers.items()}
    samples = {name: [] for name in timers}
    names = list(timers)
    for r in range(repeats):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            samples[name].append(timers[name].timeit(numbers[name]) / numbers[name])
    return {name: summarise(s) for name, s in samples.items()}


def bench_calls(variants, prepare, iterations):
    """Times one call at a time; `prepare(name)` runs untimed before each."""
    samples = {name: [] for name in variants}
    names = list(variants)
    enabled = gc.isenabled()
    gc.disable()
    try:
        for i in range(iterations):
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                prepare(name)
                fn = variants[name]
                t0 = time.perf_counter()
                fn()
                samples[name].append(time.perf_counter() - t0)
    finally:
        if enabled:
            gc.enable()
    return {name: summarise(s) for name, s in samples.items()}


def summarise(samples):
    s = sorted(samples)
    q = statistics.quantiles(s, n=4) if len(s) >= 4 else [s[0], statistics.median(s), s[-1]]
    med = statistics.median(s)
    return {"median": med, "iqr_pct": 100.0 * (q[2] - q[0]) / med if med else 0.0,
            "min": s[0], "n": len(s), "samples": samples}


# --- the floor -------------------------------------------------------------------

_floor_counter = 0
LOCK_FLAGS = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW


def durable_atomic_write(path, text):
    """The durable atomic write without anything else: exclusive owner-only
    temporary file, write, fsync, fchmod, rename, fsync of the directory."""
    global _floor_counter
    _floor_counter += 1
    directory = os.path.dirname(path)
    temp = os.path.join(directory, f".systems.json.{os.getpid()}.floor.{_floor_counter}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        data = memoryview(text.encode(ENCODING))
        while data:
            data = data[os.write(fd, data):]
        os.fsync(fd)
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)
    os.rename(temp, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def floor_read(p):
    if p.exists():
        return json.loads(p.read_text())
    return []


def floor_write(p, result):
    """A writer's floor: the lock (open + flock + close of the lock file,
    held around the rest), the read, json.dumps of what the operation saves
    and the durable atomic write."""
    fd = os.open(str(p) + ".lock", LOCK_FLAGS, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        floor_read(p)
        durable_atomic_write(str(p), dump(result))
    finally:
        os.close(fd)


# The floors as statements, run the way the operations are (timeit loops, or
# the instruction-count loop of instructions.py).  `s` is the stored list;
# the merged view is what C builtins alone make of it (the "C-builtins
# merge"): the built-in index copied, updated from (alias, record) pairs
# made by map/itemgetter/zip, and its values listed.
FLOOR_READ = "s = loads(p.read_text()) if p.exists() else []\n"
FLOOR_LOAD = "s = r._load()\n"
FLOOR_MERGE = "m = b.copy()\nm.update(zip(map(ig, s), s))\n"
FLOOR_TAIL = {
    "list_all": "list(m.values())",
    "get (first alias)": "m.get(first)",
    "get (last alias)": "m.get(last)",
    # A missing alias: the lookup, and the error the operation must raise.
    "get (missing alias)": ("if m.get(missing) is None:\n    try:\n"
                            "        raise E(\"系统 '\" + missing + \"' 未注册\")\n"
                            "    except E:\n        pass"),
}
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


# --- environment ------------------------------------------------------------------

def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fs_type(path):
    best, kind = "", "unknown"
    try:
        real = os.path.realpath(path)
        with open("/proc/mounts", encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                mnt = parts[1]
                if (real == mnt or real.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best):
                    best, kind = mnt, parts[2]
    except OSError:
        pass
    return kind


def rss_kib():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def git_describe():
    try:
        root = HERE.parent
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return head + (" (src/ modified)" if dirty else "") if head else "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


# --- setup helpers ----------------------------------------------------------------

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


# --- equivalence check --------------------------------------------------------------

def check_equivalence(root, cases, log):
    """The two implementations give the same results and the same bytes."""
    problems = []
    for case in cases:
        tag = f"n={case.n}"
        regs = {name: registry(mod, prepare_dir(root, f"eq-{name}-{case.n}", case.text))
                for name, mod in IMPLS.items()}
        a, b = regs["native"], regs["pure"]
        if a.list_all() != b.list_all():
            problems.append(f"{tag}: list_all differs")
        for alias in (case.first, case.last, "ops"):
            if a.get(alias) != b.get(alias):
                problems.append(f"{tag}: get({alias!r}) differs")
        for reg in (a, b):
            try:
                reg.get(case.missing)
                problems.append(f"{tag}: get(missing) did not raise")
            except SystemNotFoundError:
                pass
        for op, call in case.writers().items():
            outs = {}
            for name, reg in regs.items():
                write_plain(str(reg._path), case.text)
                call(reg)
                data = Path(reg._path).read_bytes()
                mode = stat_mode(reg._path)
                leftovers = [f for f in os.listdir(os.path.dirname(reg._path))
                             if f.endswith(".tmp")]
                outs[name] = (data, mode, leftovers)
            expected = dump(case.results[op]).encode(ENCODING)
            for name, (data, mode, leftovers) in outs.items():
                if data != expected:
                    problems.append(f"{tag}: {op}: {name} wrote other bytes than expected")
                if mode != 0o600:
                    problems.append(f"{tag}: {op}: {name} left mode {mode:o}")
                if leftovers:
                    problems.append(f"{tag}: {op}: {name} left {leftovers}")
    for p in problems:
        log("EQUIVALENCE: " + p)
    return problems


def stat_mode(path):
    return os.stat(path).st_mode & 0o777


# --- the benchmark groups ---------------------------------------------------------------

def bench_file_reads(root, cases, repeats, min_time, log):
    rows = []
    for case in cases:
        for plan in file_read_plans(root, case):
            res = bench_loops(plan["variants"], repeats, min_time)
            rows.append({"op": plan["op"], "n": case.n, **res})
            log(f"  file read   {plan['op']:24s} n={case.n:<6d} " + fmt_row(res))
    return rows


def bench_file_writes(root, cases, iterations, log):
    rows = []
    for case in cases:
        for plan in file_write_plans(root, case):
            paths = plan["restore"]

            def prepare(name, paths=paths, text=case.text):
                write_plain(paths[name], text)

            variants = {name: as_function(stmt, ns)
                        for name, (stmt, ns) in plan["variants"].items()}
            res = bench_calls(variants, prepare, iterations(case.n))
            rows.append({"op": plan["op"], "n": case.n, **res})
            log(f"  file write  {plan['op']:24s} n={case.n:<6d} " + fmt_row(res))
    return rows


def bench_in_memory(root, cases, repeats, min_time, log):
    rows = []
    for case in cases:
        for plan in memory_plans(root, case):
            res = bench_loops(plan["variants"], repeats, min_time)
            rows.append({"op": plan["op"], "n": case.n, **res})
            log(f"  in memory   {plan['op']:24s} n={case.n:<6d} " + fmt_row(res))
        # The module's work must not have changed the prepared list.
        assert case.stored == stored_records(case.n), "prepared list was mutated"
    return rows


def bench_call_overhead(root, repeats, min_time, log):
    rows = []
    for plan in tiny_plans(root):
        res = bench_loops(plan["variants"], repeats, min_time)
        rows.append({"op": plan["op"], "n": None, **res})
        log(f"  call        {plan['op']:32s} " + fmt_row(res))
    return rows


def bench_lock_cost(root, repeats, min_time):
    lock = os.path.join(root, "lockcost.lock")
    ns = {"os": os, "fcntl": fcntl, "lock": lock, "flags": LOCK_FLAGS,
          "ex": fcntl.LOCK_EX | fcntl.LOCK_NB}
    stmt = "fd = os.open(lock, flags, 0o600)\nfcntl.flock(fd, ex)\nos.close(fd)"
    return bench_loops({"lock": (stmt, ns)}, repeats, min_time)["lock"]


# --- memory (run in a child process) ---------------------------------------------------

def memory_child(workdir, calls):
    mod = native_registry
    case_n = 10
    stored = stored_records(case_n)
    text = dump(stored)
    incoming = incoming_records(case_n)
    middle = stored[case_n // 2]["alias"]
    last = stored[-1]["alias"]
    fdir = prepare_dir(workdir, "mem-file", text)
    f = registry(mod, fdir)
    m = memory_class(mod.SystemRegistry)(os.path.join(workdir, "mem-mem"), list(BUILTIN))
    m.prepared = stored

    def catch(fn, exc):
        def run():
            try:
                fn()
            except exc:
                pass
        return run

    # The store (_load, _save, the lock) is the same code for every writer,
    # so one file-backed writer runs through it; the bodies of all the
    # operations run in memory as well.
    ops = [
        ("file: list_all", f.list_all),
        ("file: get (missing alias)", catch(lambda: f.get("missing"), SystemNotFoundError)),
        ("file: add_local (existing)", lambda: f.add_local(middle, "k", "u")),
        ("memory: list_all", m.list_all),
        ("memory: get (last alias)", lambda: m.get(last)),
        ("memory: get (missing alias)", catch(lambda: m.get("missing"), SystemNotFoundError)),
        ("memory: add_local (new)", lambda: m.add_local("new", "k", "u")),
        ("memory: add_local (existing)", lambda: m.add_local(middle, "k", "u")),
        ("memory: remove", lambda: m.remove(middle)),
        ("memory: sync_from_ops", lambda: m.sync_from_ops(incoming)),
        ("remove (built-in, raises)", catch(lambda: m.remove("ops"), SystemNotFoundError)),
        ("binding failure: get()", catch(lambda: m.get(), TypeError)),
        ("binding failure: get(nope=1)", catch(lambda: m.get(nope=1), TypeError)),
        ("type test failure: get(None)", catch(lambda: m.get(None), TypeError)),
    ]
    out = []
    steps = 10
    for name, fn in ops:
        for _ in range(5000):
            fn()
        gc.collect()
        rss = [rss_kib()]
        objects_before = len(gc.get_objects())
        t0 = time.perf_counter()
        for _ in range(steps):
            for _ in range(calls // steps):
                fn()
            gc.collect()
            rss.append(rss_kib())
        elapsed = time.perf_counter() - t0
        out.append({"op": name, "calls": calls // steps * steps, "rss_kib": rss,
                    "rss_before_kib": rss[0], "rss_after_kib": rss[-1],
                    "gc_objects_delta": len(gc.get_objects()) - objects_before,
                    "seconds": elapsed})
    return out


def bench_memory(calls, log):
    shm = "/dev/shm"
    base = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    workdir = tempfile.mkdtemp(prefix="quelmo-bench-mem-", dir=base)
    try:
        proc = subprocess.run(
            [sys.executable, str(Path(__file__).resolve()), "--memory-child", workdir,
             "--calls", str(calls)],
            capture_output=True, text=True, check=True)
        rows = json.loads(proc.stdout)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for r in rows:
        log(f"  memory      {r['op']:32s} RSS {r['rss_before_kib']} -> {r['rss_after_kib']} KiB"
            f" (second half {second_half(r):+d})  objects {r['gc_objects_delta']:+d}"
            f"  ({r['seconds']:.1f} s)")
    return rows, fs_type(workdir)


# --- formatting ------------------------------------------------------------------------------

def fmt_time(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs" if seconds < 1e-5 else f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1e3:.2f} ms"


def fmt_row(res):
    parts = [f"{k} {fmt_time(v['median'])}" for k, v in res.items() if isinstance(v, dict)]
    if "pure" in res:
        parts.append(f"n/p {ratio(res, 'native', 'pure'):.2f}")
    if "floor" in res:
        parts.append(f"n/f {ratio(res, 'native', 'floor'):.2f}")
    return "  ".join(parts)


def ratio(row, a, b):
    """Median of the ratios of samples taken in the same round (the variants
    of one round run back to back, so a slower spell of the machine hits
    both); robust against the drift of a shared virtual machine."""
    xs, ys = row[a]["samples"], row[b]["samples"]
    return statistics.median(x / y for x, y in zip(xs, ys))


def verdict(ok):
    return "met" if ok else "**missed**"


def table(headers, rows):
    lines = ["| " + " | ".join(headers) + " |",
             "|" + "|".join("---" if i == 0 else "---:" for i in range(len(headers))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def floor_table(rows, limit, spread=False, verdicts=True):
    headers = ["operation", "records", "native", "pure Python", "floor",
               "native ÷ pure", "native ÷ floor"]
    if spread:
        headers.append("IQR native / floor")
    if verdicts:
        headers.append(f"≤ {limit:.2f}× floor")
    out = []
    for r in rows:
        nf = ratio(r, "native", "floor")
        line = [r["op"], f"{r['n']:,}", fmt_time(r["native"]["median"]),
                fmt_time(r["pure"]["median"]), fmt_time(r["floor"]["median"]),
                f"{ratio(r, 'native', 'pure'):.2f}", f"{nf:.2f}"]
        if spread:
            line.append(f"{r['native']['iqr_pct']:.0f}% / {r['floor']['iqr_pct']:.0f}%")
        if verdicts:
            line.append(verdict(nf <= limit))
        out.append(line)
    return table(headers, out)


def second_half(r):
    rss = r["rss_kib"]
    return rss[-1] - rss[len(rss) // 2]


def memory_flat(r):
    return second_half(r) < FLAT_LIMIT_KIB


def memory_table(rows, kind):
    out = []
    for r in rows:
        grow = r["rss_after_kib"] - r["rss_before_kib"]
        out.append([r["op"], f"{r['calls']:,}", f"{r['rss_before_kib']:,}",
                    f"{r['rss_after_kib']:,}", f"{grow:+,}", f"{second_half(r):+,}",
                    f"{r['gc_objects_delta']:+d}", verdict(memory_flat(r))])
    return table(["operation (10 records; file on " + kind + ")", "calls", "RSS before (KiB)",
                  "RSS after (KiB)", "growth (KiB)", "second half (KiB)", "gc objects",
                  "flat"], out)


FLOORS_TEXT = [
    "*read*: `Path.exists()`, `Path.read_text()`, `json.loads()` of `systems.json` (what"
    " the store's `_load` must do: it calls the path object's methods);",
    "*C-builtins merge* (operations that merge the built-in systems with the stored ones:"
    " `list_all`, `get`): `merged = builtin.copy();"
    " merged.update(zip(map(operator.itemgetter(\"alias\"), stored), stored))`, then"
    " `list(merged.values())` for `list_all` and `merged.get(alias)` for `get` (a missing"
    " alias adds raising and catching the `SystemNotFoundError` with its message);",
    "*lock* (writers): `os.open` + `fcntl.flock(LOCK_EX | LOCK_NB)` + `os.close` of"
    " `systems.json.lock`, held around the read and the write;",
    "*json.dumps of the operation's own output* (writers): `json.dumps(result,"
    " ensure_ascii=False, indent=2)` of the list the operation saves, computed beforehand"
    " (so filtering, replacing and the sync merge are the module's own work, not the"
    " floor's);",
    "*durable atomic write* (writers): exclusive 0600 temporary file beside the target,"
    " `os.write`, `fsync`, `fchmod(0600)`, `rename` over the target, `fsync` of the"
    " directory.",
]


def worst(rows, a, b):
    rows = [r for r in rows if b in r]
    if not rows:
        return None, None
    w = max(rows, key=lambda r: ratio(r, a, b))
    return w, ratio(w, a, b)


def instr_worst(rows, other, pred=lambda r: True):
    import instructions
    rows = [r for r in rows if pred(r) and other in r["per_call"]]
    if not rows:
        return "not measured", True
    w = max(rows, key=lambda r: instructions.ratio(r, other))
    rv = instructions.ratio(w, other)
    limit = 1.10 if other == "floor" else 1.00
    size = "" if w["n"] is None else f", {w['n']:,}"
    return f"worst {rv:.2f}× ({w['op']}{size})", all(
        instructions.ratio(r, other) <= limit for r in rows)


def where(r):
    return f"{r['op']}" + ("" if r.get("n") is None else f", {r['n']:,}")


def targets_table(res):
    out = []

    def time_cell(rows, other, limit, pred=lambda r: True):
        rows = [r for r in rows if pred(r) and other in r]
        if not rows:
            return "not measured", True
        w, rv = worst(rows, "native", other)
        return f"worst {rv:.2f}× ({where(w)})", all(
            ratio(r, "native", other) <= limit for r in rows)

    def add(target, floor, t, i):
        out.append([target, floor, t[0], i[0], verdict(t[1]), verdict(i[1])])

    ins = res.get("instructions")
    irows = ins["rows"] if ins else []
    add("file-backed reads ≤ 1.10× their floor on tmpfs, 10 / 1,000 / 10,000 records",
        "read + C-builtins merge (+ lookup for `get`)",
        time_cell(res["file_reads"], "floor", 1.10),
        instr_worst(irows, "floor", lambda r: r["group"] == "file_reads"))
    add("file-backed writes ≤ 1.10× their floor on tmpfs, 10 / 1,000 / 10,000 records",
        "lock + read + json.dumps of the saved list + durable atomic write",
        time_cell(res["tmpfs_writes"], "floor", 1.10),
        instr_worst(irows, "floor", lambda r: r["group"] == "file_writes"))
    add("in memory: `list_all` and `get` ≤ 1.10× their C-builtins floor",
        "`_load()` + C-builtins merge (+ lookup for `get`)",
        time_cell(res["in_memory"], "floor", 1.10),
        instr_worst(irows, "floor", lambda r: r["group"] == "in_memory"))
    add("in memory: every operation at most the pure-Python time", "pure Python",
        time_cell(res["in_memory"], "pure", 1.00),
        instr_worst(irows, "pure", lambda r: r["group"] == "in_memory"))
    add("every call with tiny data at most the pure-Python time", "pure Python",
        time_cell(res["call_overhead"], "pure", 1.00),
        instr_worst(irows, "pure", lambda r: r["group"] == "call_overhead"))
    table_text = table(["target", "floor", "time: measured", "instructions: measured",
                        "time", "instructions"], out)
    mem = res["memory"]
    if mem:
        w = max(mem, key=second_half)
        total = max(mem, key=lambda r: r["rss_after_kib"] - r["rss_before_kib"])
        table_text += "\n\n" + table(["target", "measured", "result"], [[
            f"resident size flat over {mem[0]['calls']:,} calls of each operation",
            f"largest growth over the second half {second_half(w):+,} KiB ({w['op']}); over"
            f" all calls {total['rss_after_kib'] - total['rss_before_kib']:+,} KiB"
            f" ({total['op']}); gc-tracked objects"
            f" {max(r['gc_objects_delta'] for r in mem):+d} at most",
            verdict(all(memory_flat(r) for r in mem))]])
    return table_text


def time_table(rows, others, limits):
    """rows of a timed group; `others` the variants compared with native;
    `limits` {other: limit} for the verdict columns."""
    sized = any(r["n"] is not None for r in rows)
    headers = ["operation", "records", "native"] if sized else ["operation", "native"]
    headers += [{"pure": "pure Python", "floor": "floor"}[o] for o in others]
    headers += [f"native ÷ {o}" for o in others]
    headers += [f"≤ {lim:.2f}× {o}" for o, lim in limits.items()]
    out = []
    for r in rows:
        line = [r["op"]] + ([f"{r['n']:,}"] if sized else []) + [fmt_time(r["native"]["median"])]
        line += [fmt_time(r[o]["median"]) if o in r else "-" for o in others]
        line += [f"{ratio(r, 'native', o):.2f}" if o in r else "-" for o in others]
        line += [verdict(ratio(r, "native", o) <= lim) if o in r else ""
                 for o, lim in limits.items()]
        out.append(line)
    return table(headers, out)


def instructions_table(rows):
    import instructions
    headers = ["operation", "records", "native", "pure Python", "floor", "native ÷ pure",
               "native ÷ floor", "target", "result"]
    out = []
    for r in rows:
        pc = r["per_call"]
        checks = instructions.checks(r)
        ok = all(instructions.ratio(r, o) <= lim for o, lim in checks)
        target = ", ".join(f"≤ {lim:.2f}× {o}" for o, lim in checks)
        held = [instructions.KNOWN_MISSES[k]["ratio"] + instructions.LIMIT_SLACK
                for k in (instructions._key(r, o) for o, _ in checks)
                if k in instructions.KNOWN_MISSES]
        result = verdict(ok) + (f" (guard: ≤ {held[0]:.3f})" if held and not ok else "")
        out.append([r["op"], "" if r["n"] is None else f"{r['n']:,}",
                    instructions.fmt_count(pc["native"]), instructions.fmt_count(pc.get("pure")),
                    instructions.fmt_count(pc.get("floor")),
                    f"{instructions.ratio(r, 'pure'):.3f}" if "pure" in pc else "-",
                    f"{instructions.ratio(r, 'floor'):.3f}" if "floor" in pc else "-",
                    target, result])
    return table(headers, out)


def write_report(path, meta, res, quick):
    reads, writes, tmpfs_writes = res["file_reads"], res["file_writes"], res["tmpfs_writes"]
    mem_rows, calls, memory = res["in_memory"], res["call_overhead"], res["memory"]
    ins = res.get("instructions")
    lines = []
    add = lines.append
    add("# Benchmarks: the extension, a pure-Python equivalent, and the floor")
    add("")
    add("Generated by `tools/bench.sh` (which runs `benchmarks/run.py`, and"
        " `benchmarks/instructions.py` for the instruction and system call counts) from the"
        " measurements of one run, on the commit and machine below; do not edit by hand."
        " Notes and profiles of earlier runs, written by hand, are in"
        " `docs/benchmarks-notes.md`.")
    if quick:
        add("")
        add("**This is a `--quick` run: few repetitions, numbers are indicative only.**")
    add("")
    add("## Machine and interpreter")
    add("")
    for k, v in meta.items():
        add(f"- {k}: {v}")
    add("")
    add("## Targets")
    add("")
    add("Each target compares the extension (*native*) with a *floor* — only the work that"
        " any implementation of the operation must do, done by the interpreter's own C code —"
        " or with the pure-Python equivalent. Every target is checked twice: by time (median of"
        " paired ratios, see Method) and by instruction count (callgrind, see Instruction"
        " counts). Instruction counts are what `tools/perf_guard.sh` (run by `tools/test.sh`)"
        " enforces at 10 and 1,000 records, because they do not drift with the load of this"
        " shared machine; time ratios within ±0.03 of a limit fall either side of it from run"
        " to run. File-backed targets are measured on tmpfs, where `fsync` costs nothing and"
        " the ratio shows the module's own work; the disk figures are information only.")
    add("")
    add(targets_table(res))
    add("")
    add("The floors, spelled out:")
    add("")
    for item in FLOORS_TEXT:
        add("- " + item)
    add("")
    add("Where a target is missed, the section Targets missed says why; the guard holds such a"
        " case to its recorded instruction ratio (`KNOWN_MISSES` in"
        " `benchmarks/instructions.py`), so that it cannot get worse unnoticed either.")
    add("")
    add("## Method")
    add("")
    add("- *native*: `quelmo.auth.core.system_registry` as installed from this repository;"
        " *pure Python*: `benchmarks/pure_registry.py`, the same behaviour (exact-type"
        " argument tests, merged view, mended ops sync, durable atomic save, writers' lock)"
        " in plain Python; *floor*: see Targets. Before timing, the harness checks that both"
        " implementations return equal results and write byte-identical files with mode 0600"
        f" and no temporary file left ({meta_eq(res)}).")
    add("- Stored lists of 10, 1,000 and 10,000 records: even positions local (the five keys),"
        " odd ones synchronised (seven keys from the back end plus `source`); every tenth alias"
        " Chinese. Two built-in systems. `get` first/last = the first/last stored alias;"
        " `add_local (existing)` and `remove` use the middle alias; `sync_from_ops` gets a list"
        " of the same size whose first half has stored aliases (local and synchronised), the"
        " second half new ones.")
    add("- Reads, in-memory operations and call overhead: `timeit.Timer` loops (garbage"
        " collector off) calibrated to at least "
        f"{res['settings']['min_time'] * 1e3:.0f} ms per repeat, {res['settings']['repeats']}"
        " repeats interleaved across the variants; the median per call is shown. File-backed"
        " reads run on tmpfs (a read of a file in the page cache costs the same on disk).")
    add("- File-backed writes: one call per sample, the file restored (untimed, without fsync)"
        " before each; the variants interleaved; "
        f"samples per variant (10 / 1,000 / 10,000 records):"
        f" {per_size(res['settings']['tmpfs_iterations'])} on tmpfs,"
        f" {per_size(res['settings']['write_iterations'])} on disk.")
    add("- In memory: a subclass whose `_load` returns the same prepared list and whose `_save`"
        " discards (neither implementation changes that list: checked after the run). The"
        " instance keeps its `_path`, so the writers (add_local, remove, sync_from_ops) still"
        " take the writers' lock on `systems.json.lock`, in both implementations: about "
        f"{fmt_time(res['lock']['median'])} per call here (open + flock + close, measured"
        " from Python).")
    add("- Ratios are native ÷ other, below 1 meaning the extension is faster. Each ratio is"
        " the median of the ratios of samples taken in the same round (the variants of a round"
        " run back to back, in an order rotated from round to round), because the speed of"
        " this shared virtual machine drifts by up to 2× over seconds; the times shown are the"
        " plain medians, so a ratio need not equal the quotient of the two times shown.")
    add("")
    add("## File-backed reads (tmpfs)")
    add("")
    add(time_table(reads, ["pure", "floor"], {"floor": 1.10}))
    add("")
    add("## File-backed writes (tmpfs: fsync costs nothing, the ratio shows the CPU work)")
    add("")
    add(time_table(tmpfs_writes, ["pure", "floor"], {"floor": 1.10}))
    add("")
    add(f"## File-backed writes ({meta['data directory file system']}, real fsync; information)")
    add("")
    add("Not a target: `fsync` dominates and scatters by tens of percent from call to call.")
    add("")
    add(floor_table(writes, 1.10, spread=True, verdicts=False))
    add("")
    add("## In memory (the module's own work)")
    add("")
    add(time_table(mem_rows, ["pure", "floor"], {"pure": 1.00, "floor": 1.10}))
    add("")
    add("## Call overhead (tiny data)")
    add("")
    add(time_table(calls, ["pure"], {"pure": 1.00}))
    add("")
    add("## Instruction counts")
    add("")
    if ins:
        add(instructions_method(ins))
        add("")
        for group, title in (("file_reads", "File-backed reads"),
                             ("file_writes", "File-backed writes"),
                             ("in_memory", "In memory"),
                             ("call_overhead", "Call overhead (tiny data)")):
            rows = [r for r in ins["rows"] if r["group"] == group]
            if rows:
                add(f"### {title}")
                add("")
                add(instructions_table(rows))
                add("")
    else:
        add("Not measured in this run (`--no-instructions`).")
        add("")
    add("## Against the recorded baseline (instructions per call)")
    add("")
    add(hardening_section(ins))
    add("")
    add("## Targets missed")
    add("")
    add(missed_section(ins))
    add("")
    add("## System calls per file-backed call")
    add("")
    add(syscall_section(res.get("syscalls")))
    add("")
    add("## Memory: resident size over "
        f"{memory[0]['calls']:,} calls of each operation (native)" if memory else "## Memory")
    add("")
    add("In a child process, each operation is warmed up with 5,000 calls; then the resident"
        " size (`/proc/self/statm`) is read before the calls and after every tenth of them,"
        " and the number of objects tracked by the garbage collector before and after. The"
        " allocator may grow once while it settles (that shows in *growth*); a leak grows"
        " with every call, so *flat* means that the resident size grew by less than"
        f" {FLAT_LIMIT_KIB} KiB over the second half of the calls (one leaked byte per call"
        " would add about 49 KiB there, one leaked 56-byte object about 2.7 MiB). File-backed"
        " calls use tmpfs (`/dev/shm`), where a call costs no disk flush; the store and the"
        " lock are the same code for every writer, so one file-backed writer stands for all,"
        " and every operation's body also runs in memory.")
    add("")
    add(memory_table(memory, res["memory_fs"]))
    add("")
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text("\n".join(lines), encoding="utf-8")


def instructions_method(ins):
    import instructions
    calls = "; ".join(
        g.replace("_", " ") + " " + ", ".join(
            ("" if n is None else f"{n:,} records: ") + f"{c[0]} ({c[1]})"
            for n, c in sizes.items())
        for g, sizes in instructions.CALLS.items())
    return ("Instructions per call under `valgrind --tool=callgrind` (user space only: system"
            " calls run in the kernel and are not counted), for the same statements and data as"
            " the timed tables, measured by `benchmarks/instructions.py`"
            f" ({ins['interpreter']}, {ins['seconds']:.0f} s under callgrind). One child"
            " interpreter runs every case; callgrind writes and zeroes its counters each time"
            " the child calls `os.getpgrp()` (`--dump-before=getpgrp`), which it does only"
            " between segments. A segment runs `for _ in range(N): <statement>` after a warm-up"
            " of the same loop; the same loop with `pass` (for writers: with only the restore of"
            " the file that precedes each call) is measured with the same N and subtracted, so"
            " start-up, imports, data generation, the markers and the loop itself drop out. The"
            " child runs with `PYTHONHASHSEED=0`, the garbage collector off and without"
            " address-space randomisation (`setarch -R`): two runs of the same build, or a run"
            " with a 3,000-character environment variable added, counted the same instructions"
            " to within 0.01% (with randomisation, the failure paths moved by up to 2.3% from"
            " run to run: CPython's method cache hashes addresses). Calls per segment (warm-up): "
            + calls + ".")


def hardening_section(ins):
    import instructions
    baseline = instructions.load_baseline()
    text = ["*Before*: the extension's instructions per call recorded in"
            " `benchmarks/baseline_instructions.json`, the guard's reference"
            + (f" ({baseline['note']}; {baseline['interpreter']})" if baseline else "")
            + "; *after*: this run. The guard fails on a rise of more than"
            f" {100 * instructions.BASELINE_LIMIT:.0f}% in any case; `tools/bench.sh instructions"
            " compare` prints the same table without the timed runs. The last column relates"
            " the change to the operation's floor (to the pure-Python count where there is no"
            " floor)."]
    if not baseline:
        text.append("\nNo baseline recorded (`tools/bench.sh instructions baseline`).")
    elif not ins:
        text.append("\nInstruction counts not measured in this run.")
    else:
        if baseline.get("sources") and baseline.get("sources") == ins.get("sources"):
            text.append("\nThe baseline was recorded from these very sources, so the table"
                        " shows how repeatable the counts are.")
        text.append("")
        text.append(instructions.compare_table(ins, baseline))
    return "\n".join(text)


def missed_section(ins):
    import instructions
    if not ins:
        return "Instruction counts not measured in this run."
    missed = [x for x in instructions.evaluate(ins["rows"]) if x[5] != "met"]
    if not missed:
        return "None: every instruction target is met in this run."
    lines = ["| operation | records | ratio | target | guard holds it to | why |",
             "|---|---:|---:|---:|---:|---|"]
    for row, other, r, target, limit, state in missed:
        why = instructions.KNOWN_MISSES.get(instructions._key(row, other), {}).get(
            "why", "**not a known miss: the guard fails**")
        n = "" if row["n"] is None else f"{row['n']:,}"
        lines.append(f"| {instructions.GROUP_TITLES[row['group']]}: {row['op']} | {n}"
                     f" | {r:.3f} × {other} | {target:.2f} | {limit:.3f} | {why} |")
    return "\n".join(lines)


def syscall_section(rows):
    import instructions
    if not rows:
        return "Not measured in this run."
    text = ["Counted under `strace -f` by `benchmarks/instructions.py` (`tools/bench.sh"
            " instructions syscalls` prints the same): each call alone between two markers,"
            f" {instructions.SYSCALL_CALLS} times after {instructions.SYSCALL_WARM} warm-up"
            " calls, the median shown; the allocator's calls (`brk`, `mmap`, ...) are left out."
            " The guard fails when a count rises above the baseline's, or above the floor's"
            " plus the extras below.", "",
            "| operation | records | native | floor | native's calls |",
            "|---|---:|---:|---:|---|"]
    for row in rows:
        calls = ", ".join(f"{k} {v}" for k, v in sorted(row["calls"]["native"].items()))
        text.append(f"| {instructions.GROUP_TITLES[row['group']]}: {row['op']} | {row['n']:,}"
                    f" | {row['syscalls']['native']} | {row['syscalls']['floor']} | {calls} |")
    text += ["", "The calls a write makes beyond the floor's, each for a guarantee the floor"
             " does not give (`SYSCALL_EXTRAS`; docs/design.md, System calls of a save):", ""]
    text += [f"- {extra}" for extra in instructions.SYSCALL_EXTRAS["file_writes"]]
    return "\n".join(text)


def per_size(d):
    return " / ".join(str(d.get(n, d.get(str(n)))) for n in SIZES)


def meta_eq(res):
    return "passed" if not res["equivalence_problems"] else (
        "FAILED: " + "; ".join(res["equivalence_problems"]))


# --- main ---------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=str(HERE.parent / "docs" / "benchmarks.md"))
    ap.add_argument("--json", default=None)
    ap.add_argument("--dir", default=None, help="directory for the disk-backed files")
    ap.add_argument("--memory-child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=MEMORY_CALLS)
    ap.add_argument("--from-json", default=None,
                    help="rewrite the report from the samples of an earlier --json run")
    ap.add_argument("--no-instructions", action="store_true",
                    help="skip the instruction counts (callgrind)")
    ap.add_argument("--instructions-json", default=None,
                    help="take the instruction counts from an earlier"
                         " `instructions.py measure --json FILE` instead of measuring")
    args = ap.parse_args()

    if args.from_json:
        res = json.loads(Path(args.from_json).read_text(encoding="utf-8"))
        write_report(args.out, res["meta"], res, res["settings"].get("quick", False))
        print(f"written: {args.out}")
        return 0

    if args.memory_child:
        json.dump(memory_child(args.memory_child, args.calls), sys.stdout)
        return 0

    started = time.monotonic()
    quick = args.quick
    repeats = 7 if quick else 31
    min_time = 0.005 if quick else 0.01
    # One-call samples of the writers, per size (disk: each call fsyncs).
    write_iterations = {10: 9, 1000: 5, 10000: 3} if quick else {10: 61, 1000: 31, 10000: 21}
    tmpfs_iterations = {10: 21, 1000: 9, 10000: 3} if quick else {10: 201, 1000: 61, 10000: 21}
    memory_calls = 10_000 if quick else args.calls

    def log(msg):
        print(msg, flush=True)

    root = tempfile.mkdtemp(prefix="quelmo-bench-", dir=args.dir)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    tmpfs_root = tempfile.mkdtemp(prefix="quelmo-bench-", dir=shm) if shm else None
    log(f"native module: {native_registry.__file__}")
    log(f"data directory: {root} ({fs_type(root)})")
    res = {"settings": {"quick": quick, "repeats": repeats, "min_time": min_time,
                        "write_iterations": write_iterations,
                        "tmpfs_iterations": tmpfs_iterations}}
    try:
        cases = [Case(n) for n in SIZES]
        log("equivalence check ...")
        res["equivalence_problems"] = check_equivalence(root, cases, log)
        log("file-backed reads (tmpfs) ...")
        res["file_reads"] = bench_file_reads(tmpfs_root or root, cases, repeats, min_time, log)
        if tmpfs_root:
            log("file-backed writes (tmpfs) ...")
            res["tmpfs_writes"] = bench_file_writes(tmpfs_root, cases, tmpfs_iterations.get, log)
        else:
            res["tmpfs_writes"] = []
        log("file-backed writes (disk) ...")
        res["file_writes"] = bench_file_writes(root, cases, write_iterations.get, log)
        log("in memory ...")
        res["in_memory"] = bench_in_memory(root, cases, repeats, min_time, log)
        log("call overhead ...")
        res["call_overhead"] = bench_call_overhead(root, repeats, min_time, log)
        res["lock"] = bench_lock_cost(root, repeats, min_time)
        log(f"  writers' lock (open+flock+close, Python): {fmt_time(res['lock']['median'])}")
        log(f"memory ({memory_calls:,} calls per operation) ...")
        res["memory"], res["memory_fs"] = bench_memory(memory_calls, log)
        if args.instructions_json:
            res["instructions"] = json.loads(
                Path(args.instructions_json).read_text(encoding="utf-8"))
        elif not args.no_instructions:
            import instructions
            # 10,000 records under callgrind would take most of an hour here;
            # the guard's sizes show the same ratios.
            res["instructions"] = instructions.measure(instructions.GUARD_SIZES, log)
            res["syscalls"] = instructions.measure_syscalls(instructions.GUARD_SIZES, log)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        if tmpfs_root:
            shutil.rmtree(tmpfs_root, ignore_errors=True)

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "CPU": f"{cpu_model()}, {os.cpu_count()} logical cores",
        "memory": meminfo(),
        "system": platform.platform(),
        "interpreter": f"{platform.python_implementation()} {sys.version.split()[0]}"
                       f" ({sys.executable})",
        "extension build flags": sysconfig.get_config_var("CFLAGS") or "unknown",
        "repository": git_describe(),
        "machine": platform.node() or "unknown",
        "data directory file system": fs_type(root),
        "run time": f"{time.monotonic() - started:.0f} s",
    }
    res["meta"] = meta
    if args.json:
        # Before the report, so that a report can be made again from it
        # (--from-json) whatever happens below.
        Path(args.json).write_text(json.dumps(res, indent=1, default=str), encoding="utf-8")
    write_report(args.out, meta, res, quick)
    log("")
    log(Path(args.out).read_text(encoding="utf-8").split("\n## Method")[0])
    log(targets_table(res))
    log(f"\nwritten: {args.out}")
    return 1 if res["equivalence_problems"] else 0


def meminfo():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) // 1024 // 1024} GiB"
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
