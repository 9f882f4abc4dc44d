#!/usr/bin/env bash
# Debian's arm64 CPython, unpacked into DIR/sysroot and run under qemu-user,
# for testing the aarch64 wheels on an x86_64 machine.
#
#   tools/arm64_python.sh DIR [VERSION]
#       prints the interpreter's path: DIR/sysroot/usr/bin/pythonVERSION-qemu
#       VERSION: 3.11 (the default), from the machine's own Debian release,
#       or 3.14, from Debian unstable (the sid root's APT and keys,
#       tools/sid_root.sh, with the machine's mirror)
#
# The packages come through an APT configuration of DIR's own (architecture
# arm64, its own lists, cache and an empty package status), downloaded and
# unpacked with dpkg-deb: the machine's dpkg architectures and installed
# packages stay as they are (for unstable, those of the sid root).  qemu-user-static is installed with apt-get when
# missing.  The interpreter is a script that starts the real one under
# qemu-aarch64-static with itself as argv[0], so that sys.executable names the
# script and the child interpreters that tests start run under qemu as well
# (no binfmt_misc registration is needed).  pytest, hypothesis and whatever
# else is to be tested go into DIR/sysroot/usr/lib/python3/dist-packages,
# which is on that interpreter's sys.path.
set -euo pipefail
dir=$(realpath -m "${1:?usage: tools/arm64_python.sh DIR [VERSION]}")
version=${2:-3.11}
sysroot=$dir/sysroot
python=$sysroot/usr/bin/python$version-qemu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/tools/lib.sh" # apt_install
case $version in
3.11) in_apt=() ;;
# apt and dpkg-deb of the sid root: its keys check unstable's signatures,
# and its dpkg-deb reads whatever compression unstable's packages use.
3.14) in_apt=("$ROOT/tools/sid_root.sh" run)
    sid=$("$ROOT/tools/sid_root.sh" ensure) || { echo "arm64_python: no sid root" >&2; exit 1; } ;;
*) echo "arm64_python: no arm64 python$version here (3.11, 3.14)" >&2; exit 1 ;;
esac

if ! command -v qemu-aarch64-static >/dev/null; then
    apt_install qemu-user-static || { echo "arm64_python: qemu-user-static not installable" >&2; exit 1; }
fi

if [[ ! -x $sysroot/usr/bin/python$version ]]; then
    rm -rf "$dir/sysroot" "$dir/state" "$dir/cache"
    mkdir -p "$dir"/etc/apt/{sources.list.d,preferences.d,apt.conf.d} "$dir"/state/lists/partial \
        "$dir"/cache/archives/partial "$sysroot"
    : >"$dir/state/status"
    if ((${#in_apt[@]})); then
        # Unstable from the sid root's mirror; a frozen copy's Release
        # files may have expired.
        sed -n 's/^deb \(http[^ ]*\) sid .*/deb [arch=arm64] \1 sid main/p' "$sid/etc/apt/sources.list" \
            >"$dir/etc/apt/sources.list"
        echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99quelmo"
    else
        # The machine's own archive addresses and keys.
        cp /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$dir/etc/apt/sources.list.d/" \
            2>/dev/null || true
        [[ ! -f /etc/apt/sources.list ]] || cp /etc/apt/sources.list "$dir/etc/apt/"
    fi
    cat >"$dir/apt.conf" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
Dir::State "$dir/state";
Dir::State::status "$dir/state/status";
Dir::Cache "$dir/cache";
Dir::Etc "$dir/etc/apt";
Dir::Etc::Trusted "/etc/apt/trusted.gpg";
Dir::Etc::TrustedParts "/etc/apt/trusted.gpg.d";
APT::Sandbox::User "root";
EOF
    # With an empty status every dependency counts as missing, so the
    # download is the interpreter's whole closure (libc6 included, about 15 MB).
    { "${in_apt[@]}" env APT_CONFIG="$dir/apt.conf" apt-get update -qq &&
        "${in_apt[@]}" env APT_CONFIG="$dir/apt.conf" apt-get install -qq -y --download-only \
            --no-install-recommends "python$version"; } >"$dir/apt.log" 2>&1 \
        || { cat "$dir/apt.log" >&2; echo "arm64_python: the arm64 packages could not be fetched" >&2; exit 1; }
    for deb in "$dir"/cache/archives/*.deb; do
        "${in_apt[@]}" dpkg-deb -x "$deb" "$sysroot"
    done
    # Packages of a merged-/usr release (unstable) ship the dynamic loader
    # under /usr/lib only; base-files, not unpacked here, makes /lib a link.
    for d in bin sbin lib; do
        [[ -e $sysroot/$d || ! -d $sysroot/usr/$d ]] || ln -s "usr/$d" "$sysroot/$d"
    done
fi

cat >"$python" <<EOF
#!/bin/sh
exec qemu-aarch64-static -L "$sysroot" -0 "\$0" "$sysroot/usr/bin/python$version" "\$@"
EOF
chmod +x "$python"
[[ $("$python" -c 'import platform; print(platform.machine())') == aarch64 ]] \
    || { echo "arm64_python: $python does not run" >&2; exit 1; }
echo "$python"
