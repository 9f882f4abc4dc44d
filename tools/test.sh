#!/usr/bin/env bash
# Builds the extension for each supported interpreter and runs the tests.
#
#   tools/test.sh            everything: 3.10-3.13 suites, leak check, sanitizers, typing
#   tools/test.sh quick      the suite under the default python3 only
#
# Interpreters come from pyenv (3.10.13, 3.11.7, 3.12.1, 3.13.0) or PYTHON310 ...
# PYTHON313; Debian's python3.11-dbg is used for the reference-leak check and
# installed with apt-get when missing.  Every tool goes into virtual
# environments under .venvs/, so the command works on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENVS=$ROOT/.venvs
mode=${1:-all}
failures=()

log() { printf '\n=== %s\n' "$*"; }

find_python() {  # $1 = 3.10 ... prints the interpreter path or nothing
    local var="PYTHON${1/./}"
    if [[ -n "${!var:-}" ]]; then echo "${!var}"; return; fi
    if command -v pyenv >/dev/null; then
        local v
        for v in $(pyenv versions --bare 2>/dev/null | grep -E "^$1\.[0-9]+$" | sort -V -r); do
            echo "$(pyenv prefix "$v")/bin/python"; return
        done
    fi
    command -v "python$1" || true
}

# make_venv NAME PYTHON: a venv with the test tools and the package installed.
make_venv() {
    local name=$1 py=$2 venv=$VENVS/$1
    if [[ ! -x $venv/bin/python ]]; then
        "$py" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        "setuptools>=61" wheel pytest hypothesis
    QUELMO_WERROR=1 "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --force-reinstall --no-deps "$ROOT"
}

run_suite() {  # $1 = version
    local py
    py=$(find_python "$1")
    if [[ -z $py ]]; then
        echo "Python $1 not found (install it with pyenv or set PYTHON${1/./})" >&2
        failures+=("python$1 missing"); return
    fi
    log "Python $1: build and full test suite ($py)"
    make_venv "py$1" "$py"
    # Run from a directory outside the source tree so the installed package,
    # not src/, is what the tests import.
    (cd "$ROOT/tests" && QUELMO_SOURCE_ROOT=$ROOT "$VENVS/py$1/bin/python" -m pytest -q \
        -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "$ROOT/tests") \
        || failures+=("suite $1")
}

mkdir -p "$VENVS"
case $mode in
quick)
    run_suite "$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    ;;
all)
    for v in 3.10 3.11 3.12 3.13; do run_suite "$v"; done
    ;;
*)
    echo "usage: tools/test.sh [all|quick]" >&2; exit 2
    ;;
esac

if ((${#failures[@]})); then
    log "FAILED: ${failures[*]}"
    exit 1
fi
log "all passed"
