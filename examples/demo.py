"""A short tour of SystemRegistry, run in a directory of your choice.

    python examples/demo.py [DIR]

Everything it writes goes to DIR (a new temporary directory when DIR is not
given).  DIR must be new, empty, or a directory that this demonstration made
on an earlier run (it leaves a marker file there); the demonstration refuses
any other directory, above all your configuration directory
(~/.config/quelmo) by whatever name, so that it never writes into a registry
it did not create.  Your real registry is only read, never changed.
"""

import hashlib
import os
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


def prepare(given):
    """The directory to work in, made ready: created and marked when new or
    empty, reset when an earlier run left it.  Raises Refused, having written
    nothing, for any other directory."""
    base = Path(os.path.abspath(os.path.expanduser(given)))
    # Compare what the names lead to, so that a symbolic link, a relative
    # path or a ~ spelling of the configuration directory is caught too.
    config = Path(os.path.realpath(quelmo.config.CONFIG_DIR))
    resolved = Path(os.path.realpath(base))
    if _inside(resolved, config) or (
        base.exists() and config.exists() and os.path.samefile(base, config)
    ):
        raise Refused(f"{base} is (or is inside) your configuration directory {config}; "
                      "the demonstration never writes into your own registry")
    if base.exists() and not base.is_dir():
        raise Refused(f"{base} exists and is not a directory")
    if base.is_symlink() and not base.exists():
        raise Refused(f"{base} is a symbolic link to nothing")
    names = set(os.listdir(base)) if base.exists() else set()
    if not names:
        base.mkdir(parents=True, exist_ok=True)
        (base / MARKER).write_text("made by examples/demo.py of quelmo; "
                                   "the demonstration may reset this directory\n")
        return base
    if MARKER not in names:
        raise Refused(f"{base} is neither empty nor made by this demonstration "
                      f"(it holds {len(names)} entries and no {MARKER} file)")
    if not names <= OWN_FILES:
        raise Refused(f"{base} was made by this demonstration but now holds other files "
                      f"too: {', '.join(sorted(names - OWN_FILES))}")
    if (base / "systems.json").exists():
        print(f"resetting {base}: removing systems.json left by an earlier run")
        (base / "systems.json").unlink()
    return base


def fingerprint(path):
    """A digest of the file's bytes, or None when there is no file: enough to
    tell whether it changed, without keeping or showing what it holds."""
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except FileNotFoundError:
        return None


def main(argv):
    if len(argv) > 1:
        try:
            base = prepare(argv[1])
        except Refused as exc:
            print(f"demo: refused: {exc}. Nothing was written. Give a new or empty "
                  "directory, or none for a temporary one.", file=sys.stderr)
            return 1
    else:
        base = Path(tempfile.mkdtemp(prefix="quelmo-demo-"))
    print(f"demo directory: {base}")

    real = Path(quelmo.config.CONFIG_DIR) / "systems.json"
    before = fingerprint(real)
    state = "exists" if before else "does not exist yet"
    print(f"your registry {real} {state}; the demonstration only reads it")

    registry = SystemRegistry(base, BUILTIN)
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
    print(f"\n{registry._path}:\n{registry._path.read_text()}")

    if fingerprint(real) == before:
        print(f"\nyour registry {real}: unchanged")
    else:
        print(f"\nyour registry {real}: changed while the demonstration ran "
              "(by another program; the demonstration does not write there)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
