#!/usr/bin/env bash
# The performance guard, at 10 and 1,000 records: instruction counts
# (valgrind's callgrind) of the extension against its floor and against the
# pure-Python equivalent (fails when a ratio crosses its target,
# docs/benchmarks.md, "Targets"); the same counts against
# benchmarks/baseline_instructions.json (fails on a rise of more than 2% in
# any case); and the system calls of each file-backed call (strace) against
# the same file (fails on any increase).  About three minutes on a loaded
# 2-core machine.
#
#   tools/perf_guard.sh [--sizes 10,1000]
#
# The package is built from this tree into .venvs/perf-guard with the default
# python3 (PYTHON overrides it; the baseline names the interpreter it was
# recorded with, and another one fails the comparison); valgrind and strace
# come from apt-get when missing.  Instruction and system call counts do not
# depend on the load of the machine, so the guard needs no repetitions and
# almost no tolerance for noise.  A deliberate change records a new baseline
# in the same commit: tools/bench.sh instructions baseline --note "why".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venvs/perf-guard
PY=${PYTHON:-python3}

source "$ROOT/tools/lib.sh" # apt_install, tree_venv

if ! command -v valgrind >/dev/null || ! command -v strace >/dev/null; then
    apt_install valgrind strace \
        || { echo "valgrind or strace is missing and could not be installed" >&2; exit 1; }
fi
tree_venv "$VENV" "$PY"

# From benchmarks/, so that the installed package (not src/) is imported.
cd "$ROOT/benchmarks"
exec env -u PYTHONPATH "$VENV/bin/python" "$ROOT/benchmarks/instructions.py" guard "$@"
