#!/usr/bin/env bash
# Debian's arm64 CPython 3.11, unpacked into DIR/sysroot and run under
# qemu-user, for testing the aarch64 wheel on an x86_64 machine.
#
#   tools/arm64_python.sh DIR      prints the interpreter's path: DIR/sysroot/usr/bin/python3.11-qemu
#
# The packages come through an APT configuration of DIR's own (architecture
# arm64, its own lists, cache and an empty package status), downloaded and
# unpacked with dpkg-deb: the machine's dpkg architectures and installed
# packages stay as they are.  qemu-user-static is installed with apt-get when
# missing.  The interpreter is a script that starts the real one under
# qemu-aarch64-static with itself as argv[0], so that sys.executable names the
# script and the child interpreters that tests start run under qemu as well
# (no binfmt_misc registration is needed).  pytest, hypothesis and whatever
# else is to be tested go into DIR/sysroot/usr/lib/python3/dist-packages,
# which is on that interpreter's sys.path.
set -euo pipefail
dir=$(realpath -m "${1:?usage: tools/arm64_python.sh DIR}")
sysroot=$dir/sysroot
python=$sysroot/usr/bin/python3.11-qemu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/tools/lib.sh" # apt_install

if ! command -v qemu-aarch64-static >/dev/null; then
    apt_install qemu-user-static || { echo "arm64_python: qemu-user-static not installable" >&2; exit 1; }
fi

if [[ ! -x $sysroot/usr/bin/python3.11 ]]; then
    rm -rf "$dir/sysroot" "$dir/state" "$dir/cache"
    mkdir -p "$dir"/etc/apt/{sources.list.d,preferences.d,apt.conf.d} "$dir"/state/lists/partial \
        "$dir"/cache/archives/partial "$sysroot"
    : >"$dir/state/status"
    # The machine's own archive addresses and keys.
    cp /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$dir/etc/apt/sources.list.d/" \
        2>/dev/null || true
    [[ ! -f /etc/apt/sources.list ]] || cp /etc/apt/sources.list "$dir/etc/apt/"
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
    # download is python3.11's whole closure (libc6 included, about 15 MB).
    { APT_CONFIG=$dir/apt.conf apt-get update -qq &&
        APT_CONFIG=$dir/apt.conf apt-get install -qq -y --download-only --no-install-recommends \
            python3.11; } >"$dir/apt.log" 2>&1 \
        || { cat "$dir/apt.log" >&2; echo "arm64_python: the arm64 packages could not be fetched" >&2; exit 1; }
    for deb in "$dir"/cache/archives/*.deb; do
        dpkg-deb -x "$deb" "$sysroot"
    done
fi

cat >"$python" <<EOF
#!/bin/sh
exec qemu-aarch64-static -L "$sysroot" -0 "\$0" "$sysroot/usr/bin/python3.11" "\$@"
EOF
chmod +x "$python"
[[ $("$python" -c 'import platform; print(platform.machine())') == aarch64 ]] \
    || { echo "arm64_python: $python does not run" >&2; exit 1; }
echo "$python"
