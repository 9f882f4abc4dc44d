#!/usr/bin/env bash
# Builds the module into .venvs/demo and runs examples/demo.py in DIR (or a
# new temporary directory).  The default configuration directory is only read.
#
#   tools/demo.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
venv=$ROOT/.venvs/demo
python=${PYTHON:-python3}
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "setuptools>=77"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --force-reinstall --no-deps "$ROOT"
dir=${1:-}
[[ -z $dir ]] || dir=$(realpath -m "$dir")
cd "$venv"  # away from the source tree: the installed module is what runs
exec "$venv/bin/python" "$ROOT/examples/demo.py" ${dir:+"$dir"}
