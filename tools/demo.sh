#!/usr/bin/env bash
# Builds the module into a virtual environment and runs examples/demo.py in
# DIR (or a new temporary directory).
#
#   tools/demo.sh [DIR]
#
# DIR is taken relative to the directory you call the script from.  It must be
# new, empty, or one that the demonstration made on an earlier run; anything
# else is refused without a write, above all the default configuration
# directory (~/.config/quelmo), which is only read.
#
# Environment:
#   PYTHON               interpreter that makes the virtual environment (python3)
#   QUELMO_DEMO_VENV     where the virtual environment goes (.venvs/demo)
#   QUELMO_DEMO_PYTHON   an interpreter that can already import the module:
#                        used as it is, nothing is built or installed
set -euo pipefail
dir=${1:-}
# Resolved before the cd below, against the caller's directory; a leading ~
# that the shell left alone (a quoted '~/x') is expanded by demo.py.
case $dir in
"" | /* | "~"*) ;;
*) dir=$PWD/$dir ;;
esac
cd "$(dirname "$0")/.."
ROOT=$PWD
source "$ROOT/tools/lib.sh" # tree_venv
if [[ -n ${QUELMO_DEMO_PYTHON:-} ]]; then
    run=$QUELMO_DEMO_PYTHON
else
    venv=${QUELMO_DEMO_VENV:-$ROOT/.venvs/demo}
    python=${PYTHON:-python3}
    tree_venv "$venv" "$python"
    run=$venv/bin/python
    cd "$venv"  # away from the source tree: the installed module is what runs
fi
exec "$run" "$ROOT/examples/demo.py" ${dir:+"$dir"}
