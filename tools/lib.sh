# tools/lib.sh - shell functions of the tools, sourced (never run) by a
# script that has set ROOT to the top of the source tree.

# The CPython versions the package supports, oldest first: the suites of the
# test command, the wheels of a release, and what pyproject.toml's
# classifiers and README.md's requirements name (check_python_versions).
PYTHON_VERSIONS=(3.10 3.11 3.12 3.13 3.14 3.15)
# Of those, the ones taken from Debian unstable's root (tools/sid_root.sh)
# when neither PYTHON3XY nor pyenv nor PATH has them.
SID_VERSIONS=(3.14 3.15)

# check_python_versions: fails, saying what differs, unless pyproject.toml's
# version classifiers are exactly PYTHON_VERSIONS, its requires-python is the
# oldest of them, and README.md's requirements name them ("CPython 3.10,
# 3.11, 3.12, 3.13, 3.14 or 3.15").
check_python_versions() {
    local classifiers requirements named status=0
    classifiers=$(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' \
        "$ROOT/pyproject.toml" | tr '\n' ' ')
    if [[ $classifiers != "${PYTHON_VERSIONS[*]} " ]]; then
        echo "pyproject.toml's classifiers name $classifiers, the supported versions are ${PYTHON_VERSIONS[*]}" >&2
        status=1
    fi
    if ! grep -qxF "requires-python = \">=${PYTHON_VERSIONS[0]}\"" "$ROOT/pyproject.toml"; then
        echo "pyproject.toml's requires-python is not >=${PYTHON_VERSIONS[0]}" >&2
        status=1
    fi
    requirements=$(sed -n '/^## Requirements/,/^## /p' "$ROOT/README.md")
    named="CPython $(sed 's/ \([^ ]*\)$/ or \1/; s/ /, /g; s/, or,/ or/' <<<"${PYTHON_VERSIONS[*]}")"
    if ! grep -qF "$named" <<<"$requirements"; then
        echo "README.md's requirements do not name $named" >&2
        status=1
    fi
    return $status
}

# apt_install PACKAGE ...: installs Debian packages, waiting for the lock of
# another apt-get run; the package lists are fetched (apt-get update) only
# when the install fails, as on a fresh machine, which has none.  Fails when
# the packages cannot be installed; apt-get's errors go to stderr.
apt_install() {
    local apt=(apt-get -o DPkg::Lock::Timeout=900)
    {
        DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "$@" ||
            { "${apt[@]}" update -qq && DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "$@"; }
    } >/dev/null
}

# find_python VERSION (3.10 ...): prints the path of that interpreter, or
# nothing: $PYTHON310 ... when set, else the newest pyenv installation of
# that version, else pythonVERSION from PATH, else for SID_VERSIONS the
# sid root's (made on first use; a host path that runs it there).
find_python() {
    local var="PYTHON${1/./}" v
    if [[ -n "${!var:-}" ]]; then echo "${!var}"; return; fi
    if command -v pyenv >/dev/null; then
        for v in $(pyenv versions --bare 2>/dev/null | grep -E "^$1\.[0-9]+$" | sort -V -r); do
            echo "$(pyenv prefix "$v")/bin/python"; return
        done
    fi
    command -v "python$1" && return
    if [[ " ${SID_VERSIONS[*]} " == *" $1 "* ]]; then
        "$ROOT/tools/sid_root.sh" python "python$1" || true
    fi
    return 0
}

# new_venv PYTHON VENV: makes the venv VENV with PYTHON; one of the sid
# root's interpreters gets a venv whose python runs from the host as well.
new_venv() {
    local py=$1 venv=$2
    mkdir -p "$(dirname "$venv")" && "$py" -m venv "$venv" || return
    if [[ $py == "$ROOT/build/sid-bin/"* ]]; then
        "$ROOT/tools/sid_root.sh" venv "$venv" "$(basename "$py")"
    fi
}

# zig_in VENV: prints the path of the zig compiler (the ziglang package,
# installed into VENV, made when missing).  The version is pinned: it decides
# the C++ runtime that goes into the wheels.  zig keeps what it builds per
# target (libc++, the C library's stubs) in build/zig-cache.
zig_in() {
    local venv=$1
    { [[ -x $venv/bin/python ]] || python3 -m venv "$venv"; } \
        && "$venv/bin/python" -m pip install -q --disable-pip-version-check "ziglang==0.17.1" >&2 \
        && "$venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))'
}
export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-$ROOT/build/zig-cache}

# tree_venv VENV PYTHON [PACKAGE ...]: the virtual environment VENV, made
# with PYTHON when missing, with setuptools and the PACKAGEs, and the package
# built from this tree installed afresh.  The build runs without isolation,
# in the caller's environment, so that QUELMO_* variables reach setup.py.
tree_venv() {
    local venv=$1 py=$2
    shift 2
    { [[ -x $venv/bin/python ]] || new_venv "$py" "$venv"; } \
        && "$venv/bin/python" -m pip install -q --disable-pip-version-check "setuptools>=77" "$@" \
        && "$venv/bin/python" -m pip install -q --disable-pip-version-check \
            --no-build-isolation --force-reinstall --no-deps "$ROOT"
}

# find_windows_kit: prints the directory of the Windows CPython kit (a
# 32-bit MSVC build of CPython under wine, with its setup.sh and pywin.sh):
# $QUELMO_WINDOWS_KIT, else ../shared/windows-python beside the source tree,
# else /work/shared/windows-python.  Fails, saying where it looked, when
# none is there.
find_windows_kit() {
    local dir
    for dir in ${QUELMO_WINDOWS_KIT:+"$QUELMO_WINDOWS_KIT"} "$ROOT/../shared/windows-python" \
        /work/shared/windows-python; do
        if [[ -f $dir/setup.sh && -f $dir/pywin.sh ]]; then
            (cd "$dir" && pwd)
            return
        fi
    done
    echo "no Windows CPython kit: set QUELMO_WINDOWS_KIT, or put it at $ROOT/../shared/windows-python" \
        "or /work/shared/windows-python" >&2
    return 1
}

# windows_runtime KIT: makes sure the kit's interpreter is laid out (its
# setup.sh, idempotent, installs wine and mingw-w64 and the interpreter when
# something is missing) and prints its directory, WINPY_HOME.
windows_runtime() {
    local kit=$1
    local home=${WINPY_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/windows-python/cp310-win32}
    if [[ ! -f $home/python.exe || ! -f $home/libs/libpython310.a || ! -d $home/Lib/site-packages/pytest ]] ||
        ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
        echo "setting up the Windows interpreter in $home ($kit/setup.sh)" >&2
        bash "$kit/setup.sh" "$home" >&2 || return 1
    fi
    echo "$home"
}
