#!/usr/bin/env python3
"""Start-up of the command line: ``quelmo-systems list`` over 10 stored
records against interpreters that do no more than start (``python -c
pass``) and import what any such tool needs (argparse, json, pathlib).

Each run is a fresh process of this interpreter, its output discarded; the
variants run interleaved, in a rotating order, and the ratio reported is the
median of the per-round ratios, so that a machine whose load changes during
the run shifts every variant of a round alike.

    python benchmarks/startup.py [--rounds N]

prints the section of docs/benchmarks.md; run.py includes it in the report.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from data import dump, stored_records  # noqa: E402

#: The console script's own code, as pip's launcher runs it.
SCRIPT = "import sys; from quelmo.auth.systems import script; sys.exit(script())"
VARIANTS = {
    "python -c pass": ["-c", "pass"],
    "import argparse, json, pathlib": ["-c", "import argparse, json, pathlib"],
    "quelmo-systems list (10 records)": ["-c", SCRIPT, "--config-dir", "{dir}", "list"],
}
BASELINE = "import argparse, json, pathlib"
CLI = "quelmo-systems list (10 records)"
#: The target: list within this factor of the baseline.
LIMIT = 1.2


def bench_startup(rounds, log=print):
    """Median seconds of each variant and the median ratio of the command
    line to each other variant."""
    with tempfile.TemporaryDirectory(prefix="quelmo-bench-startup-") as d:
        Path(d, "systems.json").write_text(dump(stored_records(10)), encoding="utf-8")
        env = dict(os.environ, COLUMNS="80")
        env.pop("QUELMO_CONFIG_DIR", None)
        commands = {name: [sys.executable, *(a.format(dir=d) for a in args)]
                    for name, args in VARIANTS.items()}
        # Warm the page cache and the byte-code caches first.
        for command in commands.values():
            subprocess.run(command, stdout=subprocess.DEVNULL, env=env, check=True)
        samples = {name: [] for name in commands}
        names = list(commands)
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                t0 = time.perf_counter()
                subprocess.run(commands[name], stdout=subprocess.DEVNULL, env=env, check=True)
                samples[name].append(time.perf_counter() - t0)
    ratios = {other: statistics.median(c / o for c, o in zip(samples[CLI], samples[other]))
              for other in names if other != CLI}
    result = {"rounds": rounds, "median": {n: statistics.median(s) for n, s in samples.items()},
              "ratio": ratios, "limit": LIMIT}
    log(f"  start-up: list {ratios[BASELINE]:.2f}x {BASELINE!r} (target {LIMIT}x)")
    return result


def startup_section(res, loaded=False):
    """The report's section on the start-up (markdown lines)."""
    lines = ["## Start-up of the command line", ""]
    lines.append(
        f"`quelmo-systems list` over 10 stored records, against interpreters that only start"
        f" or import what such a tool needs: fresh processes, {res['rounds']} interleaved"
        f" rounds, median per variant and median of the per-round ratios"
        f" (`benchmarks/startup.py`).")
    if loaded:
        lines.append("The machine was loaded (other builds and test runs on its two cores):"
                     " the times are high, the ratios still comparable.")
    lines += ["", "| variant | median | list / variant |", "|---|---:|---:|"]
    for name, median in res["median"].items():
        ratio = "" if name == CLI else f"{res['ratio'][name]:.2f}x"
        lines.append(f"| {name} | {median * 1e3:.1f} ms | {ratio} |")
    ok = res["ratio"][BASELINE] <= res["limit"]
    lines += ["", f"Target: list within {res['limit']}x of `{BASELINE}`:"
                  f" {res['ratio'][BASELINE]:.2f}x, {'met' if ok else 'MISSED'}."]
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=41)
    ap.add_argument("--loaded", action="store_true",
                    help="say in the section that the machine was loaded")
    args = ap.parse_args()
    print("\n".join(startup_section(bench_startup(args.rounds), args.loaded)))


if __name__ == "__main__":
    main()
