"""The equivalence check run before the timings: both implementations return
equal results and write byte-identical files, owner-only, with no
temporary file left."""

import os
from pathlib import Path

from cases import IMPLS, SystemNotFoundError, prepare_dir, registry, write_plain
from data import ENCODING, dump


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
