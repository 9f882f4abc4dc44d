#!/usr/bin/env bash
# The performance guard: instruction counts (valgrind's callgrind) of the
# extension against its floor and against the pure-Python equivalent, at 10
# and 1,000 records; fails when a ratio crosses its target (docs/benchmarks.md,
# "Targets").  About a minute on a 2-core machine.
#
#   tools/perf_guard.sh [--sizes 10,1000]
#
# The package is built from this tree into .venvs/perf-guard with the default
# python3 (PYTHON overrides it); valgrind comes from apt-get when missing.
# Instruction counts do not depend on the load of the machine, so the guard
# needs no repetitions and no tolerance for noise.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venvs/perf-guard
PY=${PYTHON:-python3}

if ! command -v valgrind >/dev/null; then
    { apt-get update -qq && apt-get install -y -qq valgrind; } >/dev/null \
        || { echo "valgrind is missing and could not be installed" >&2; exit 1; }
fi
source "$ROOT/tools/lib.sh"
tree_venv "$VENV" "$PY"

# From benchmarks/, so that the installed package (not src/) is imported.
cd "$ROOT/benchmarks"
exec env -u PYTHONPATH "$VENV/bin/python" "$ROOT/benchmarks/instructions.py" guard "$@"
