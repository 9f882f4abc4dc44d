#!/usr/bin/env bash
# CPython 3.14 and 3.15 (and 3.14's debug build) from Debian unstable, in a
# root directory of their own, for a machine whose own Debian has neither.
#
#   tools/sid_root.sh ensure          makes the root when it is missing or not
#                                     whole, and prints its directory
#   tools/sid_root.sh python NAME     prints a host path that runs the root's
#                                     /usr/bin/NAME (python3.14, python3.15,
#                                     python3.14-dbg): PYTHON314 and the like
#   tools/sid_root.sh venv VENV NAME  makes VENV's interpreter, made by that
#                                     NAME, runnable from the host too
#   tools/sid_root.sh run PROGRAM [ARG ...]
#                                     runs PROGRAM in the root, in the current
#                                     directory, with this environment
#
# The root is QUELMO_SID_ROOT, by default /var/tmp/quelmo-sid-root: Debian's
# minbase of `sid` from the mirror the machine's APT sources name, made with
# debootstrap (installed with apt-get when missing), plus SID_PACKAGES.  It
# holds the file .quelmo-sid-root, written last, naming those packages; a
# root without it, or naming others, or missing one of them, is made afresh.
#
# Each `run` enters the root in a mount namespace of its own (unshare): /dev,
# /proc, /sys, /tmp, the source tree and the directories pip's configuration
# reads from (PIP_FIND_LINKS, file: indexes) are bind-mounted at their own
# paths, so the same paths mean the same files inside and out.  The mounts
# live as long as the command: nothing is left mounted afterwards, and two
# runs at once do not disturb each other.  pip's configuration files, the CA
# bundle PIP_CERT names and the resolver's files are copied in on each run.
#
# Inside the root `python3.14` is Debian's.  A venv made by it has
# bin/python pointing there, which the host cannot run; `venv` puts in its
# place a script that starts the root's interpreter under the venv's name
# (argv[0], so that the venv is found) inside the root, and `run`s itself
# there from the host.  The suite's child interpreters (sys.executable) then
# work on either side.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SID=${QUELMO_SID_ROOT:-/var/tmp/quelmo-sid-root}
SID_PACKAGES="python3.14 python3.14-dev python3.14-venv python3.14-dbg python3.15 python3.15-dev python3.15-venv g++ strace"
# The marker is also how the scripts below know they run inside the root.
STAMP=.quelmo-sid-root

die() { echo "sid_root: $*" >&2; exit 1; }

# The Debian mirror of the machine's APT sources (not its security archive).
mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *//p' | tr ' ' '\n' \
        | grep -v -- '-security' | head -n1 || true)
    [[ -n $uri ]] || uri=$(sed -n 's/^deb \(http[^ ]*\) .*/\1/p' /etc/apt/sources.list 2>/dev/null \
        | grep -v -- '-security' | head -n1 || true)
    echo "${QUELMO_SID_MIRROR:-${uri:-http://deb.debian.org/debian}}"
}

# Host files copied into the root before each run: pip's configuration, the
# CA bundle, name resolution.
pip_configs() {
    local f
    for f in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf" \
        "${PIP_CONFIG_FILE:-}"; do
        [[ -n $f && -f $f ]] && echo "$f"
    done
    return 0
}

# The absolute paths pip's configuration files and PIP_* variables name
# (certificates, constraints, find-links, file: indexes).
pip_paths() {
    local word
    for word in ${PIP_FIND_LINKS:-} ${PIP_INDEX_URL:-} ${PIP_EXTRA_INDEX_URL:-} ${PIP_CERT:-} \
        ${PIP_CONSTRAINT:-} $(cat $(pip_configs) /dev/null | sed -n 's/^[a-z-]* *= *//p'); do
        word=${word#file://}
        [[ $word == /* ]] && echo "$word"
    done | sort -u
    return 0
}

host_files() {
    local f
    for f in $(pip_configs) $(pip_paths) /etc/ssl/certs/ca-certificates.crt /etc/resolv.conf /etc/hosts; do
        [[ -f $f ]] && echo "$f"
    done
    return 0
}

# Host directories bind-mounted at their own paths: the tree, /tmp, and the
# local directories pip's configuration and PIP_* variables name.
host_dirs() {
    local d
    # Parents before what lies under them: a later mount hides what is
    # mounted under its place.
    {
        echo "$ROOT"
        echo /tmp
        # A file: index's pages link to files beside its simple/ directory.
        for d in $(pip_paths); do
            [[ -d $d ]] || continue
            [[ $(basename "$d") != simple ]] || d=$(dirname "$d")
            echo "$d"
        done
    } | LC_ALL=C sort -u
}

whole() {
    [[ -f $SID/$STAMP && $(<"$SID/$STAMP") == "$SID_PACKAGES" ]] || return 1
    # shellcheck disable=SC2086 # a list of packages
    [[ -z $(chroot "$SID" dpkg-query -W -f='${db:Status-Status}\n' $SID_PACKAGES 2>/dev/null \
        | grep -vx installed) ]] &&
        chroot "$SID" dpkg-query -W $SID_PACKAGES >/dev/null 2>&1
}

# enter COMMAND ...: COMMAND in the root, in a private mount namespace.
enter() {
    local f d
    while read -r f; do
        mkdir -p "$SID$(dirname "$f")" && cp -f "$f" "$SID$f"
    done < <(host_files)
    local script='set -e
for d in dev proc sys; do mount --rbind "/$d" "$SID/$d"; done
while read -r d; do mkdir -p "$SID$d"; mount --rbind "$d" "$SID$d"; done <<<"$DIRS"
exec chroot "$SID" /bin/bash -c '\''cd -- "$0" 2>/dev/null || cd /; exec "$@"'\'' "$PWD" "$@"'
    SID=$SID DIRS=$(host_dirs) unshare --mount --propagation slave /bin/bash -c "$script" enter "$@"
}

make_root() {
    local new=$SID.new apt
    exec 9>"$SID.lock"
    flock 9
    whole && return
    echo "sid_root: making $SID (debootstrap sid from $(mirror), then $SID_PACKAGES)" >&2
    # Never remove through a mount (a /dev or a tree bound in by hand).
    ! grep -qF " $SID/" /proc/self/mountinfo || die "something is mounted under $SID: unmount it first"
    rm -rf "$SID" "$new"
    if ! command -v debootstrap >/dev/null; then
        source "$ROOT/tools/lib.sh"
        apt_install debootstrap || die "debootstrap not installable"
    fi
    debootstrap --variant=minbase sid "$new" "$(mirror)" >"$SID.log" 2>&1 \
        || { tail -n 30 "$SID.log" >&2; die "debootstrap failed (log: $SID.log)"; }
    # The mirror may be a frozen copy whose Release files have expired.
    echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/99quelmo"
    mv "$new" "$SID"
    apt=(apt-get -q -y -o DPkg::Lock::Timeout=900)
    # shellcheck disable=SC2086 # a list of packages
    if ! enter env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c '"$@" update && "$@" install --no-install-recommends '"$SID_PACKAGES" apt "${apt[@]}" \
        >>"$SID.log" 2>&1; then
        tail -n 30 "$SID.log" >&2; die "installing $SID_PACKAGES failed (log: $SID.log)"
    fi
    chroot "$SID" apt-get clean
    echo "$SID_PACKAGES" >"$SID/$STAMP"
    whole || die "$SID is not whole after making it"
}

# A script at a host path that runs the root's /usr/bin/NAME, inside the
# root or out of it.
python_wrapper() {
    local name=$1 dir=$ROOT/build/sid-bin
    [[ $name =~ ^python3\.[0-9]+(-dbg)?$ ]] || die "not an interpreter of the root: $name"
    mkdir -p "$dir"
    cat >"$dir/$name.new" <<EOF
#!/bin/bash
# The sid root's $name (tools/sid_root.sh).
# bash reads this script through the lowest free descriptor: a standard
# stream the caller closed must not reach the interpreter as this file.
for fd in 0 1 2; do [[ /dev/fd/\$fd -ef \$0 ]] && eval "exec \$fd<&-"; done
if [[ -e /$STAMP ]]; then exec /usr/bin/$name "\$@"; fi
exec "$ROOT/tools/sid_root.sh" run /usr/bin/$name "\$@"
EOF
    chmod +x "$dir/$name.new" && mv "$dir/$name.new" "$dir/$name"
    echo "$dir/$name"
}

# venv VENV NAME: VENV's bin/python* (links to the root's /usr/bin/NAME)
# replaced by one script, started under its own name.
adopt_venv() {
    local venv=$1 name=$2 f
    [[ -f $venv/pyvenv.cfg ]] || die "$venv is not a venv"
    for f in "$venv"/bin/python*; do
        [[ -L $f ]] && rm -f "$f"
    done
    cat >"$venv/bin/python" <<EOF
#!/bin/bash
# This venv's interpreter: the sid root's $name (tools/sid_root.sh), started
# under the venv's name so that it finds pyvenv.cfg.
# bash reads this script through the lowest free descriptor: a standard
# stream the caller closed must not reach the interpreter as this file.
for fd in 0 1 2; do [[ /dev/fd/\$fd -ef \$0 ]] && eval "exec \$fd<&-"; done
self=\$0
[[ \$self == */* ]] || self=\$(command -v "\$0")
if [[ -e /$STAMP ]]; then exec -a "\$self" /usr/bin/$name "\$@"; fi
exec "$ROOT/tools/sid_root.sh" run "\$self" "\$@"
EOF
    chmod +x "$venv/bin/python"
    ln -sf python "$venv/bin/python3"
    ln -sf python "$venv/bin/${name%-dbg}"
}

[[ $(id -u) == 0 ]] || die "needs root (chroot, mount namespaces)"
cmd=${1:-ensure}
shift || true
case $cmd in
ensure) whole || make_root; echo "$SID" ;;
python) whole || make_root; python_wrapper "${1:?python NAME}" ;;
venv) adopt_venv "${1:?venv VENV NAME}" "${2:?venv VENV NAME}" ;;
run)
    [[ -f $SID/$STAMP ]] || die "no root at $SID: tools/sid_root.sh ensure makes it"
    enter "$@"
    ;;
*) die "unknown command $cmd (ensure, python, venv, run)" ;;
esac
