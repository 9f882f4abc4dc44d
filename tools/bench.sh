#!/usr/bin/env bash
# Benchmarks the extension against a pure-Python equivalent and the floor.
#
#   tools/bench.sh            full run (about 10 minutes); writes docs/benchmarks.md
#   tools/bench.sh --quick    a few repetitions only, to try the harness out
#   tools/bench.sh instructions [measure|guard|compare|baseline|syscalls] [--sizes ...]
#                             instruction counts under callgrind only
#                             (benchmarks/instructions.py); `compare` prints the
#                             extension's counts now against
#                             benchmarks/baseline_instructions.json (before/after);
#                             `baseline --note WHY` records that file anew (with
#                             the system calls, which `syscalls` prints)
#
# Further arguments go to benchmarks/run.py (--out FILE, --json FILE, --dir DIR,
# --instructions-json FILE, --no-instructions).
# The package is built and installed from this repository into the virtual
# environment .venvs/bench, made with the default python3 (PYTHON overrides
# it); the harness needs nothing beyond the standard library.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venvs/bench
PY=${PYTHON:-python3}

source "$ROOT/tools/lib.sh"
tree_venv "$VENV" "$PY"

# Run from outside src/ so that the installed package is what gets imported.
cd "$ROOT/benchmarks"
if [[ ${1:-} == instructions ]]; then
    shift
    exec env -u PYTHONPATH "$VENV/bin/python" "$ROOT/benchmarks/instructions.py" "${@:-measure}"
fi
exec env -u PYTHONPATH "$VENV/bin/python" "$ROOT/benchmarks/run.py" "$@"
