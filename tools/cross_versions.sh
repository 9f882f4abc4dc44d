#!/usr/bin/env bash
# cross_versions.sh OUT [VERSION=PYTHON ...]: imports a build of the module
# for each CPython version under the interpreter of every other version.
#
# Each VERSION is built once, with the host's C++ compiler ($CXX, else g++)
# against that version's headers, into OUT/VERSION: a package tree holding
# the build as plain system_registry.so, a name every interpreter loads.
# Then tests/_payload_other_build.py runs under each interpreter with each
# other version's tree, and one line per pair says what happened: "works"
# (the version warning, then a working registry), "refused" (ImportError),
# or a crash or failure, which makes the script fail.
#
# PYTHON is a host interpreter, or ROOT:PYTHON one that runs inside the
# chroot ROOT (whose headers the build reads); OUT must then lie inside each
# such ROOT.  A build made on the host needs only the host's C library, so
# it loads in a newer ROOT too.  Without VERSION=PYTHON arguments: pyenv's
# 3.10 to 3.13 on the host, and python3.14 and python3.15 inside
# $QUELMO_CROSS_ROOT when it is set.
#
# The tree of one version is what test_module_init.py's
# test_import_other_version_build_* take from QUELMO_OTHER_BUILDS (a list of
# such trees, separated by ':'), to run the same check inside the suite:
#   QUELMO_OTHER_BUILDS=OUT/3.10:OUT/3.14 python3.13 -m pytest tests/test_module_init.py
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: cross_versions.sh OUT [VERSION=PYTHON ...]}
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)

specs=("$@")
pending=()
failed_builds=0
if [[ ${#specs[@]} -eq 0 ]]; then
    for v in 3.10 3.11 3.12 3.13; do
        if prefix=$(pyenv prefix "$v" 2>/dev/null); then
            specs+=("$v=$prefix/bin/python")
        fi
    done
    if [[ -n ${QUELMO_CROSS_ROOT:-} ]]; then
        for v in 3.14 3.15; do
            if [[ -x $QUELMO_CROSS_ROOT/usr/bin/python$v ]]; then
                specs+=("$v=$QUELMO_CROSS_ROOT:/usr/bin/python$v")
            fi
        done
    fi
fi

# run SPEC ARG...: runs the interpreter of SPEC with ARGs (and the
# environment variables in the array `env`); paths under OUT are given as
# the interpreter sees them, see `seen`.
run() {
    local spec=${1#*=}
    shift
    if [[ $spec == *:* ]]; then
        chroot "${spec%%:*}" env -i PATH=/usr/bin:/bin "${env[@]}" "${spec#*:}" "$@"
    else
        env -i PATH=/usr/bin:/bin "${env[@]}" "$spec" "$@"
    fi
}

# seen SPEC PATH: PATH as the interpreter of SPEC sees it.
seen() {
    local spec=${1#*=}
    if [[ $spec == *:* ]]; then
        local chroot_dir=${spec%%:*}
        [[ $2 == "$chroot_dir"/* ]] || { echo "$2 is not inside $chroot_dir" >&2; return 1; }
        echo "${2#"$chroot_dir"}"
    else
        echo "$2"
    fi
}

sources=()
for f in "$ROOT"/src/ext/*.cpp; do
    [[ $f == */platform_win.cpp ]] || sources+=("$f")
done

env=()
for spec in "${specs[@]}"; do
    version=${spec%%=*}
    python=${spec#*=}
    tree=$out/$version
    # The include directory, and one holding <MULTIARCH>/pythonX.Y for a
    # Debian pyconfig.h that includes its per-architecture twin from there.
    read -r include multiarch < <(run "$spec" -c \
        'import sysconfig; print(sysconfig.get_paths()["include"], sysconfig.get_config_var("MULTIARCH") or "-")')
    includes=()
    if [[ $python == *:* ]]; then
        chroot_dir=${python%%:*}
        includes+=(-I"$chroot_dir$include")
        if [[ $multiarch != - && -d $chroot_dir/usr/include/$multiarch/python$version ]]; then
            mkdir -p "$out/.include/$version/$multiarch"
            ln -sfn "$chroot_dir/usr/include/$multiarch/python$version" \
                "$out/.include/$version/$multiarch/python$version"
            includes+=(-I"$out/.include/$version")
        fi
    else
        includes+=(-I"$include")
    fi
    rm -rf "$tree"
    mkdir -p "$tree"
    cp -r "$ROOT/src/quelmo" "$tree/quelmo"
    find "$tree" -name '*.so' -delete
    echo "building for $version" >&2
    # Unoptimised, two at a time: what is checked is which object layout
    # each build compiled in, which optimisation does not change.
    "${CXX:-g++}" -std=c++17 -O0 -DNDEBUG -fPIC -fvisibility=hidden -shared "${includes[@]}" \
        "${sources[@]}" -Wl,--version-script="$ROOT/src/ext/exports.map" \
        -o "$tree/quelmo/auth/core/system_registry.so" &
    pending+=($!)
    if ((${#pending[@]} == 2)); then
        wait "${pending[0]}" || failed_builds=1
        pending=("${pending[@]:1}")
    fi
done
for pid in "${pending[@]}"; do
    wait "$pid" || failed_builds=1
done
if ((failed_builds)); then
    echo "a build failed" >&2
    exit 1
fi

cp "$ROOT/tests/_payload_other_build.py" "$out/payload.py"
status=0
for runner in "${specs[@]}"; do
    for build in "${specs[@]}"; do
        [[ ${runner%%=*} != "${build%%=*}" ]] || continue
        work=$(mktemp -d "$out/.work.XXXXXX")
        env=(PYTHONPATH="$(seen "$runner" "$out/${build%%=*}")")
        set +e
        result=$(run "$runner" "$(seen "$runner" "$out/payload.py")" "$(seen "$runner" "$work")/base" 2>&1)
        rc=$?
        set -e
        rm -rf "$work"
        case $rc:$result in
        0:'["works", [["RuntimeWarning", "compile time Python version '"${build%%=*}"' of module '\''quelmo.auth.core.system_registry'\'' does not match runtime version '"${runner%%=*}"'"]]'*)
            verdict=works ;;
        0:'["refused", '*)
            verdict=refused ;;
        *)
            verdict="FAILED (exit $rc)"
            status=1 ;;
        esac
        echo "build ${build%%=*} under ${runner%%=*}: $verdict"
        [[ $verdict == works || $verdict == refused ]] || printf '%s\n' "$result" | tail -5 | sed 's/^/    /'
    done
done
exit $status
