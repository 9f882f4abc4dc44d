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

This file is the command line; the work is done by

* data.py, floor.py, cases.py: the records, the floor and the cases (the
  statements and what they run on), shared with instructions.py and
  profile_one.py;
* equivalence.py: the check that both implementations agree, run first;
* timing.py: the timed runs;
* memory.py: the resident size over many calls, in a child process;
* contention.py: the writers' waits for the lock under load;
* instructions.py: the instruction counts (callgrind) and the system calls
  (strace), and the guard built on them;
* startup.py: the start-up of the command line, in fresh processes;
* environment.py: what the report says about the machine;
* report.py: docs/benchmarks.md.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import contention  # noqa: E402
import instructions  # noqa: E402
from cases import Case, native_registry  # noqa: E402
from data import SIZES  # noqa: E402
from environment import cpu_model, fs_type, git_describe, meminfo, tmpfs_dir  # noqa: E402
from equivalence import check_equivalence  # noqa: E402
from memory import MEMORY_CALLS, bench_memory, memory_child  # noqa: E402
from report import targets_table, write_report  # noqa: E402
from startup import bench_startup  # noqa: E402
from timing import (bench_call_overhead, bench_file_reads, bench_file_writes,  # noqa: E402
                    bench_in_memory, bench_lock_cost, fmt_time)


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
    shm = tmpfs_dir()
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
        log("start-up of the command line ...")
        res["startup"] = bench_startup(9 if quick else 41, log)
        log("writers under contention ...")
        res["contention"] = contention.measure(10 if quick else 30, log)
        log(f"memory ({memory_calls:,} calls per operation) ...")
        res["memory"], res["memory_fs"] = bench_memory(memory_calls, log)
        if args.instructions_json:
            res["instructions"] = json.loads(
                Path(args.instructions_json).read_text(encoding="utf-8"))
        elif not args.no_instructions:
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


if __name__ == "__main__":
    sys.exit(main())
