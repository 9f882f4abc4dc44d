#!/usr/bin/env bash
# Builds the Windows wheel, cp310-cp310-win32, from an sdist, with the
# toolchain of the Windows CPython kit (mingw-w64 for i686, against the
# headers and the import library of the kit's 32-bit CPython 3.10).
#
#   tools/release_windows.sh SDIST OUT_DIR
#
# The kit is found as tools/lib.sh's find_windows_kit says, and set up when
# its interpreter is not laid out yet.  The extension is compiled from the
# sdist's sources (as setup.py would on Windows: every src/ext/*.cpp but the
# POSIX half of the platform layer), linked with libgcc and libstdc++ inside,
# so that it imports only the interpreter's DLL and Windows' own, and packed
# with the sdist's pure-Python files by tools/make_wheel.py.  The module
# imports python3XY.dll by name: one wheel per CPython version, and the kit
# has 3.10 only.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source "$ROOT/tools/lib.sh" # find_windows_kit, windows_runtime
sdist=$(realpath "${1:?usage: tools/release_windows.sh SDIST OUT_DIR}")
out=$(realpath -m "${2:?usage: tools/release_windows.sh SDIST OUT_DIR}")
die() { echo "release_windows: $*" >&2; exit 1; }
CXX=${CXX_WIN32:-i686-w64-mingw32-g++-posix}
OBJDUMP=i686-w64-mingw32-objdump

kit=$(find_windows_kit) || exit 1
winpy=$(windows_runtime "$kit") || die "the kit's setup.sh failed"

# The interpreter's version and platform, from its own headers.
major=$(sed -n 's/^#define PY_MAJOR_VERSION[[:space:]]*\([0-9]*\).*/\1/p' "$winpy/include/patchlevel.h")
minor=$(sed -n 's/^#define PY_MINOR_VERSION[[:space:]]*\([0-9]*\).*/\1/p' "$winpy/include/patchlevel.h")
[[ -n $major && -n $minor ]] || die "no version in $winpy/include/patchlevel.h"
py=cp$major$minor
tag=$py-$py-win32
dll=python$major$minor.dll
"$OBJDUMP" -f "$winpy/$dll" | grep -q 'file format pei-i386' || die "$winpy/$dll is not a 32-bit Windows DLL"
[[ -f $winpy/libs/libpython$major$minor.a ]] || die "no import library of $dll in $winpy/libs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar xzf "$sdist" -C "$work"
top=$(echo "$work"/*/)
top=${top%/}
[[ -f $top/PKG-INFO && -d $top/src/ext ]] || die "$sdist is not this project's sdist"

# Compile, two at a time.
mkdir -p "$work/obj"
flags=(-std=c++17 -O2 -DNDEBUG -Wall -Wextra -Werror -fvisibility=hidden
       -I "$winpy/include" -I "$top/src/ext")
pids=()
for src in "$top"/src/ext/*.cpp; do
    [[ $(basename "$src") == platform_posix.cpp ]] && continue
    "$CXX" "${flags[@]}" -c "$src" -o "$work/obj/$(basename "$src" .cpp).o" &
    pids+=($!)
    if ((${#pids[@]} == 2)); then
        wait "${pids[0]}" || die "compile failed"
        pids=("${pids[1]}")
    fi
done
for pid in "${pids[@]}"; do wait "$pid" || die "compile failed"; done

# The wheel's tree: the package's Python files, stub and marker, as
# setup.py's package data lists them, and the module.
tree=$work/tree
(cd "$top/src" && find quelmo -name '*.py' -o -name '*.pyi' -path 'quelmo/auth/core/*' -o -path quelmo/py.typed) \
    | while read -r f; do install -D -m 644 "$top/src/$f" "$tree/$f"; done
pyd=$tree/quelmo/auth/core/system_registry.$py-win32.pyd
"$CXX" -shared -o "$pyd" "$work"/obj/*.o -L "$winpy/libs" -lpython$major$minor \
    -static -static-libgcc -static-libstdc++ -Wl,--no-undefined -s

# It must export its entry point only, import the interpreter's DLL, and no
# DLL of the compiler's runtime (libstdc++-6.dll, libgcc_s_*.dll,
# libwinpthread-1.dll), which a Windows machine does not have.
dump=$("$OBJDUMP" -p "$pyd")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' <<<"$dump")
[[ $exports == PyInit_system_registry ]] || die "the module exports: $(echo $exports)"
imports=$(sed -n 's/^\tDLL Name: //p' <<<"$dump")
grep -qx "$dll" <<<"$imports" || die "the module does not import $dll: $(echo $imports)"
if grep -i '^lib' <<<"$imports"; then die "the module needs the compiler's runtime DLLs above"; fi

mkdir -p "$out"
rm -f "$out"/*-"$tag".whl
wheel=$(python3 "$ROOT/tools/make_wheel.py" --pkg-info "$top/PKG-INFO" --license "$top/LICENSE" \
    --pyproject "$top/pyproject.toml" --tag "$tag" "$tree" "$out")
printf '%s: module %d bytes (imports %s), wheel %d bytes\n' "$(basename "$wheel")" \
    "$(stat -c %s "$pyd")" "$(echo $imports | tr ' ' ',')" "$(stat -c %s "$wheel")"
