"""Memory: the resident size and the garbage collector's objects over many
calls of each operation of the extension, in a child process (this file run
as a program).

    memory.py WORKDIR CALLS     the child: prints its rows as JSON
"""

import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cases import BUILTIN, SystemNotFoundError, memory_class, native_registry, prepare_dir, registry
from data import dump, incoming_records, stored_records
from environment import fs_type, tmpfs_dir

MEMORY_CALLS = 100_000
# "Flat": the resident size grows by less than this over the second half of
# the calls.  A leak grows linearly (one leaked byte per call is about 49 KiB
# over 50,000 calls); the allocator's one-off growth while it settles does not.
FLAT_LIMIT_KIB = 64


def rss_kib():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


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
    workdir = tempfile.mkdtemp(prefix="quelmo-bench-mem-", dir=tmpfs_dir())
    try:
        proc = subprocess.run(
            [sys.executable, str(Path(__file__).resolve()), workdir, str(calls)],
            capture_output=True, text=True, check=True)
        rows = json.loads(proc.stdout)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for r in rows:
        log(f"  memory      {r['op']:32s} RSS {r['rss_before_kib']} -> {r['rss_after_kib']} KiB"
            f" (second half {second_half(r):+d})  objects {r['gc_objects_delta']:+d}"
            f"  ({r['seconds']:.1f} s)")
    return rows, fs_type(workdir)


def second_half(r):
    rss = r["rss_kib"]
    return rss[-1] - rss[len(rss) // 2]


def memory_flat(r):
    return second_half(r) < FLAT_LIMIT_KIB


if __name__ == "__main__":
    json.dump(memory_child(sys.argv[1], int(sys.argv[2])), sys.stdout)
