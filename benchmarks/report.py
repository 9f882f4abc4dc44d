"""The report, docs/benchmarks.md: the tables and the text around them, made
from the results of one run (run.py), or again from its --json file."""

from pathlib import Path

import instructions
from data import SIZES
from memory import FLAT_LIMIT_KIB, memory_flat, second_half
from startup import startup_section
from timing import fmt_time, ratio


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
    add("## Writers under contention: waits for the lock")
    add("")
    add(contention_section(res.get("contention")))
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
    if res.get("startup"):
        lines.extend(startup_section(res["startup"]))
        add("")
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text("\n".join(lines), encoding="utf-8")


def contention_section(res):
    """The waits of benchmarks/contention.py, or why there are none."""
    if not res:
        return "Not measured in this run."
    rows = []
    for key, load in (("loopers", "4 writers looping on `sync_from_ops` (each call holding the lock"
                                  " 10-20 ms) + 1 timed `add_local` writer"),
                      ("crowd", "22 processes × 2 threads, each calling `add_local` in a loop")):
        r = res[key]
        rows.append([load, f"{r['calls']:,}", fmt_time(r["median"]), fmt_time(r["p99"]),
                     fmt_time(r["max"]), str(r["timeouts"])])
    return ("`benchmarks/contention.py`, with the default `LOCK_TIMEOUT` (5 s): the wait of a call is"
            " the time from the call until its `_load`, the first step under the lock; a call that"
            " raised `TimeoutError` counts as a timeout, its wait as 5 s. A writer that finds the lock"
            " taken waits in the system's blocking lock call and is woken when the holder lets go, so"
            " a looping writer cannot keep it out; with the earlier polling wait (1 ms doubling to"
            " 50 ms) the same loads starved writers into timeouts. Measured on the shared, loaded"
            " machine of this run: the waits say how the lock is shared, not how fast it is.\n\n"
            + table(["load", "timed calls", "median wait", "p99", "max", "timeouts"], rows))


def instructions_method(ins):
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
