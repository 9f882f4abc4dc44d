#!/usr/bin/env bash
# Builds the extension for each supported interpreter and runs the tests.
#
#   tools/test.sh          everything: every stage below, in this order (STAGES)
#   tools/test.sh STAGE    one stage alone
#   tools/test.sh quick    the suite under the default python3 only (not part of `all`)
#
# The stages:
#   tools/test.sh static   the static checks only: clang-format, clang-tidy (bugprone-*),
#                          the layering of src/ext and the import circles of benchmarks/,
#                          the supported versions in pyproject.toml and README.md, and
#                          the command line's copy of the message table
#   tools/test.sh suites   the sdist and a manylinux_2_17 x86_64 wheel for every
#                          supported version (PYTHON_VERSIONS in tools/lib.sh:
#                          3.10 ... 3.15), each installed into a fresh venv and the
#                          whole suite run against it, once per version (3.12 and
#                          3.15 with -X dev), two at a time
#   tools/test.sh crossversions  the module built for each supported version
#                          imported by each other one (tools/cross_versions.sh)
#   tools/test.sh aarch64  the aarch64 wheels for 3.11 and 3.14 in Debian's arm64
#                          python3.11 and unstable's python3.14 under qemu-user
#   tools/test.sh crosscheck  compile checks: the platform layer for macOS, the module
#                          against CPython 3.14's headers (with and without the GIL)
#   tools/test.sh leaks    the whole suite under python3.11-dbg and python3.14-dbg,
#                          reference-leak checks included
#   tools/test.sh sanitizers  the whole suite against an AddressSanitizer + UBSan build
#   tools/test.sh fuzz     the fuzzing corpus replayed, then a minute of coverage-guided
#                          fuzzing (libFuzzer through atheris, clang ASan + UBSan build;
#                          tools/fuzz.sh, docs/fuzzing.md)
#   tools/test.sh typing   stubtest and mypy --strict (tools/typecheck.sh) under 3.11 and
#                          the oldest supported version
#   tools/test.sh perf     the performance guard: instruction and system call counts
#                          (tools/perf_guard.sh)
#   tools/test.sh native   the platform layer's native tests (Linux, and Windows under
#                          wine) and the Windows cross-build of the extension
#   tools/test.sh msvc     the Windows sources compiled as under MSVC and the Windows SDK
#                          (windows.h's min/max macros), with zig's clang and libc++
#   tools/test.sh windows  the cp310-win32 wheel, built with mingw-w64 and installed into
#                          a real Windows CPython 3.10 under wine, and the whole suite
#                          there, in the locale's encoding and in UTF-8 mode
#
# Interpreters come from pyenv (3.10 ... 3.13) or PYTHON310 ... PYTHON315; 3.14,
# 3.15 and python3.14-dbg, where the machine has none, from Debian unstable in
# a root directory of their own (tools/sid_root.sh: made on first use, entered
# with chroot in a private mount namespace); Debian's python3.11-dbg
# (installed with apt-get when missing) runs the leak check; mingw-w64
# and wine (likewise) build and run the Windows half of the platform layer; zig
# (the ziglang package) builds the wheels and the macOS check, qemu-user-static
# (apt-get) and Debian's arm64 python3.11 and python3.14 (tools/arm64_python.sh)
# run the aarch64 wheels.  `all` ends with a table of each stage's time and
# result.  Stages that run several suites (suites, aarch64, leaks) run
# QUELMO_JOBS of them at a time (the number of processors).  Every
# tool goes into virtual environments under .venvs/, so the command works on a
# fresh machine.  A missing interpreter is reported as a failure, never skipped.
# Each stage installs what it needs itself (Debian packages with apt_install of
# tools/lib.sh) and makes or reuses its own venvs (test_venv), so that any stage
# runs alone, in any order.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENVS=$ROOT/.venvs
mode=${1:-all}
failures=()

log() { printf '\n=== %s\n' "$*"; }
source "$ROOT/tools/lib.sh" # PYTHON_VERSIONS, apt_install, find_python, tree_venv, zig_in, ...

# Interpreter options of a version's suite: one version runs in Python's
# development mode.
declare -A SUITE_OPTIONS=([3.12]="-X dev" [3.15]="-X dev")

# build_digest PYTHON [VAR=VALUE ...]: a digest of what a build of the package
# depends on: the interpreter, the given variables and the compiler and
# QUELMO_* ones of the environment, and every file of src/, setup.py and
# pyproject.toml.  Fails outside a git checkout.
build_digest() {
    local py=$1
    shift
    {
        echo "$py"
        "$py" -c 'import sys; print(sys.version)'
        printf '%s\n' "$@"
        env | grep -E '^(CC|CXX|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|LDSHARED|QUELMO_[A-Z0-9_]*)=' | sort || true
        git -C "$ROOT" ls-files -z --cached --others --exclude-standard -- src setup.py pyproject.toml \
            | (cd "$ROOT" && xargs -0 sha256sum)
    } | sha256sum | cut -d' ' -f1
}

# test_venv NAME PYTHON [VAR=VALUE ...]: the venv $VENVS/NAME with the test
# tools and the package built from this tree with QUELMO_WERROR=1 and the
# given variables.  One made from the same sources by the same interpreter
# with the same build environment (build_digest, kept in the venv) is reused;
# any other is built afresh.  Every stage gets its venvs from here, never
# from an earlier stage.
test_venv() {
    local name=$1 py=$2 digest stamp
    shift 2
    stamp=$VENVS/$name/.quelmo-build
    digest=$(build_digest "$py" QUELMO_WERROR=1 "$@") || digest=
    if [[ -n $digest && -x $VENVS/$name/bin/python && -f $stamp && $(<"$stamp") == "$digest" ]]; then
        echo "reusing $VENVS/$name: built from these sources"
        return
    fi
    rm -f "$stamp"
    (export QUELMO_WERROR=1 "$@" && tree_venv "$VENVS/$name" "$py" pytest hypothesis argcomplete) || return
    [[ -z $digest ]] || echo "$digest" >"$stamp"
}

# version_venv VERSION: test_venv of .venvs/pyVERSION for that interpreter;
# a missing interpreter or a failed build is recorded as a failure.
version_venv() {
    local version=$1 py
    py=$(find_python "$version")
    if [[ -z $py ]]; then
        echo "Python $version not found (install it with pyenv or set PYTHON${version/./})" >&2
        failures+=("python$version missing"); return 1
    fi
    echo "Python $version: $py"
    test_venv "py$version" "$py" || { failures+=("build $version"); return 1; }
}

# Debian tools that tests use when present: strace shows which system calls a
# save makes on the temporary file's name.  Installed by every stage that
# runs the suite on Linux, so that those tests run instead of skipping.
system_tools() {
    command -v strace >/dev/null && return
    apt_install strace || failures+=("strace not installable")
}

# pytest from the tests directory, so that the installed package (not src/) is
# what the tests import.
run_pytest() {  # $1 = venv name, then pytest arguments
    local venv=$VENVS/$1
    shift
    (cd "$ROOT/tests" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "$@")
}

suite() {  # $1 = version, then extra interpreter options
    local version=$1
    shift
    log "Python $version: build and test suite"
    system_tools
    version_venv "$version" || return 0
    (cd "$ROOT/tests" && "$VENVS/py$version/bin/python" "$@" -m pytest -q -p no:cacheprovider \
        --rootdir "$ROOT" -c "$ROOT/pyproject.toml" .) || failures+=("suite $version")
}

# In_parallel FUNCTION ARG ...: FUNCTION ARG for each ARG, QUELMO_JOBS (the
# number of processors) at a time, each with its output in a log of its own,
# printed whole, in ARG order, once all are done; their failures are
# collected here.  The suites are single-threaded and hold on a loaded
# machine, so two of them at once use both cores of a two-core runner.
in_parallel() {
    local fn=$1 dir i=0 n status
    shift
    local args=("$@")
    dir=$(mktemp -d)
    n=${QUELMO_JOBS:-$(nproc)}
    for arg in "$@"; do
        while (($(jobs -rp | wc -l) >= n)); do wait -n || true; done
        (
            failures=()
            "$fn" "$arg"
            ((${#failures[@]} == 0)) || printf '%s\n' "${failures[@]}" >"$dir/$i.failures"
            : >"$dir/$i.done"
        ) >"$dir/$i.log" 2>&1 &
        i=$((i + 1))
    done
    wait || true
    for ((i = 0; i < $#; i++)); do
        cat "$dir/$i.log"
        [[ -f $dir/$i.done ]] || failures+=("$fn ${args[i]}: stopped before its end")
        if [[ -f $dir/$i.failures ]]; then
            while IFS= read -r status; do failures+=("$status"); done <"$dir/$i.failures"
        fi
    done
    rm -rf "$dir"
}

# unpack_sdist DIST WORK: the sdist in DIST unpacked into WORK; its tests,
# examples and pyproject.toml copied to WORK/run, away from any source tree;
# prints the unpacked top directory.
unpack_sdist() {
    local dist=$1 work=$2 top
    tar xzf "$dist"/quelmo_system_registry-*.tar.gz -C "$work" || return
    top=$(echo "$work"/quelmo_system_registry-*/)
    mkdir "$work/run"
    cp -r "$top/tests" "$top/examples" "$top/pyproject.toml" "$work/run/"
    copy_test_data "$top" "$work/run"
    echo "$top"
}

# The suite under every supported version, each run once, against what users
# install: tools/release.sh builds the sdist and, from it, an x86_64 wheel
# for each version in an isolated build environment (with zig, for glibc
# 2.17; 3.14 and 3.15 in the sid root, with its headers) and repairs it to
# its manylinux tag (failing when it is not manylinux_2_17_x86_64).  Each
# wheel goes into a fresh venv, and the whole suite runs from the sdist's own
# copy of the tests in a temporary directory (SUITE_OPTIONS given to the
# interpreter), so nothing of this tree is in reach; the one test that builds
# the module itself builds it from the unpacked sdist.
suites() {
    local versions=("${PYTHON_VERSIONS[@]}")
    log "sdist and manylinux x86_64 wheels (${versions[*]}), the whole suite against each installed wheel"
    system_tools
    SUITES_WORK=$(mktemp -d)
    if ! tools/release.sh --no-windows -o "$SUITES_WORK/dist" --arch x86_64 "${versions[@]}"; then
        failures+=("release build"); rm -rf "$SUITES_WORK"; return
    fi
    SUITES_TOP=$(unpack_sdist "$SUITES_WORK/dist" "$SUITES_WORK") || { failures+=("sdist unpack"); return; }
    in_parallel wheel_suite "${versions[@]}"
    rm -rf "$SUITES_WORK"
}

# wheel_suite VERSION: that version's wheel from SUITES_WORK/dist in a fresh
# venv, and the suite against it.
wheel_suite() {
    local version=$1 work=$SUITES_WORK py venv wheel
    py=$(find_python "$version")
    [[ -n $py ]] || { failures+=("python$version missing for its wheel"); return; }
    wheel=$(echo "$work"/dist/quelmo_system_registry-*-cp${version/./}-*manylinux*x86_64.whl)
    venv=$work/venv$version
    log "Python $version ($py): $(basename "$wheel") in a fresh venv, the suite${SUITE_OPTIONS[$version]:+ with ${SUITE_OPTIONS[$version]}}"
    if ! { new_venv "$py" "$venv" &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis argcomplete "$wheel"; }; then
        failures+=("install wheel $version"); return
    fi
    # The module must be the installed one, not a copy near the tests.
    (cd "$work/run/tests" && "$venv/bin/python" -c '
import sys, quelmo.auth.core.system_registry as m
assert m.__file__.startswith(sys.prefix + "/lib/"), m.__file__
print(m.__file__)') || { failures+=("installed module $version"); return; }
    # shellcheck disable=SC2086 # a list of options
    (cd "$work/run/tests" && QUELMO_SOURCE_TREE=$SUITES_TOP "$venv/bin/python" ${SUITE_OPTIONS[$version]:-} \
        -m pytest -q -p no:cacheprovider --rootdir "$work/run" -c "$work/run/pyproject.toml" .) \
        || failures+=("suite $version (installed wheel)")
}

# Each pair of supported versions: a module built for one, imported by the
# other (tools/cross_versions.sh says how): pyenv's 3.10 to 3.13 on the host,
# 3.14 and 3.15 in the sid root, where the builds must then lie.
cross_versions() {
    log "cross-version check: the module built for each supported version, loaded by each other"
    local sid
    if ! sid=$("$ROOT/tools/sid_root.sh" ensure); then
        failures+=("crossversions: no sid root"); return 0
    fi
    rm -rf "$sid/var/tmp/quelmo-cross"
    QUELMO_CROSS_ROOT=$sid bash "$ROOT/tools/cross_versions.sh" "$sid/var/tmp/quelmo-cross" ||
        failures+=("crossversions")
}

# The whole suite, not only the leak tests, under debug interpreters with a
# debug build of the module: Debian's python3.11-dbg and unstable's
# python3.14-dbg (in the sid root).  A debug interpreter also checks, on
# every call, that no result comes back with an exception set.  The two
# venvs are built one after the other (one source tree), the suites run side
# by side.
leak_check() {
    log "whole suite under python3.11-dbg and python3.14-dbg: reference-leak checks and the debug interpreters' own checks"
    local py314 venvs=()
    system_tools
    if ! command -v python3.11-dbg >/dev/null || ! dpkg -s python3.11-venv >/dev/null 2>&1; then
        apt_install python3.11-dbg python3.11-venv || failures+=("python3.11-dbg not installable")
    fi
    if command -v python3.11-dbg >/dev/null; then
        test_venv dbg "$(command -v python3.11-dbg)" QUELMO_DEBUG=1 && venvs+=(dbg) || failures+=("build dbg")
    fi
    if py314=$("$ROOT/tools/sid_root.sh" python python3.14-dbg); then
        test_venv dbg3.14 "$py314" QUELMO_DEBUG=1 && venvs+=(dbg3.14) || failures+=("build dbg3.14")
    else
        failures+=("python3.14-dbg (sid root)")
    fi
    in_parallel dbg_suite "${venvs[@]}"
}

dbg_suite() {
    log "the whole suite in .venvs/$1 ($("$VENVS/$1/bin/python" -c 'import sys; print(sys.version.split()[0], sys.executable)'))"
    run_pytest "$1" . || failures+=("debug interpreter suite ($1)")
}

sanitizers() {
    log "AddressSanitizer + UndefinedBehaviorSanitizer build, whole suite"
    local py asan ubsan
    system_tools
    py=$(find_python 3.11)
    [[ -n $py ]] || { failures+=("python3.11 missing for sanitizers"); return; }
    test_venv asan "$py" QUELMO_SANITIZE=1 || { failures+=("build asan"); return; }
    # A green run proves nothing if the module it imports is not instrumented
    # (a build that reused plain objects, say): find the file the suite will
    # import, from where the suite runs, and require the sanitizer's runtime
    # entry point in it.
    local so
    so=$(cd "$ROOT/tests" && "$VENVS/asan/bin/python" -c \
        'import importlib.util as u; print(u.find_spec("quelmo.auth.core.system_registry").origin)') \
        || { failures+=("sanitizers: module not found"); return; }
    # __asan_init alone could come from linking plain objects with the
    # sanitizer flags; the report and handler calls come only from
    # instrumented code.
    # nm's whole output first: under pipefail, `nm | grep -q` fails whenever
    # grep stops reading early and nm dies of SIGPIPE.
    local symbol symbols
    symbols=$(nm -D "$so") || { failures+=("sanitizers: nm failed on $so"); return; }
    for symbol in __asan_init __asan_report_load __ubsan_handle_; do
        if ! grep -q " $symbol" <<<"$symbols"; then
            echo "no $symbol in $so: not an AddressSanitizer + UBSan build" >&2
            failures+=("sanitizers: module not instrumented"); return
        fi
    done
    echo "instrumented module: $so"
    asan=$(g++ -print-file-name=libasan.so)
    ubsan=$(g++ -print-file-name=libubsan.so)
    # The interpreter itself does not free everything at exit, so leak
    # detection is off here; the module's own leaks are caught by the
    # reference-count check above.
    LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        run_pytest asan . || failures+=("sanitizers")
}

# A bounded run of the fuzzing target: tools/fuzz.sh installs clang-14 and
# atheris when missing, builds its own instrumented module (no other stage's
# venv or build), replays tests/fuzz/corpus and fuzzes for FUZZ_SECONDS.
fuzzing() {
    log "fuzzing: corpus replay, then ${FUZZ_SECONDS:-60} s of libFuzzer on the ASan + UBSan build"
    tools/fuzz.sh "${FUZZ_SECONDS:-60}" || failures+=("fuzzing")
}

# copy_test_data TREE RUN: what the tests read from the source tree besides
# themselves, put in RUN as in TREE: the traceback lines' list
# (tests/support.py reads src/ext/traceback_lines.def).
copy_test_data() {
    mkdir -p "$2/src/ext" && cp "$1/src/ext/traceback_lines.def" "$2/src/ext/"
}

# The aarch64 wheels of AARCH64_VERSIONS: tools/release.sh cross-builds
# them with zig, and each goes into Debian's arm64 CPython of its version
# (tools/arm64_python.sh: a private APT configuration under build/, run under
# qemu-user; 3.11 from the machine's own Debian, 3.14 from unstable),
# together with pytest and hypothesis, and the sdist's tests run under that
# interpreter, the versions side by side.  Emulation makes the suite slow, so
# the stage runs the tests named in AARCH64_TESTS (everything that touches
# the compiled code: the module's loading, binding, the registry, the store
# and the lock); QUELMO_AARCH64_TESTS=all (or a list of files) runs the whole
# suite or others.  Tests that cannot hold under qemu-user skip there with
# the reason (tests/_qemu.py).
AARCH64_VERSIONS=(3.11 3.14)
AARCH64_TESTS="test_module_init.py test_binding.py test_construction.py test_merged_view.py
    test_local_systems.py test_sync.py test_store.py test_store_safety.py test_locking.py"
aarch64_wheel() {
    log "aarch64 wheels for ${AARCH64_VERSIONS[*]}, tested under qemu-user with Debian's arm64 interpreters"
    AARCH64_WORK=$(mktemp -d)
    if ! tools/release.sh --no-windows -o "$AARCH64_WORK/dist" --arch aarch64 "${AARCH64_VERSIONS[@]}"; then
        failures+=("release build aarch64"); rm -rf "$AARCH64_WORK"; return
    fi
    AARCH64_TOP=$(unpack_sdist "$AARCH64_WORK/dist" "$AARCH64_WORK") || { failures+=("sdist unpack"); return; }
    in_parallel aarch64_suite "${AARCH64_VERSIONS[@]}"
    rm -rf "$AARCH64_WORK"
}

# aarch64_suite VERSION: that version's aarch64 wheel from AARCH64_WORK/dist
# in the arm64 interpreter, and the tests under qemu-user.
aarch64_suite() {
    local version=$1 work=$AARCH64_WORK py host site wheel tests tag=cp${1/./}
    log "Python $version, aarch64 under qemu-user"
    if ! py=$(tools/arm64_python.sh "$ROOT/build/arm64-$version" "$version"); then
        failures+=("arm64 python$version"); return
    fi
    host=$(find_python 3.11)
    [[ -n $host ]] || { failures+=("python3.11 missing for the aarch64 stage"); return; }
    wheel=$(echo "$work"/dist/quelmo_system_registry-*-$tag-*aarch64.whl)
    # Pure-Python test tools and the wheel, fetched for the target by this
    # machine's pip and unpacked afresh into the interpreter's own site directory.
    site=$(dirname "$py")/../lib/python3/dist-packages
    rm -rf "$site" && mkdir -p "$site"
    if ! "$host" -m pip install -q --disable-pip-version-check --target "$site" --only-binary=:all: \
        --platform manylinux_2_17_aarch64 --python-version "$version" --implementation cp --abi "$tag" \
        pytest hypothesis "$wheel"; then
        failures+=("install aarch64 wheel $version"); return
    fi
    (cd "$work/run/tests" && "$py" -c '
import platform, sys, quelmo.auth.core.system_registry as m
assert platform.machine() == "aarch64", platform.machine()
assert m.__file__.startswith(sys.prefix + "/lib/"), m.__file__
print(m.__file__)') || { failures+=("installed aarch64 module $version"); return; }
    tests=${QUELMO_AARCH64_TESTS:-$AARCH64_TESTS}
    [[ $tests != all ]] || tests=.
    # shellcheck disable=SC2086 # a list of test files
    (cd "$work/run/tests" && QUELMO_SOURCE_TREE=$AARCH64_TOP "$py" -m pytest -q -p no:cacheprovider -p _qemu -rs \
        --rootdir "$work/run" -c "$work/run/pyproject.toml" $tests) || failures+=("aarch64 wheel $version under qemu")
}

# Compile checks for what no interpreter here can run: the platform layer
# and its native test program for macOS (arm64 and x86_64), compiled and
# linked with zig against macOS's C library; and every source of the module
# against CPython 3.14's headers, of an ordinary and of a free-threaded
# build, with deprecations as errors.  The 3.14 headers are the shared
# directory's cpython-3.14-headers beside the checkout, else in
# /work/shared (or CPYTHON314_HEADERS).
cross_checks() {
    log "compile checks: the platform layer for macOS, the module against CPython 3.14 (with and without the GIL)"
    local zig target headers config f out=$ROOT/build/crosscheck
    mkdir -p "$out"
    if ! zig=$(zig_in "$VENVS/release-tools"); then
        failures+=("zig not installable"); return
    fi
    for target in aarch64-macos x86_64-macos; do
        "$zig" c++ -target "$target" -std=c++17 -O1 -Wall -Wextra -Werror -I src/ext \
            tests/native/platform_test.cpp src/ext/platform_posix.cpp -o "$out/platform_test-$target" \
            || failures+=("platform layer for $target")
    done
    headers=${CPYTHON314_HEADERS:-$ROOT/../shared/cpython-3.14-headers}
    [[ -f $headers/Include/Python.h || -n ${CPYTHON314_HEADERS:-} ]] \
        || headers=/work/shared/cpython-3.14-headers
    if [[ ! -f $headers/Include/Python.h ]]; then
        echo "no CPython 3.14 headers at $headers (set CPYTHON314_HEADERS)" >&2
        failures+=("CPython 3.14 headers missing"); return
    fi
    for config in default freethreaded; do
        for f in src/ext/*.cpp; do
            [[ $f == */platform_win.cpp ]] && continue
            g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -Werror=deprecated-declarations \
                -I src/ext -I "$headers/$config" -I "$headers/Include" "$f" \
                || failures+=("CPython 3.14 ($config) $(basename "$f")")
        done
    done
}

# message_table PYTHON INCLUDE: the command line's copy of the message table is
# what tools/messages_data.py makes of messages.hpp now, and the compiler
# (with the Python headers in INCLUDE) agrees with what the tool read: every
# identifier names its template, and there are no others.
message_table() {
    local py=$1 include=$2 check status=0
    "$py" tools/messages_data.py --check || return 1
    command -v g++ >/dev/null || apt_install g++ || { echo "g++ not installable" >&2; return 1; }
    check=$(mktemp -d)
    if ! "$py" tools/messages_data.py --cxx-check "$check/messages_check.cpp" ||
        ! g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$include" -Isrc/ext \
            "$check/messages_check.cpp"; then
        status=1
    fi
    rm -rf "$check"
    return $status
}

# Formatting (.clang-format), clang-tidy's bugprone-* checks (.clang-tidy) and
# the include layering of docs/design.md's file table, over every C++ source;
# no import circle among benchmarks/*.py (tools/check_layers.py); the
# supported versions (PYTHON_VERSIONS) named by the classifiers, requires-python
# and README.md's requirements; and the command line's copy of the message
# table (src/quelmo/auth/systems/_messages.py) regenerated from messages.hpp
# and compared, then what the tool read confirmed by the compiler
# (tools/messages_data.py).  clang-format and clang-tidy come from Debian
# (installed when missing).
static_checks() {
    log "static checks: clang-format, clang-tidy (bugprone-*), layering, supported versions, message table"
    check_python_versions || failures+=("supported versions")
    if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
        apt_install clang-format clang-tidy || { failures+=("clang-format/clang-tidy not installable"); return; }
    fi
    local sources=(src/ext/*.hpp src/ext/*.cpp) py include f
    clang-format --dry-run --Werror "${sources[@]}" || failures+=("clang-format")
    py=$(find_python 3.11)
    py=${py:-python3}
    include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') \
        || { failures+=("clang-tidy: no Python headers"); return; }
    message_table "$py" "$include" || failures+=("message table")
    for f in src/ext/*.cpp; do
        # The Windows layer needs <windows.h>; it is checked where it builds.
        [[ $f == */platform_win.cpp ]] && continue
        clang-tidy --quiet "$f" -- -std=c++17 -I"$include" -Isrc/ext \
            || failures+=("clang-tidy $(basename "$f")")
    done
    "$py" tools/check_layers.py || failures+=("layering")
}

# The stub and the package's annotations under 3.11 and the oldest supported
# version, each in its suite's venv (made here when missing or out of date).
typing_checks() {
    log "stub and typing checks"
    local version
    for version in 3.11 "${PYTHON_VERSIONS[0]}"; do
        version_venv "$version" || continue
        tools/typecheck.sh "$VENVS/py$version/bin/python" || failures+=("typecheck $version")
    done
}

perf_guard() {
    log "performance guard: instruction counts against the floor and pure Python"
    tools/perf_guard.sh || failures+=("performance guard")
}

# The platform layer without Python: its native test program built with g++ and
# run here, then built with mingw-w64 and run under wine, each in a scratch
# directory; then the whole extension compiled and linked for Windows.
WINE_PACKAGES="g++-mingw-w64-x86-64-posix wine64"
native_layer() {
    log "platform layer: native tests on Linux and under wine, Windows cross-build"
    local out=$ROOT/build/native scratch wine py include
    local test_src=(tests/native/platform_test.cpp)
    mkdir -p "$out"
    g++ -std=c++17 -O1 -Wall -Wextra -Werror -pthread -I src/ext "${test_src[@]}" \
        src/ext/platform_posix.cpp -o "$out/platform_test" || { failures+=("native build"); return; }
    scratch=$(mktemp -d)
    (cd "$scratch" && "$out/platform_test") || failures+=("native tests")
    rm -rf "$scratch"

    wine=$(command -v /usr/lib/wine/wine64 wine64 wine 2>/dev/null | head -n 1 || true)
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [[ -z $wine ]]; then
        # shellcheck disable=SC2086 # a list of packages
        apt_install $WINE_PACKAGES || { failures+=("mingw-w64/wine not installable"); return; }
        wine=$(command -v /usr/lib/wine/wine64 wine64 wine 2>/dev/null | head -n 1 || true)
    fi
    x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -Wall -Wextra -Werror -municode -static \
        -static-libgcc -static-libstdc++ -I src/ext "${test_src[@]}" src/ext/platform_win.cpp \
        -o "$out/platform_test.exe" || { failures+=("native build windows"); return; }
    # A prefix of our own, made on first use without asking anything (no
    # Mono or Gecko installers).  Under build/, which copies of the tree
    # leave out: its drive Z: is a link to /.
    scratch=$(mktemp -d)
    (cd "$scratch" && WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        DISPLAY= "$wine" "$out/platform_test.exe" </dev/null) || failures+=("native tests wine")
    rm -rf "$scratch"

    py=$(find_python 3.10)
    [[ -n $py ]] || { failures+=("python3.10 missing for the Windows cross-build"); return; }
    include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    tools/cross_windows.sh "$include" "$out/windows" || failures+=("windows cross-build")
}

# What MSVC's standard library and the Windows SDK's windows.h make of the
# Windows sources: windows.h defines min and max as macros unless NOMINMAX is
# defined, and MSVC's library does not define it (mingw's libstdc++ does, so
# the mingw builds above cannot show it).  zig's clang with libc++ for
# x86_64-windows-gnu (the pinned zig of tools/lib.sh) stands in for MSVC: every Windows source (the module's,
# against CPython 3.10's headers as tools/cross_windows.sh lays them out, and
# the native test) is compiled with a windows.h that adds the two macros as
# the SDK defines them, included first, before anything else.
msvc_rules() {
    log "MSVC rules: the Windows sources with windows.h's min and max macros (zig c++, libc++)"
    local out=$ROOT/build/msvc zig py include src ok=1
    zig=$(zig_in "$VENVS/release-tools") || { failures+=("zig not installable"); return; }
    py=$(find_python 3.10)
    [[ -n $py ]] || { failures+=("python3.10 missing for the MSVC rules check"); return; }
    include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    rm -rf "$out"
    mkdir -p "$out/sdk"
    CROSS_WINDOWS_HEADERS_ONLY=1 tools/cross_windows.sh "$include" "$out/windows" >/dev/null \
        || { failures+=("msvc rules: headers"); return; }
    cat > "$out/sdk/windows.h" <<'WINDOWS_H'
/* windows.h as the Windows SDK's minwindef.h leaves it for C++ too. */
#include_next <windows.h>
#ifndef NOMINMAX
#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
#endif
WINDOWS_H
    local flags=(-target x86_64-windows-gnu -std=c++17 -O0 -Wall -Wextra -Werror -DNDEBUG
                 -I "$out/sdk" -isystem "$out/windows/include" -I src/ext -include windows.h)
    mkdir -p "$out/obj"
    for src in src/ext/*.cpp tests/native/platform_test.cpp; do
        [[ $(basename "$src") == platform_posix.cpp ]] && continue
        "$zig" c++ "${flags[@]}" -c "$src" \
            -o "$out/obj/$(basename "$src" .cpp).o" || ok=0
    done
    ((ok)) || failures+=("msvc rules")
}

# The Windows stage.  The kit (a 32-bit MSVC build of CPython 3.10 run by
# wine; tools/lib.sh's find_windows_kit says where it is looked for) is set
# up by its own setup.sh when its interpreter is not laid out.  The wheel
# comes from tools/release.sh (the sdist, then tools/release_windows.sh),
# pip installs it into a directory of its own, the Windows interpreter must
# import the module from there, and the suite runs from the sdist's copy of
# the tests twice: with the locale's encoding (cp1252 under wine, as on a
# western Windows) and in UTF-8 mode (PYTHONUTF8=1).
windows_stage() {
    log "Windows: the cp310-win32 wheel in CPython 3.10 for Windows under wine, the suite twice"
    local kit winpy work top site pywin mode
    kit=$(find_windows_kit) || { failures+=("windows: no kit"); return; }
    winpy=$(windows_runtime "$kit") || { failures+=("windows: kit setup"); return; }
    work=$(mktemp -d)
    if ! tools/release.sh --windows-only -o "$work/dist"; then
        failures+=("windows: wheel build"); rm -rf "$work"; return
    fi
    site=$work/site
    if ! "$VENVS/release-tools/bin/python" -m pip install -q --disable-pip-version-check --no-deps \
        --no-index --no-compile --target "$site" --platform win32 --python-version 3.10 \
        --implementation cp --abi cp310 --only-binary=:all: "$work"/dist/*-cp310-cp310-win32.whl; then
        failures+=("windows: wheel install"); rm -rf "$work"; return
    fi
    # The test extra's shell-completion library, pure Python, beside it.
    if ! "$VENVS/release-tools/bin/python" -m pip install -q --disable-pip-version-check --no-deps \
        --no-compile --target "$site" --platform win32 --python-version 3.10 --implementation cp \
        --only-binary=:all: argcomplete; then
        failures+=("windows: argcomplete install"); rm -rf "$work"; return
    fi
    tar xzf "$work"/dist/quelmo_system_registry-*.tar.gz -C "$work"
    top=$(echo "$work"/quelmo_system_registry-*/)
    mkdir "$work/run"
    cp -r "$top/tests" "$top/examples" "$top/pyproject.toml" "$work/run/"
    copy_test_data "$top" "$work/run"
    winpath() { local p=$1; echo "Z:${p//\//\\}"; }
    pywin=(env WINPY_HOME="$winpy" PYTHONPATH="$(winpath "$site")" "$kit/pywin.sh")
    # The module must be the installed one, not a copy near the tests.
    local want got
    want=$(winpath "$site/quelmo/auth/core/system_registry.cp310-win32.pyd")
    got=$(cd "$work/run/tests" && "${pywin[@]}" -c \
        'import quelmo.auth.core.system_registry as m; print(m.__file__)' | tr -d '\r') || got=
    echo "imported: $got"
    if [[ ${got,,} != "${want,,}" ]]; then
        echo "expected the installed module $want" >&2
        failures+=("windows: installed module"); rm -rf "$work"; return
    fi
    for mode in 0 1; do
        log "Windows: the suite with PYTHONUTF8=$mode"
        # -rsxX: every skip, xfail and xpass with its reason, for the record.
        (cd "$work/run/tests" && PYTHONUTF8=$mode "${pywin[@]}" -m pytest -q -rsxX -p no:cacheprovider \
            --rootdir "$(winpath "$work/run")" -c "$(winpath "$work/run/pyproject.toml")" .) \
            || failures+=("windows suite PYTHONUTF8=$mode")
    done
    rm -rf "$work"
}

# The stages, in the order `all` runs them: NAME FUNCTION.
STAGES=(
    static      static_checks
    suites      suites
    crossversions cross_versions
    aarch64     aarch64_wheel
    crosscheck  cross_checks
    leaks       leak_check
    sanitizers  sanitizers
    fuzz        fuzzing
    typing      typing_checks
    perf        perf_guard
    native      native_layer
    msvc        msvc_rules
    windows     windows_stage
)

usage() {
    local names=(all quick) i
    for ((i = 0; i < ${#STAGES[@]}; i += 2)); do names+=("${STAGES[i]}"); done
    echo "usage: tools/test.sh [$(IFS='|'; echo "${names[*]}")]" >&2
    exit 2
}

# run_stage NAME: the stage, its time and result kept for the table.
stage_table=()
run_stage() {
    local before=${#failures[@]} start=$SECONDS i
    for ((i = 0; i < ${#STAGES[@]}; i += 2)); do
        [[ ${STAGES[i]} == "$1" ]] && "${STAGES[i + 1]}"
    done
    stage_table+=("$(printf '%-14s %6d s  %s' "$1" $((SECONDS - start)) \
        "$( ((${#failures[@]} == before)) && echo pass || echo FAIL)")")
}

# `all` runs the stages in two lanes side by side, each stage's order kept
# within its lane: the first builds the package from this tree (one build at
# a time: the builds share its build/ and egg-info), the second builds from
# sdists (tools/release.sh) and with zig and mingw-w64 and runs wine.  The
# first lane's output comes as it runs, the second's when both are done.
# QUELMO_JOBS=1 runs every stage in one lane, in STAGES order.
LANES=("static crossversions leaks sanitizers fuzz typing perf"
    "suites aarch64 crosscheck native msvc windows")

# What the stages install, installed once before the lanes start, so that
# no two apt-get runs meet (apt-get update takes its lock without waiting):
# every stage's Debian packages, the sid root, the Windows kit's interpreter.
prepare() {
    local packages=(strace g++ clang-format clang-tidy python3.11-dbg python3.11-venv valgrind clang-14
        qemu-user-static debootstrap $WINE_PACKAGES) missing=() p kit
    for p in "${packages[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    log "installing what the stages need: ${missing[*]:-(Debian packages present)}, the sid root, the Windows kit"
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}" || echo "apt-get failed: the stages will say what is missing" >&2
    tools/sid_root.sh ensure >/dev/null || echo "no sid root: the stages that need it will fail" >&2
    kit=$(find_windows_kit 2>/dev/null) && { windows_runtime "$kit" >/dev/null || true; }
}

# lane DIR INDEX STAGE ...: the stages one after the other; their failures
# and table rows go to DIR/INDEX.failures and DIR/INDEX.table.
lane() {
    local dir=$1 index=$2 stage
    shift 2
    failures=() stage_table=()
    for stage in "$@"; do run_stage "$stage"; done
    printf '%s\n' "${failures[@]}" >"$dir/$index.failures"
    printf '%s\n' "${stage_table[@]}" >"$dir/$index.table"
}

mkdir -p "$VENVS"
case $mode in
all)
    start=$SECONDS
    prepare_start=$SECONDS
    if [[ ${QUELMO_JOBS:-} == 1 ]]; then
        for ((i = 0; i < ${#STAGES[@]}; i += 2)); do run_stage "${STAGES[i]}"; done
    else
        names=()
        for ((i = 0; i < ${#STAGES[@]}; i += 2)); do names+=("${STAGES[i]}"); done
        [[ $(printf '%s\n' "${names[@]}" | sort) == "$(printf '%s\n' ${LANES[*]} | sort)" ]] \
            || { echo "LANES and STAGES name different stages" >&2; exit 2; }
        prepare
        lanes=$(mktemp -d)
        # shellcheck disable=SC2086 # lists of stages
        (lane "$lanes" 1 ${LANES[1]}) >"$lanes/1.log" 2>&1 &
        # shellcheck disable=SC2086 # lists of stages
        (lane "$lanes" 0 ${LANES[0]})
        wait || true
        log "the second lane's output (${LANES[1]})"
        cat "$lanes/1.log"
        stage_table=("$(printf '%-14s %6d s' prepare $((SECONDS - prepare_start)))")
        for i in 0 1; do
            [[ -f $lanes/$i.table ]] || failures+=("lane $i stopped before its end")
            while IFS= read -r row; do [[ -z $row ]] || stage_table+=("$row  (lane $((i + 1)))"); done \
                <"$lanes/$i.table" 2>/dev/null
            while IFS= read -r row; do [[ -z $row ]] || failures+=("$row"); done <"$lanes/$i.failures" 2>/dev/null
        done
        rm -rf "$lanes"
    fi
    log "stages (wall-clock seconds; the two lanes run side by side)"
    printf '%s\n' "${stage_table[@]}"
    printf '%-14s %6d s\n' total $((SECONDS - start))
    ;;
quick)
    suite "$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    ;;
*)
    ran=
    for ((i = 0; i < ${#STAGES[@]}; i += 2)); do
        if [[ ${STAGES[i]} == "$mode" ]]; then
            run_stage "$mode"
            printf '%s\n' "${stage_table[@]}"
            ran=1
        fi
    done
    [[ -n $ran ]] || usage
    ;;
esac

if ((${#failures[@]})); then
    log "FAILED: ${failures[*]}"
    exit 1
fi
log "all passed"
