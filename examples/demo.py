"""A short tour of SystemRegistry, run in a directory of your choice.

    python examples/demo.py [DIR]

Everything it writes goes to DIR (a new temporary directory when DIR is not
given).  DIR must be new, empty, or a directory that this demonstration made
on an earlier run (it leaves a marker file there); the demonstration refuses
any other directory, above all your configuration directory
(~/.config/quelmo) by whatever name, and directories that other users own or
may write to, so that it never writes into a registry it did not create.
Your real registry is only read, never changed.
"""

import hashlib
import os
import stat
import sys
import tempfile
from pathlib import Path

import quelmo.config
from quelmo.auth.core.system_registry import SystemRegistry
from quelmo.auth.exceptions import SystemNotFoundError
from quelmo.auth.systems import gloss

#: Left in every directory the demonstration works in, so that a later run
#: knows the directory and everything in it as its own.
MARKER = ".quelmo-demo"
#: What a run leaves besides the marker; a marked directory holding anything
#: else is not the demonstration's alone any more.
OWN_FILES = {MARKER, "systems.json", "systems.json.lock"}

BUILTIN = [
    {"alias": "ops", "system_key": "builtin-ops-key", "url": "https://ops.example.com",
     "token_endpoint": "/api/auth/cli-token", "source": "builtin"},
    {"alias": "tarnis", "system_key": "builtin-tarnis-key", "url": "https://tarnis.example.com",
     "token_endpoint": "/api/auth/cli-token", "source": "builtin"},
]


class Refused(Exception):
    """DIR is not a directory the demonstration may write into."""


def show(title, registry):
    print(f"\n{title}")
    for record in registry.list_all():
        print(f"  {record['alias']:<8} {record.get('source', '-'):<9} {record.get('url', '-')}")


def _inside(path, directory):
    """Whether ``path`` is ``directory`` or lies below it (both resolved)."""
    return path == directory or directory in path.parents


def _config_dirs():
    """The configuration directories to keep out of, resolved: the one the
    tool uses now (from HOME) and the one of the account (from the password
    database), which differ when HOME is unset, empty or points elsewhere."""
    dirs = [quelmo.config.CONFIG_DIR]
    try:
        import pwd
        dirs.append(Path(pwd.getpwuid(os.getuid()).pw_dir) / ".config" / "quelmo")
    except (ImportError, KeyError):
        pass
    return [Path(os.path.realpath(d)) for d in dirs]


def _refuse_config(here, config):
    raise Refused(f"{here} is (or is inside) your configuration directory {config}; "
                  "the demonstration never writes into your own registry")


def _check_working_dir(base, configs):
    """Checks the working directory, which prepare has made the directory
    to work in: what it is, not what its name led to a moment ago."""
    here = os.stat(".")
    # The directory itself and every directory above it, by identity: a
    # bind mount or a hard-to-spell name of the configuration directory is
    # caught as well.
    marks = {}
    for config in configs:
        try:
            found = os.stat(config)
        except OSError:
            continue
        marks[(found.st_dev, found.st_ino)] = config
    up, current = ".", here
    while True:
        if (current.st_dev, current.st_ino) in marks:
            _refuse_config(base, marks[(current.st_dev, current.st_ino)])
        up = os.path.join(up, "..")
        parent = os.stat(up)
        if (parent.st_dev, parent.st_ino) == (current.st_dev, current.st_ino):
            break
        current = parent
    if hasattr(os, "getuid"):
        if here.st_uid != os.getuid():
            raise Refused(f"{base} belongs to another user")
        if here.st_mode & stat.S_IWOTH:
            raise Refused(f"{base} is writable by other users, who could put files into it")


def prepare(given):
    """The directory to work in, made ready and made the working directory:
    created and marked when new or empty, reset when an earlier run left
    it.  Raises Refused, having written nothing, for any other directory."""
    expanded = os.path.expanduser(given)
    if expanded.startswith("~"):
        # expanduser leaves "~name" as it is for a user it does not know.
        raise Refused(f"cannot expand {given!r}: no such user")
    base = Path(os.path.abspath(expanded))
    # Compare what the names lead to, so that a symbolic link, a relative
    # path or a ~ spelling of the configuration directory is caught too.
    configs = _config_dirs()
    resolved = Path(os.path.realpath(base))
    for config in configs:
        if _inside(resolved, config):
            _refuse_config(base, config)
    if base.exists() and not base.is_dir():
        raise Refused(f"{base} exists and is not a directory")
    if base.is_symlink() and not base.exists():
        raise Refused(f"{base} is a symbolic link to nothing")
    made = not base.exists()
    if made:
        base.mkdir(parents=True, exist_ok=True)
    # From here on the demonstration works in the directory as the working
    # directory: should its name be swapped for a link after the checks
    # above, every later write still lands in the directory checked.
    os.chdir(base)
    try:
        _check_working_dir(base, configs)
    except Refused:
        if made:
            os.chdir("/")
            os.rmdir(base)
        raise
    names = set(os.listdir("."))
    if not names:
        fd = os.open(MARKER, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0),
                     0o644)
        with os.fdopen(fd, "w") as marker:
            marker.write("made by examples/demo.py of quelmo; "
                         "the demonstration may reset this directory\n")
        return base
    if MARKER not in names:
        raise Refused(f"{base} is neither empty nor made by this demonstration "
                      f"(it holds {len(names)} entries and no {MARKER} file)")
    if not names <= OWN_FILES:
        raise Refused(f"{base} was made by this demonstration but now holds other files "
                      f"too: {', '.join(sorted(names - OWN_FILES))}")
    for name in sorted(names):
        # A link or another user's file was not left by an earlier run.
        entry = os.lstat(name)
        if not stat.S_ISREG(entry.st_mode) or (
                hasattr(os, "getuid") and entry.st_uid != os.getuid()):
            raise Refused(f"{base / name} is not a regular file of yours, so an earlier "
                          "run did not leave it")
    if "systems.json" in names:
        print(f"resetting {base}: removing systems.json left by an earlier run")
        os.unlink("systems.json")
    return base


def fingerprint(path):
    """A digest of the file's bytes, or None when there is no file: enough to
    tell whether it changed, without keeping or showing what it holds."""
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except FileNotFoundError:
        return None
    except OSError as exc:
        # Unreadable (a directory, no permission): told apart by its error.
        return f"unreadable ({exc.strerror})"


def main(argv):
    # Absolute before the working directory changes: a relative HOME would
    # otherwise name another file afterwards.
    real = Path(os.path.abspath(quelmo.config.CONFIG_DIR)) / "systems.json"
    if len(argv) > 1:
        try:
            base = prepare(argv[1])
        except Refused as exc:
            print(f"demo: refused: {exc}. Nothing was written. Give a new or empty "
                  "directory, or none for a temporary one.", file=sys.stderr)
            return 1
    else:
        base = Path(tempfile.mkdtemp(prefix="quelmo-demo-"))
        os.chdir(base)
    print(f"demo directory: {base}")

    before = fingerprint(real)
    state = "exists" if before else "does not exist yet"
    print(f"your registry {real} {state}; the demonstration only reads it")

    # "." is the directory prepared above, whatever its name leads to now.
    registry = SystemRegistry(".", BUILTIN)
    show("built-in systems only:", registry)

    registry.add_local("dev", "dev-key-1234", "http://localhost:8080")
    registry.add_local("ops", "my-ops-key", "https://ops.internal.example.com")
    show("after add_local('dev') and a local override of 'ops':", registry)

    registry.sync_from_ops([
        {"alias": "prod", "system_key": "prod-key", "url": "https://prod.example.com",
         "token_endpoint": "/api/auth/cli-token"},
        {"alias": "dev", "system_key": "ignored", "url": "https://ignored.example.com"},
    ])
    show("after sync_from_ops (the local 'dev' wins over the incoming one):", registry)

    print("\nget('prod') ->", registry.get("prod"))
    try:
        registry.remove("tarnis")
    except SystemNotFoundError as exc:
        print(f"remove('tarnis') -> SystemNotFoundError: {gloss(str(exc))}")
    try:
        registry.get("nowhere")
    except SystemNotFoundError as exc:
        print(f"get('nowhere') -> SystemNotFoundError: {gloss(str(exc))}")

    registry.remove("dev")
    show("after remove('dev'):", registry)
    print(f"\n{base / registry._path}:\n{registry._path.read_text()}")

    if fingerprint(real) == before:
        print(f"\nyour registry {real}: unchanged")
    else:
        print(f"\nyour registry {real}: changed while the demonstration ran "
              "(by another program; the demonstration does not write there)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
