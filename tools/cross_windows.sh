#!/usr/bin/env bash
# Compile-and-link check of the whole extension for 64-bit Windows, with
# mingw-w64, against CPython 3.10's headers.
#
#   tools/cross_windows.sh PYTHON_INCLUDE_DIR OUT_DIR
#
# No Windows build of CPython can be fetched here, so the headers are those of
# a CPython 3.10 build for Linux (the same files as on Windows, except
# pyconfig.h), and pyconfig.h is replaced by the short one below, which
# describes 64-bit Windows as CPython's Windows configuration does: the
# MS_WINDOWS branches, LLP64 type sizes, the C API imported from the DLL.
# The module is linked against an import library of python310.dll made by
# dlltool from the C API names the objects use, so the link proves that every
# symbol resolves to the C API and that PyInit_system_registry is exported,
# but not that python310.dll exports each name (checked on Linux by the
# suite) nor that the module loads in a Windows interpreter (none here).
set -euo pipefail
cd "$(dirname "$0")/.."
include=${1:?usage: tools/cross_windows.sh PYTHON_INCLUDE_DIR OUT_DIR}
out=${2:?usage: tools/cross_windows.sh PYTHON_INCLUDE_DIR OUT_DIR}
CXX=${CXX_WIN:-x86_64-w64-mingw32-g++-posix}
rm -rf "$out"
mkdir -p "$out/include" "$out/obj"

grep -q 'PY_MINOR_VERSION[[:space:]]*10' "$include/patchlevel.h" \
    || { echo "cross_windows: $include is not CPython 3.10's include directory" >&2; exit 1; }
# Everything but pyconfig.h; the headers include it as "pyconfig.h", which
# must be found first in our directory.
cp -r "$include"/. "$out/include/"
cat > "$out/include/pyconfig.h" <<'CONFIG'
/* pyconfig.h for 64-bit Windows (CPython 3.10), for the cross-compile check. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL
#define HAVE_DYNAMIC_LOADING
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_LONG_LONG 1
#define HAVE_STRFTIME
#define HAVE_CLOCK
#define HAVE_COPYSIGN 1
#define HAVE_ROUND 1
#define HAVE_HYPOT 1
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_LONG_DOUBLE 16
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define WORD_BIT 32
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define PY_SSIZE_T_MAX_DEFINED
#define Py_NO_ENABLE_SHARED_LINKING_PRAGMA
#define PLATFORM "win32"
#define COMPILER "[GCC " __VERSION__ "]"
/* The C runtime's names (mingw-w64 declares pid_t itself). */
#include <io.h>
#include <stdio.h>
#define Py_IS_NAN _isnan
#define Py_IS_INFINITY(X) (!_finite(X) && !_isnan(X))
#define Py_IS_FINITE(X) _finite(X)
#endif
CONFIG

# CROSS_WINDOWS_HEADERS_ONLY=1: stop here, with the include directory made
# (tools/test.sh's msvc stage compiles against it with another compiler).
[[ ${CROSS_WINDOWS_HEADERS_ONLY:-} == 1 ]] && { echo "headers: $out/include"; exit 0; }

flags=(-std=c++17 -O1 -Wall -Wextra -Werror -DNDEBUG -I "$out/include" -I src/ext)
for src in src/ext/*.cpp; do
    [[ $(basename "$src") == platform_posix.cpp ]] && continue
    "$CXX" "${flags[@]}" -c "$src" -o "$out/obj/$(basename "$src" .cpp).o"
done
echo "compiled: $(cd "$out/obj" && ls | tr '\n' ' ')"

# The C API names the objects use, for the import library: imported ones
# (__imp_NAME) and functions whose address fills a static table (NAME).
{
    echo "LIBRARY python310.dll"
    echo "EXPORTS"
    x86_64-w64-mingw32-nm -u "$out"/obj/*.o \
        | sed -n 's/^ *U \(__imp_\)\{0,1\}\(_*Py[A-Za-z0-9_]*\)$/    \2/p' | sort -u
} > "$out/python310.def"
x86_64-w64-mingw32-dlltool -d "$out/python310.def" -l "$out/libpython310.a"
"$CXX" -shared -o "$out/system_registry.cp310-win_amd64.pyd" "$out"/obj/*.o \
    -L "$out" -lpython310 -static-libgcc -static-libstdc++ -static -Wl,--no-undefined
exports=$(x86_64-w64-mingw32-objdump -p "$out/system_registry.cp310-win_amd64.pyd" \
    | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
if ! grep -q ' PyInit_system_registry$' <<<"$exports"; then
    echo "cross_windows: PyInit_system_registry is not exported" >&2
    exit 1
fi
if grep -v 'PyInit_system_registry\|Ordinal/Name' <<<"$exports" | grep '\]' >/dev/null; then
    echo "cross_windows: the module exports more than PyInit_system_registry:" >&2
    echo "$exports" >&2
    exit 1
fi
echo "linked: $out/system_registry.cp310-win_amd64.pyd ($(grep -c '^    ' "$out/python310.def") C API names from python310.dll)"
