#!/usr/bin/env python3
"""Instruction counts of the benchmark cases, under valgrind's callgrind.

Wall-clock times on a shared virtual machine drift by up to 2x over seconds;
the number of instructions a call executes does not: for the same binary, the
same interpreter and the same data it is the same from run to run, whatever
else the machine does.  This mode counts, per call, the instructions of the
extension, of the pure-Python equivalent (pure_registry.py) and of the floor,
for the same cases as run.py (the statements and their data come from
cases.py).

    instructions.py measure [--sizes 10,1000,10000] [--json FILE]
    instructions.py guard   [--sizes 10,1000]        # exit 1 when a target is crossed
    instructions.py compare [--from-json FILE] [--baseline FILE]
    instructions.py baseline [--sizes 10,1000] [--out FILE] --note WHY
    instructions.py syscalls [--sizes 10,1000]       # system calls per file-backed call

The guard checks three things: the ratios to the floor and to pure Python
(absolute targets), the extension's instructions per call against
benchmarks/baseline_instructions.json (a rise of more than BASELINE_LIMIT in
any case fails), and its system calls per file-backed call, counted under
strace, against the same file (any increase fails).  A deliberate change of
the counts records a new baseline in the same commit, with the reason as its
note (``tools/bench.sh instructions baseline --note ...``).

How only the measured loop is counted.  One child interpreter runs every
case under ``valgrind --tool=callgrind --dump-before=getpgrp``: callgrind
writes its counters to a new file, and zeroes them, each time the process
enters libc's getpgrp(), which the child calls (``os.getpgrp()``) between
segments and which nothing else in the child calls.  Each segment's file holds
exactly the instructions executed between two markers (start-up, imports and
data generation fall in segments that are thrown away).  A measured segment is
``loop(N)``: a function compiled from ``for _ in range(N): <statement>``, as
timeit does, after a warm-up run of the same loop (so that the interpreter's
specialised instructions and the allocator have settled).  The same loop with
the statement ``pass`` is measured with the same N, and

    instructions per call = (segment(statement, N) - segment(pass, N)) / N

which removes the markers, the loop function's call and the loop itself.  For
file-backed writers the statement restores the file first (the bytes written
with os.write) and the segment of the restore alone is subtracted instead of
``pass``.  System calls execute in the kernel and are not counted: a file-
backed count is the user-space work, which is what the module controls (on
tmpfs, where fsync costs nothing, the time ratio follows it).

The child runs with PYTHONHASHSEED=0, the garbage collector off and without
address-space randomisation (``setarch -R``), so two runs of the same build
count the same instructions to within 0.01% (the digits of the temporary file
names); with randomisation the failure paths moved by up to 2% between runs,
because CPython's method cache and other tables hash object addresses.

System calls are counted the same way under ``strace -f``: each file-backed
call runs alone between two getpgrp() markers (its file restored before the
first marker), five times after two warm-up calls, and the median count is
the one reported; the once-a-second look for dead writers' files falls into
at most one of the five.
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

BASELINE = HERE / "baseline_instructions.json"
GUARD_SIZES = (10, 1000)
ALL_SIZES = (10, 1000, 10000)

# Calls per measured segment and per warm-up, by group and size: enough calls
# that one call's rounding does not matter, few enough that the guard stays
# short (callgrind runs the interpreter some 50x slower).
CALLS = {
    "call_overhead": {None: (1000, 200)},
    "in_memory": {10: (200, 50), 1000: (4, 2), 10000: (1, 1)},
    "file_reads": {10: (20, 10), 1000: (1, 1), 10000: (1, 1)},
    "file_writes": {10: (20, 10), 1000: (1, 1), 10000: (1, 1)},
}

# The targets, as ratios of instructions per call (see docs/benchmarks.md).
FLOOR_LIMIT = 1.10
PURE_LIMIT = 1.00

# Targets that the current build misses, with the reason; the guard holds
# each to the measured ratio (plus LIMIT_SLACK) instead of the target, so it
# still catches a slowdown there, and says that the target itself is missed.
# Keyed by (group, op, n, "floor" | "pure"); the ratios are those measured
# before the hardening (CPython 3.11.7, benchmarks/baseline_instructions.json).
_GET_SCAN = ("get scans list_all's result, comparing every alias, where the floor looks"
             " the alias up in the index that the merge has built")
_RAISE = ("the error carries the module's traceback entry (a new frame per failure),"
          " which the floor's raise does not need")
KNOWN_MISSES = {
    ("call_overhead", "remove (built-in alias, raises)", None, "pure"):
        {"ratio": 1.021, "why": _RAISE},
    ("in_memory", "get (missing alias)", 10, "floor"): {"ratio": 1.127, "why": _RAISE},
    ("in_memory", "get (last alias)", 1000, "floor"): {"ratio": 1.279, "why": _GET_SCAN},
    ("in_memory", "get (missing alias)", 1000, "floor"): {"ratio": 1.279, "why": _GET_SCAN},
    ("in_memory", "get (last alias)", 10000, "floor"): {"ratio": 1.321, "why": _GET_SCAN},
    ("in_memory", "get (missing alias)", 10000, "floor"): {"ratio": 1.321, "why": _GET_SCAN},
}
LIMIT_SLACK = 0.02

# The guard's hold on the recorded baseline: instructions per call may rise by
# at most this fraction in any case (two runs of one build agree to 0.01%).
BASELINE_LIMIT = 0.02
# File-backed calls per case under strace, after the warm-up calls.
SYSCALL_CALLS, SYSCALL_WARM = 5, 2
SYSCALL_GROUPS = ("file_reads", "file_writes")
SYSCALL_VARIANTS = ("native", "floor")
# The system calls a write makes beyond the floor's, each for a guarantee the
# floor does not give (docs/design.md, "System calls of a save").  The guard
# fails when a file-backed call makes more than the floor plus these.
SYSCALL_EXTRAS = {
    "file_writes": (
        "lstat of the target before the lock (a link is followed only when its owner may be trusted)",
        "fstat of the lock file (the lock file must be the writer's own)",
        "geteuid (whose the lock file must be)",
        "getrandom (an unguessable temporary name)",
        "flock of the temporary file (marks it live for the leftover scan)",
        "fstat of the temporary file (its identity, for the check before the rename)",
        "lstat of the target beside the temporary file (owner and group kept)",
        "lstat of the temporary name before the rename (it still names the file written)",
        "openat2 of the directory with RESOLVE_NO_SYMLINKS (no other user's link on the way to it)",
        "close of that directory descriptor",
        "stat of the target by name before read_text() (the name must still lead to the locked"
        " file: a directory moved or a link switched while the writer waited fails)",
        "fstatat of the target in that directory (the locked file, its identity and type)",
        "as root only: openat of the file through that directory, after read_text() read it by"
        " name (a user's directory swapped for a link just then and back must not make root"
        " copy root's own file into the user's)",
        "as root only: fstat of it (a regular file)",
        "as root only: read of it, to compare with what read_text() returned",
        "as root only: close of it",
    ),
    "file_reads": (
        "stat of the target before it is read (a FIFO or device is refused, never opened)",
    ),
}
# The allocator's calls are not counted: whether a call maps memory depends on
# the allocator's state (the first large text of a run, say), not on the work.
MEMORY_SYSCALLS = frozenset({"brk", "mmap", "munmap", "mremap", "madvise"})


def _key(row, other):
    return (row["group"], row["op"], row["n"], other)


# --- the child: runs the segments ----------------------------------------------


def child(sizes, workdir, manifest_path):
    import gc

    import cases

    marker = os.getpgrp
    labels = []

    def segment(label):
        marker()
        labels.append(label)

    def loop_of(stmt, ns):
        g = dict(ns)
        body = "    for _i in range(_n):\n" + "".join(
            "        " + line + "\n" for line in stmt.split("\n"))
        exec("def _loop(_n):\n" + body, g)
        return g["_loop"]

    def restorer(path, data):
        def restore():
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
            finally:
                os.close(fd)
        return restore

    def measure(plan, data):
        group, n = plan["group"], plan["n"]
        calls, warm = CALLS[group][n]
        tag = {"group": group, "op": plan["op"], "n": n, "calls": calls}
        restore = plan.get("restore")
        runs = []
        if restore:
            # The restore alone, then each variant with the restore before it.
            any_path = next(iter(restore.values()))
            runs.append(("base", "restore()", {"restore": restorer(any_path, data)}))
            for name, (stmt, ns) in plan["variants"].items():
                runs.append((name, "restore()\n" + stmt,
                             {**ns, "restore": restorer(restore[name], data)}))
        else:
            runs.append(("base", "pass", {}))
            runs.extend((name, stmt, ns) for name, (stmt, ns) in plan["variants"].items())
        for name, stmt, ns in runs:
            loop = loop_of(stmt, ns)
            loop(warm)
            segment(None)
            loop(calls)
            segment({**tag, "variant": name})

    gc.disable()
    segment(None)  # start-up and imports
    tiny_done = False
    for n in sizes:
        case = cases.Case(n)
        data = case.text.encode(cases.ENCODING)
        plans = []
        if not tiny_done:
            plans += cases.tiny_plans(workdir)
            tiny_done = True
        plans += cases.memory_plans(workdir, case)
        plans += cases.file_read_plans(workdir, case)
        plans += cases.file_write_plans(workdir, case)
        segment(None)  # data generation
        for plan in plans:
            measure(plan, data)
        del case, plans
        gc.collect()
        segment(None)
    Path(manifest_path).write_text(json.dumps(labels), encoding="utf-8")


def syscall_child(sizes, workdir, manifest_path):
    """Each file-backed call between two markers, for strace; the segments
    of the restores and of everything else are labelled None."""
    import gc

    import cases

    labels = []

    def segment(label):
        os.getpgrp()
        labels.append(label)

    gc.disable()
    segment(None)
    for n in sizes:
        case = cases.Case(n)
        data = case.text.encode(cases.ENCODING)
        plans = cases.file_read_plans(workdir, case) + cases.file_write_plans(workdir, case)
        for plan in plans:
            restore = plan.get("restore")
            for name in SYSCALL_VARIANTS:
                stmt, ns = plan["variants"][name]
                call = cases.as_function(stmt, ns)
                path = restore[name] if restore else None
                for i in range(SYSCALL_WARM + SYSCALL_CALLS):
                    if path:
                        _restore_file(path, data)
                    segment(None)
                    call()
                    segment({"group": plan["group"], "op": plan["op"], "n": n, "variant": name}
                            if i >= SYSCALL_WARM else None)
        del case, plans
        gc.collect()
    Path(manifest_path).write_text(json.dumps(labels), encoding="utf-8")


def _restore_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


# --- the parent: runs callgrind and reads its files ----------------------------------


def sources_digest():
    """A digest of the extension's sources (src/ext), so that a report can
    tell whether the baseline was recorded from the same code."""
    import hashlib
    h = hashlib.sha256()
    for f in sorted((HERE.parent / "src" / "ext").glob("*")):
        if f.suffix in (".cpp", ".hpp", ".h"):
            h.update(f.name.encode() + b"\0" + f.read_bytes())
    return h.hexdigest()[:16]


def find_valgrind():
    path = shutil.which("valgrind")
    if path:
        return path
    raise SystemExit("valgrind not found: apt-get install -y valgrind (tools/perf_guard.sh does)")


def totals(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def measure(sizes, log=print, python=None):
    """Runs the child under callgrind; returns the rows (one per case) and
    the settings."""
    python = python or sys.executable
    valgrind = find_valgrind()
    outdir = tempfile.mkdtemp(prefix="quelmo-cg-")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    workdir = tempfile.mkdtemp(prefix="quelmo-cg-data-", dir=shm)
    manifest = os.path.join(outdir, "manifest.json")
    started = time.monotonic()
    try:
        # Without address-space randomisation: CPython's method cache and
        # other tables hash object addresses, so randomised addresses move
        # the failure paths' counts by up to 2% from run to run.
        setarch = shutil.which("setarch")
        prefix = [setarch, os.uname().machine, "-R"] if setarch else []
        cmd = prefix + [valgrind, "--tool=callgrind", f"--callgrind-out-file={outdir}/cg.%p",
               "--dump-before=getpgrp", "--dump-line=no", "--dump-instr=no",
               python, str(Path(__file__).resolve()), "_child",
               "--sizes", ",".join(str(n) for n in sizes), "--workdir", workdir,
               "--manifest", manifest]
        env = dict(os.environ, PYTHONHASHSEED="0")
        env.pop("PYTHONPATH", None)
        log(f"callgrind: {python} (sizes {', '.join(f'{n:,}' for n in sizes)}) ...")
        proc = subprocess.run(cmd, cwd=str(HERE), env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr[-4000:])
            raise SystemExit(f"callgrind child failed with status {proc.returncode}")
        labels = json.loads(Path(manifest).read_text(encoding="utf-8"))
        dumps = sorted(glob.glob(os.path.join(outdir, "cg.*.*")),
                       key=lambda p: int(p.rsplit(".", 1)[1]))
        # Dump k (from 1) is written on entering the k-th marker and holds the
        # instructions since the marker before it: segment k-1 of the labels.
        if len(dumps) != len(labels):
            raise SystemExit(f"{len(dumps)} callgrind dumps for {len(labels)} segments")
        counts = [totals(p) for p in dumps]
    finally:
        shutil.rmtree(outdir, ignore_errors=True)
        shutil.rmtree(workdir, ignore_errors=True)
    rows, index = [], {}
    for label, count in zip(labels, counts):
        if label is None:
            continue
        key = (label["group"], label["op"], label["n"])
        row = index.get(key)
        if row is None:
            row = index[key] = {"group": label["group"], "op": label["op"], "n": label["n"],
                                "calls": label["calls"], "segments": {}}
            rows.append(row)
        row["segments"][label["variant"]] = count
    for row in rows:
        base = row["segments"]["base"]
        row["per_call"] = {name: (count - base) / row["calls"]
                           for name, count in row["segments"].items() if name != "base"}
    elapsed = time.monotonic() - started
    log(f"callgrind: {len(rows)} cases in {elapsed:.0f} s")
    return {"rows": rows, "sizes": list(sizes), "seconds": elapsed,
            "interpreter": f"{sys.implementation.name} {sys.version.split()[0]}",
            "python": python, "sources": sources_digest()}


def syscall_names(lines):
    """The system calls of strace output lines: names, in order (signals,
    exits, the second halves of interrupted calls and MEMORY_SYSCALLS left
    out)."""
    out = []
    for line in lines:
        text = line.split(None, 1)[1] if line[:1].isdigit() else line
        if text.startswith(("+++", "---", "<...")):
            continue
        name = text.split("(", 1)[0].strip()
        if name and name not in MEMORY_SYSCALLS:
            out.append(name)
    return out


def measure_syscalls(sizes, log=print, python=None):
    """Runs the file-backed cases under strace; rows of
    {"group", "op", "n", "syscalls": {variant: median count},
    "calls": {variant: {name: count}} of the median call}."""
    import statistics
    python = python or sys.executable
    strace = shutil.which("strace")
    if not strace:
        raise SystemExit("strace not found: apt-get install -y strace (tools/perf_guard.sh does)")
    outdir = tempfile.mkdtemp(prefix="quelmo-st-")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    workdir = tempfile.mkdtemp(prefix="quelmo-st-data-", dir=shm)
    manifest = os.path.join(outdir, "manifest.json")
    trace = os.path.join(outdir, "trace")
    started = time.monotonic()
    try:
        cmd = [strace, "-f", "-qq", "-o", trace, python, str(Path(__file__).resolve()),
               "_syscalls", "--sizes", ",".join(str(n) for n in sizes),
               "--workdir", workdir, "--manifest", manifest]
        env = dict(os.environ, PYTHONHASHSEED="0")
        env.pop("PYTHONPATH", None)
        log(f"strace: {python} (sizes {', '.join(f'{n:,}' for n in sizes)}) ...")
        proc = subprocess.run(cmd, cwd=str(HERE), env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr[-4000:])
            raise SystemExit(f"strace child failed with status {proc.returncode}")
        labels = json.loads(Path(manifest).read_text(encoding="utf-8"))
        with open(trace, encoding="utf-8", errors="replace") as f:
            names = syscall_names(f)
    finally:
        shutil.rmtree(outdir, ignore_errors=True)
        shutil.rmtree(workdir, ignore_errors=True)
    segments, current = [], []
    for name in names:
        if name == "getpgrp":
            segments.append(current)
            current = []
        else:
            current.append(name)
    if len(segments) != len(labels):
        raise SystemExit(f"{len(segments)} strace segments for {len(labels)} markers")
    rows, index = [], {}
    for label, calls in zip(labels, segments):
        if label is None:
            continue
        key = (label["group"], label["op"], label["n"])
        row = index.get(key)
        if row is None:
            row = index[key] = {"group": label["group"], "op": label["op"], "n": label["n"],
                                "samples": {}}
            rows.append(row)
        row["samples"].setdefault(label["variant"], []).append(calls)
    for row in rows:
        row["syscalls"], row["calls"] = {}, {}
        for variant, samples in row.pop("samples").items():
            median = statistics.median_low([len(c) for c in samples])
            row["syscalls"][variant] = median
            typical = next(c for c in samples if len(c) == median)
            hist = {}
            for name in typical:
                hist[name] = hist.get(name, 0) + 1
            row["calls"][variant] = hist
    log(f"strace: {len(rows)} cases in {time.monotonic() - started:.0f} s")
    return rows


# --- targets -------------------------------------------------------------------------


def ratio(row, other):
    pc = row["per_call"]
    if other not in pc or not pc[other]:
        return None
    return pc["native"] / pc[other]


def checks(row):
    """(other, target limit) pairs that apply to `row`."""
    group = row["group"]
    out = []
    if group in ("file_reads", "file_writes"):
        out.append(("floor", FLOOR_LIMIT))
    if group == "in_memory":
        if "floor" in row["per_call"]:
            out.append(("floor", FLOOR_LIMIT))
        out.append(("pure", PURE_LIMIT))
    if group == "call_overhead":
        out.append(("pure", PURE_LIMIT))
    return out


def evaluate(rows, known=None):
    """One line per check: (row, other, ratio, target, limit applied, state)
    with state "met", "known miss" (target missed, within its recorded
    ratio) or "FAILED"."""
    known = KNOWN_MISSES if known is None else known
    out = []
    for row in rows:
        for other, target in checks(row):
            r = ratio(row, other)
            miss = known.get(_key(row, other))
            limit = max(target, miss["ratio"] + LIMIT_SLACK) if miss else target
            if r <= target:
                state = "met"
            elif r <= limit:
                state = "known miss"
            else:
                state = "FAILED"
            out.append((row, other, r, target, limit, state))
    return out


GROUP_TITLES = {
    "file_reads": "file-backed read",
    "file_writes": "file-backed write",
    "in_memory": "in memory",
    "call_overhead": "tiny data",
}


def describe(row):
    size = "" if row["n"] is None else f", {row['n']:,}"
    return f"{GROUP_TITLES[row['group']]}: {row['op']}{size}"


def fmt_count(x):
    if x is None:
        return "-"
    if abs(x) >= 1e6:
        return f"{x / 1e6:.2f} M"
    if abs(x) >= 1e4:
        return f"{x / 1e3:.1f} k"
    if abs(x) >= 1e3:
        return f"{x / 1e3:.2f} k"
    return f"{x:.0f}"


def guard(sizes, log=print, baseline_path=BASELINE):
    result = measure(sizes, log)
    lines = evaluate(result["rows"])
    failed = [x for x in lines if x[5] == "FAILED"]
    for row, other, r, target, limit, state in lines:
        pc = row["per_call"]
        mark = {"met": "ok   ", "known miss": "KNOWN", "FAILED": "FAIL "}[state]
        extra = f", known miss held to {limit:.3f}" if limit != target else ""
        log(f"  {mark} {describe(row):52s} native {fmt_count(pc['native']):>9s}"
            f" / {other} {fmt_count(pc[other]):>9s} = {r:.3f} (target {target:.2f}{extra})")
    known = sum(1 for x in lines if x[5] == "known miss")
    log(f"instruction targets: {len(lines)} checks, {len(failed)} failed,"
        f" {known} known misses held to their recorded ratio"
        f" ({result['seconds']:.0f} s under callgrind)")

    baseline = load_baseline(baseline_path)
    problems = baseline_problems(result, baseline, sizes)
    rises = []
    if not problems:
        rises = baseline_rises(result, baseline, log)
        log(f"instructions against the baseline ({baseline['note']}): {len(rises)} of"
            f" {len(compare_rows(result, baseline))} cases rose by more than"
            f" {100 * BASELINE_LIMIT:.0f}%")
    syscall_rows = measure_syscalls(sizes, log)
    increases = []
    if not problems:
        increases = syscall_increases(syscall_rows, baseline, log)
        log(f"system calls against the baseline: {len(increases)} of {len(syscall_rows)}"
            f" file-backed cases make more calls")
    over = syscalls_over_floor(syscall_rows, log)
    log(f"system calls against the floor: {len(over)} of {len(syscall_rows)} file-backed cases"
        f" make more than the floor and the documented extras")
    increases = increases + over
    for p in problems:
        log(f"  FAIL  {p}")
    return 1 if failed or rises or increases or problems else 0


def baseline_problems(result, baseline, sizes):
    """Reasons why the baseline cannot be compared with this run."""
    if baseline is None:
        return [f"no baseline at {BASELINE} (instructions.py baseline --note ...)"]
    out = []
    if baseline["interpreter"] != result["interpreter"]:
        out.append(f"the baseline was recorded with {baseline['interpreter']}, this run used"
                   f" {result['interpreter']}: record one for this interpreter")
    missing = [n for n in sizes if n not in baseline["sizes"]]
    if missing:
        out.append(f"the baseline has no cases of size {missing}")
    if "syscalls" not in baseline:
        out.append("the baseline has no system call counts")
    return out


def baseline_rises(result, baseline, log=print):
    """The cases whose native count rose by more than BASELINE_LIMIT."""
    rises = []
    for row, before, after in compare_rows(result, baseline):
        change = (after - before) / before
        bad = change > BASELINE_LIMIT
        if bad or abs(change) > BASELINE_LIMIT:
            log(f"  {'FAIL ' if bad else 'lower'} {describe(row):52s} native"
                f" {fmt_count(before):>9s} -> {fmt_count(after):>9s} ({100 * change:+.2f}%)")
        if bad:
            rises.append((row, before, after))
    return rises


def syscalls_over_floor(rows, log=print):
    """The file-backed cases whose calls exceed the floor's plus SYSCALL_EXTRAS."""
    out = []
    for row in rows:
        allowed = row["syscalls"]["floor"] + len(SYSCALL_EXTRAS.get(row["group"], ()))
        if row["syscalls"]["native"] > allowed:
            log(f"  FAIL  {describe(row):52s} native {row['syscalls']['native']:3d}"
                f" > floor {row['syscalls']['floor']} + {allowed - row['syscalls']['floor']}"
                f" documented extras")
            out.append(row)
    return out


def syscall_increases(rows, baseline, log=print):
    """The file-backed cases that make more system calls than recorded."""
    before = {(r["group"], r["op"], r["n"]): r for r in baseline["syscalls"]}
    out = []
    for row in rows:
        b = before.get((row["group"], row["op"], row["n"]))
        now = row["syscalls"]["native"]
        was = b["syscalls"]["native"] if b else None
        bad = was is None or now > was
        names = ""
        if bad and b:
            diff = {k: row["calls"]["native"].get(k, 0) - b["calls"]["native"].get(k, 0)
                    for k in set(row["calls"]["native"]) | set(b["calls"]["native"])}
            names = " (" + ", ".join(f"{k} {v:+d}" for k, v in sorted(diff.items()) if v) + ")"
        log(f"  {'FAIL ' if bad else 'ok   '} {describe(row):52s} native {now:3d}"
            f" (baseline {'-' if was is None else was}), floor {row['syscalls']['floor']:3d}{names}")
        if bad:
            out.append(row)
    return out


# --- before/after ---------------------------------------------------------------------


def load_baseline(path=BASELINE):
    path = Path(path)
    if not path.exists():
        return None
    return json.loads(path.read_text(encoding="utf-8"))


def write_baseline(result, path, note, syscall_rows):
    data = {"note": note, "interpreter": result["interpreter"], "sizes": result["sizes"],
            "sources": result.get("sources"),
            "rows": [{k: row[k] for k in ("group", "op", "n", "per_call")}
                     for row in result["rows"]],
            "syscalls": syscall_rows}
    Path(path).write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n",
                          encoding="utf-8")


def compare_rows(result, baseline):
    """(row, before, after) of the native counts, for the cases in both."""
    before = {(r["group"], r["op"], r["n"]): r["per_call"] for r in baseline["rows"]}
    out = []
    for row in result["rows"]:
        b = before.get((row["group"], row["op"], row["n"]))
        if b and "native" in b:
            out.append((row, b["native"], row["per_call"]["native"]))
    return out


def compare_table(result, baseline):
    header = ("| operation | records | before | after | change | change ÷ floor |\n"
              "|---|---:|---:|---:|---:|---:|")
    lines = [header]
    for row, before, after in compare_rows(result, baseline):
        floor = row["per_call"].get("floor") or row["per_call"].get("pure")
        delta = after - before
        n = "" if row["n"] is None else f"{row['n']:,}"
        share = f"{100.0 * delta / floor:+.2f}%" if floor else "-"
        lines.append(f"| {GROUP_TITLES[row['group']]}: {row['op']} | {n} | {fmt_count(before)}"
                     f" | {fmt_count(after)} | {delta:+,.0f} ({100.0 * delta / before:+.2f}%)"
                     f" | {share} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("command", choices=["measure", "guard", "compare", "baseline", "syscalls",
                                        "_child", "_syscalls"])
    ap.add_argument("--sizes", default=None)
    ap.add_argument("--json", default=None, help="measure: write the counts to FILE")
    ap.add_argument("--from-json", default=None, help="compare: counts of an earlier measure")
    ap.add_argument("--baseline", default=str(BASELINE))
    ap.add_argument("--out", default=str(BASELINE), help="baseline: where to write")
    ap.add_argument("--note", default=None,
                    help="baseline: why it is recorded (required)")
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    ap.add_argument("--manifest", help=argparse.SUPPRESS)
    args = ap.parse_args()
    default = GUARD_SIZES if args.command in ("guard", "baseline", "syscalls") else ALL_SIZES
    sizes = tuple(int(x) for x in args.sizes.split(",")) if args.sizes else default

    if args.command == "_child":
        child(sizes, args.workdir, args.manifest)
        return 0
    if args.command == "_syscalls":
        syscall_child(sizes, args.workdir, args.manifest)
        return 0
    if args.command == "syscalls":
        for row in measure_syscalls(sizes):
            calls = ", ".join(f"{k} {v}" for k, v in sorted(row["calls"]["native"].items()))
            print(f"  {describe(row):52s} native {row['syscalls']['native']:3d}"
                  f" floor {row['syscalls']['floor']:3d}: {calls}")
        return 0
    if args.command == "baseline" and not args.note:
        raise SystemExit("baseline: say why with --note (it is kept in the file)")
    if args.command == "guard":
        return guard(sizes)
    if args.command == "compare":
        baseline = load_baseline(args.baseline)
        if baseline is None:
            raise SystemExit(f"no baseline at {args.baseline}")
        if args.from_json:
            result = json.loads(Path(args.from_json).read_text(encoding="utf-8"))
        else:
            result = measure(tuple(baseline["sizes"]) if not args.sizes else sizes)
        print(f"native instructions per call, before ({baseline['note']}) and now")
        print(compare_table(result, baseline))
        return 0
    result = measure(sizes)
    if args.command == "baseline":
        write_baseline(result, args.out, args.note, measure_syscalls(sizes))
        print(f"written: {args.out}")
        return 0
    for line in evaluate(result["rows"]):
        row, other, r, target, limit, state = line
        print(f"  {state:10s} {describe(row):52s} {other:5s} {r:.3f}")
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
