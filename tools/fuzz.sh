#!/usr/bin/env bash
# Coverage-guided fuzzing of the registry (tests/fuzz/fuzz_registry.py) under
# libFuzzer, through atheris, with the module built by clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# instrumentation (docs/fuzzing.md).
#
#   tools/fuzz.sh [-w WORKDIR] SECONDS [LIBFUZZER_OPTION ...]
#   tools/fuzz.sh -r INPUT ...      run the given inputs once (a crash found)
#
# Replays the committed corpus (tests/fuzz/corpus), then fuzzes for SECONDS
# (0: until stopped).  Inputs that reach new coverage go to WORKDIR/corpus
# (a temporary directory, removed at the end, unless -w is given); a crash,
# a sanitizer report or a failed check is written to WORKDIR/artifacts/ and
# makes the script exit non-zero.  The long run:
#
#   nice -n 19 tools/fuzz.sh -w build/fuzz-long 14400 >build/fuzz-long.log 2>&1
#
# clang-14 comes from apt-get when missing; atheris (which carries libFuzzer
# and the sanitizer runtime) goes into .venvs/fuzz with Python 3.11
# (PYTHON311 or pyenv, as in tools/test.sh).
set -euo pipefail

# All of it in one function, read whole before it runs: a long run is not
# disturbed by edits to this file.
main() {
    cd "$(dirname "$0")/.."
    ROOT=$PWD
    source "$ROOT/tools/lib.sh" # apt_install, find_python

    usage() {
        echo "usage: tools/fuzz.sh [-w WORKDIR] SECONDS [LIBFUZZER_OPTION ...]" >&2
        echo "       tools/fuzz.sh -r INPUT ...   (run the given inputs once)" >&2
        exit 2
    }
    work= replay=()
    case ${1:-} in
    -w)
        [[ $# -ge 2 ]] || usage
        work=$(realpath -m "$2")
        shift 2 ;;
    -r)
        shift
        [[ $# -ge 1 ]] || usage
        for f in "$@"; do replay+=("$(realpath "$f")"); done
        set -- 0 ;;
    esac
    if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
        usage
    fi
    seconds=$1
    shift

    CLANG=clang-14
    ATHERIS=atheris==3.0.0
    VENV=$ROOT/.venvs/fuzz
    # A run with its own WORKDIR builds there, so that a later build cannot
    # replace the module under a long run that has it loaded.
    BUILD=${work:+$work/build}
    BUILD=${BUILD:-$ROOT/build/fuzz}

    if ! command -v $CLANG >/dev/null; then
        apt_install $CLANG || { echo "$CLANG is missing and could not be installed" >&2; exit 1; }
    fi
    py=$(find_python 3.11)
    [[ -n $py ]] || { echo "Python 3.11 not found (pyenv or PYTHON311)" >&2; exit 1; }
    { [[ -x $VENV/bin/python ]] || "$py" -m venv "$VENV"; } &&
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check "setuptools>=77" "$ATHERIS" \
        || { echo "could not set up $VENV" >&2; exit 1; }

    # The module, built by clang into its own build directory (never the one of
    # the gcc builds, whose objects build_ext would reuse).  fuzzer-no-link adds
    # the coverage instrumentation without linking libFuzzer: atheris's runtime,
    # preloaded below, brings libFuzzer and the sanitizers' runtime together.
    # The vptr and function checks are left out: their handlers live in a C++
    # runtime that this preload does not carry.
    san="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function"
    san+=" -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    mkdir -p "$BUILD"
    (export CC=$CLANG CXX=clang++-14 CFLAGS="-O1 -g -UNDEBUG $san" CXXFLAGS="-O1 -g -UNDEBUG $san" \
        LDFLAGS="$san" && "$VENV/bin/python" setup.py -q build --build-base "$BUILD" >"$BUILD.log" 2>&1) \
        || { cat "$BUILD.log" >&2; echo "fuzz build failed" >&2; exit 1; }
    lib=$(echo "$BUILD"/lib.*-cpython-311)
    so=$(echo "$lib"/quelmo/auth/core/system_registry.cpython-311-*.so)
    runtime=$("$VENV/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so
    [[ -f $so && -f $runtime ]] || { echo "no module ($so) or runtime ($runtime)" >&2; exit 1; }

    # A run proves nothing if the module is not instrumented, and the module
    # does not load if the runtime lacks a handler it calls: check both.
    needed=$(nm -D "$so" | awk '$1 == "U" && $2 ~ /^__(asan|ubsan|sanitizer)_/ {print $2}' | sort)
    for symbol in __asan_report_load8 __ubsan_handle_ __sanitizer_cov_8bit_counters_init __sanitizer_cov_trace_cmp; do
        if ! grep -q "^$symbol" <<<"$needed"; then
            echo "no $symbol in $so: not a sanitizer + coverage build" >&2; exit 1
        fi
    done
    provided=$(nm -D --defined-only "$runtime" | awk '{print $3}' | sort)
    missing=$(comm -23 <(echo "$needed") <(echo "$provided"))
    if [[ -n $missing ]]; then
        echo "the runtime $runtime lacks: $missing" >&2; exit 1
    fi

    temporary=
    if [[ -z $work ]]; then
        work=$(mktemp -d)
        temporary=$work
    fi
    mkdir -p "$work/corpus" "$work/artifacts"
    # The registry's directory: tmpfs where there is one (the store syncs
    # every file it writes).
    scratch=$(mktemp -d -p "$([[ -d /dev/shm && -w /dev/shm ]] && echo /dev/shm || echo "${TMPDIR:-/tmp}")" \
        quelmo-fuzz-XXXXXX)
    cleanup() {
        rm -rf "$scratch"
        [[ -z $temporary ]] || rm -rf "$temporary"
    }
    trap cleanup EXIT

    ((${#replay[@]})) || echo "fuzzing for ${seconds}s (0: until stopped); new inputs in $work/corpus"
    # Python's leaks at exit and its caches are not the module's: the module's
    # reference leaks are the debug interpreter's to find (tests/test_fuzz_corpus.py
    # replays this corpus there).  -timeout: a huge string takes a second or two
    # under the sanitizers; ten times that is a hang.
    if ((${#replay[@]})); then
        inputs=("${replay[@]}")
    else
        inputs=(-max_total_time="$seconds" "$work/corpus" "$ROOT/tests/fuzz/corpus")
    fi
    status=0
    # The target runs as a program, its interpreter the venv's python3 (found
    # first on PATH): libFuzzer's -merge and -fork start it again by its name.
    (cd "$work" && env PATH="$VENV/bin:$PATH" LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
        PYTHONPATH="$lib" FUZZ_SCRATCH="$scratch" \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$ROOT/tests/fuzz/fuzz_registry.py" \
        -timeout=30 -rss_limit_mb=4096 -max_len=4096 \
        -dict="$ROOT/tests/fuzz/registry.dict" -artifact_prefix="$work/artifacts/" \
        -print_final_stats=1 "$@" "${inputs[@]}") || status=$?
    if ((status)); then
        echo "fuzzing found a failure (exit $status); the input is in $work/artifacts/:" >&2
        ls -l "$work/artifacts" >&2
        # Keep what was found, even from a temporary directory.
        if [[ -n $temporary ]]; then
            mkdir -p "$ROOT/build/fuzz-artifacts"
            cp "$work"/artifacts/* "$ROOT/build/fuzz-artifacts/" 2>/dev/null || true
            echo "copied to build/fuzz-artifacts/" >&2
        fi
    fi
    exit $status
}

main "$@"
