"""Timing of the operations: timeit-style loops (``timeit.Timer``, garbage
collector off), each calibrated to a minimum time per repeat, the repeats of
the variants being compared interleaved; file-backed writes one call at a
time, the file restored (untimed) before every call, again interleaved
across the variants.  The median per call is reported.
"""

import fcntl
import gc
import os
import statistics
import time
import timeit

from cases import (as_function, file_read_plans, file_write_plans, memory_plans,
                   stored_records, tiny_plans, write_plain)
from floor import LOCK_FLAGS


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


# --- formatting -----------------------------------------------------------------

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
