"""A short tour of SystemRegistry, run in a directory of your choice.

    python examples/demo.py [DIR]

Everything it writes goes to DIR (a new temporary directory when DIR is not
given).  The user's real registry in the default configuration directory is
only read, never changed.
"""

import json
import sys
import tempfile
from pathlib import Path

import quelmo.config
from quelmo.auth.core.system_registry import SystemRegistry
from quelmo.auth.exceptions import SystemNotFoundError

BUILTIN = [
    {"alias": "ops", "system_key": "builtin-ops-key", "url": "https://ops.example.com",
     "token_endpoint": "/api/auth/cli-token", "source": "builtin"},
    {"alias": "tarnis", "system_key": "builtin-tarnis-key", "url": "https://tarnis.example.com",
     "token_endpoint": "/api/auth/cli-token", "source": "builtin"},
]


def show(title, registry):
    print(f"\n{title}")
    for record in registry.list_all():
        print(f"  {record['alias']:<8} {record.get('source', '-'):<9} {record.get('url', '-')}")


def main(argv):
    base = Path(argv[1]) if len(argv) > 1 else Path(tempfile.mkdtemp(prefix="quelmo-demo-"))
    print(f"demo directory: {base}")

    real = Path(quelmo.config.CONFIG_DIR) / "systems.json"
    if real.exists():
        print(f"your registry {real} holds {len(json.loads(real.read_text()))} systems (left as it is)")
    else:
        print(f"your registry {real} does not exist yet (left as it is)")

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
        print(f"remove('tarnis') -> SystemNotFoundError: {exc}")
    try:
        registry.get("nowhere")
    except SystemNotFoundError as exc:
        print(f"get('nowhere') -> SystemNotFoundError: {exc}")

    registry.remove("dev")
    show("after remove('dev'):", registry)
    print(f"\n{registry._path}:\n{registry._path.read_text()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
