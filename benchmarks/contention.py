#!/usr/bin/env python3
"""How long writers wait for the writers' lock when others keep taking it.

Two loads, each in child processes that all start at once:

* *loopers*: four writers that call ``sync_from_ops`` in a loop, each call
  holding the lock 10-20 ms, and beside them a fifth writer whose
  ``add_local`` calls are timed;
* *crowd*: 22 processes of 2 threads each, every thread calling
  ``add_local`` in a loop, all with the default ``LOCK_TIMEOUT``.

A call's wait is the time from the call until its ``_load`` runs, the first
step under the lock; a call that raised ``TimeoutError`` counts as a timeout
and its wait as the timeout itself.  Reports the median, the 99th percentile
and the largest wait, and the number of timeouts.

    contention.py [--json FILE] [--calls N]    measure, print a summary

run.py includes this in the full report (``res["contention"]``).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
OPS = [{"alias": "ops-1", "url": "u1"}, {"alias": "ops-2", "url": "u2"}]
LOOPERS = 4
LOOP_HOLD = (0.010, 0.020)
CROWD_PROCESSES, CROWD_THREADS = 22, 2


def timed_registry(base_class, hold=None):
    """A registry class whose calls record their wait for the lock."""

    class Timed(base_class):
        def _load(self):
            waits = getattr(self, "waits", None)
            if waits is not None and self.started is not None:
                waits.append(time.monotonic() - self.started)
                self.started = None
            return super()._load()

        def _save(self, systems):
            if hold is not None:
                time.sleep(hold[0] + (hold[1] - hold[0]) * (os.getpid() % 7) / 6)
            super()._save(systems)

    return Timed


def child(mode, base, go, count, threads):
    """One child process: waits for the file `go`, then writes.  Prints the
    waits (seconds) and the timeouts of its timed calls as JSON."""
    from quelmo.auth.core import system_registry as mod

    while not os.path.exists(go):
        time.sleep(0.001)
    if mode == "loop":
        registry = timed_registry(mod.SystemRegistry, LOOP_HOLD)(base)
        stop = Path(go).with_name("stop")
        timeouts = 0
        while not stop.exists():
            try:
                registry.sync_from_ops(OPS)
            except TimeoutError:
                timeouts += 1
        print(json.dumps({"waits": [], "timeouts": timeouts}))
        return
    results = {"waits": [], "timeouts": 0}
    lock = threading.Lock()

    def work(n):
        registry = timed_registry(mod.SystemRegistry)(base)
        registry.waits = []
        timeouts = 0
        for i in range(count):
            registry.started = time.monotonic()
            try:
                registry.add_local(f"{mode}-{os.getpid()}-{n}-{i}", "k", "u")
            except TimeoutError:
                timeouts += 1
                registry.waits.append(mod.LOCK_TIMEOUT)
        with lock:
            results["waits"] += registry.waits
            results["timeouts"] += timeouts

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print(json.dumps(results))


def spawn(args):
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "child", *map(str, args)],
                            stdout=subprocess.PIPE, text=True)


def collect(procs):
    waits, timeouts = [], 0
    for proc in procs:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError(f"a writer failed ({proc.returncode})")
        got = json.loads(out)
        waits += got["waits"]
        timeouts += got["timeouts"]
    return summary(waits, timeouts)


def summary(waits, timeouts):
    waits = sorted(waits)
    p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))] if waits else 0.0
    return {"calls": len(waits), "median": statistics.median(waits) if waits else 0.0,
            "p99": p99, "max": waits[-1] if waits else 0.0, "timeouts": timeouts}


def measure(calls=30, log=print):
    """Both loads; {"loopers": summary, "crowd": summary}."""
    res = {}
    with tempfile.TemporaryDirectory(prefix="quelmo-contention-") as top:
        base, go = Path(top) / "loopers", Path(top) / "loopers-go"
        base.mkdir()
        procs = [spawn(["loop", base, go, 0, 0]) for _ in range(LOOPERS)]
        timed = spawn(["add", base, go, calls, 1])
        go.touch()
        try:
            timed_result = collect([timed])
        finally:
            go.with_name("stop").touch()
            loopers = collect(procs)
        res["loopers"] = dict(timed_result, looper_timeouts=loopers["timeouts"])
        log(f"  4 looping sync_from_ops + 1 add_local: {line(timed_result)}"
            f" (the loopers: {loopers['timeouts']} timeouts)")

        base, go = Path(top) / "crowd", Path(top) / "crowd-go"
        base.mkdir()
        per_thread = max(1, round(660 / (CROWD_PROCESSES * CROWD_THREADS)))
        procs = [spawn(["add", base, go, per_thread, CROWD_THREADS]) for _ in range(CROWD_PROCESSES)]
        go.touch()
        res["crowd"] = collect(procs)
        log(f"  {CROWD_PROCESSES} processes x {CROWD_THREADS} threads of add_local: {line(res['crowd'])}")
    return res


def line(s):
    return (f"{s['calls']} calls, wait median {s['median'] * 1e3:.0f} ms, p99 {s['p99'] * 1e3:.0f} ms,"
            f" max {s['max'] * 1e3:.0f} ms, {s['timeouts']} timeouts")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        mode, base, go, count, threads = sys.argv[2:7]
        child(mode, base, go, int(count), int(threads))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--json", default=None)
    ap.add_argument("--calls", type=int, default=30, help="timed add_local calls beside the loopers")
    args = ap.parse_args()
    res = measure(args.calls)
    if args.json:
        Path(args.json).write_text(json.dumps(res, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
