#!/usr/bin/env python3
"""Runs one benchmark case in a loop, for a profiler.

    python benchmarks/profile_one.py IMPL OP N CALLS [--file DIR]

IMPL is native, pure or floor; OP one of the names below; N the number of
stored records; CALLS how many calls (0 measures the setup alone, so that
its cost can be subtracted).  Without --file the registry is the in-memory
subclass of cases.py; with it the file lives in DIR.  Examples:

    perf record -g -o perf.data python benchmarks/profile_one.py native list_all 10000 2000
    valgrind --tool=callgrind python3.11 benchmarks/profile_one.py native get_missing 10 20000
    py-spy record -o out.svg -- python benchmarks/profile_one.py pure sync 10000 300

(valgrind needs the interpreter binary itself, not a pyenv shim.)
"""

import gc
import shutil
import sys
import tempfile
from pathlib import Path

import cases
import data
import floor


def main():
    impl, op, n, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    file_dir = sys.argv[sys.argv.index("--file") + 1] if "--file" in sys.argv else None
    stored = data.stored_records(n)
    incoming = data.incoming_records(n)
    middle, last = stored[n // 2]["alias"], stored[-1]["alias"]
    root = tempfile.mkdtemp(dir=file_dir)
    text = data.dump(stored)
    d = cases.prepare_dir(root, "x", text)
    path = Path(d) / "systems.json"
    r = None
    if impl != "floor":
        mod = cases.IMPLS[impl]
        if file_dir:
            r = cases.registry(mod, d)
        else:
            r = cases.memory_class(mod.SystemRegistry)(d, list(cases.BUILTIN))
            r.prepared = stored
    filtered = [s for s in stored if s["alias"] != middle]

    def catch(fn):
        def call():
            try:
                fn()
            except (TypeError, cases.SystemNotFoundError):
                pass
        return call

    ops = {
        "list_all": lambda: r.list_all(),
        "get_last": lambda: r.get(last),
        "get_missing": catch(lambda: r.get("missing")),
        "add_existing": lambda: r.add_local(middle, "k", "u"),
        "remove": lambda: r.remove(middle),
        "sync": lambda: r.sync_from_ops(incoming),
        "binding_failure": catch(lambda: r.get()),
        "remove_builtin": catch(lambda: r.remove("ops")),
        "floor_read": lambda: floor.floor_read(path),
        "floor_write": lambda: floor.floor_write(path, filtered),
    }
    fn = ops[op]
    gc.disable()
    try:
        for _ in range(calls):
            fn()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
