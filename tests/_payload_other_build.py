"""Imports the module from the package tree on PYTHONPATH, a build for another
CPython version than the running one, and uses it in the directory argv[1].

Prints one JSON line: ["refused", message] when the import raised
ImportError, else ["works", the warnings of the import, what the calls
returned or raised] when the calls gave what a build for the running
version gives, or ["wrong", ...] when they did not.  A crash prints
nothing; the caller sees the signal."""

import json
import sys
import warnings

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import quelmo.auth.core.system_registry as m
    except ImportError as exc:
        print(json.dumps(["refused", str(exc)]))
        sys.exit(0)
from quelmo.auth.exceptions import SystemNotFoundError

# What the calls below return or raise.
EXPECTED = [
    ["TypeError", "get() takes exactly 2 positional arguments (1 given)"],
    ["SystemNotFoundError", "系统 'missing' 未注册"],
    ["TypeError", "Argument 'alias' has incorrect type (expected str, got int)"],
    ["ops", "dev", "运营"],
    "🔑-ключ",
    ["ops", "运营"],
]

base = sys.argv[1]
builtin = [{"alias": "ops", "url": "https://ops.invalid"}]
seen = []
registry = m.SystemRegistry(base, builtin)
# Keyword arguments: the interpreter's tuple of keyword names.
registry.add_local("dev", "k-dev-5f0c2a91d3", url="https://dev.invalid", token_endpoint="/t")
# Non-ASCII text of every width, written by the JSON writer and read back.
registry.sync_from_ops([{"alias": "运营", "url": "https://é.invalid", "system_key": "🔑-ключ"}])
for call in (lambda: registry.get(), lambda: registry.get("missing"), lambda: registry.remove(1)):
    try:
        call()
    except (TypeError, SystemNotFoundError) as exc:
        seen.append([type(exc).__name__, str(exc)])
again = m.SystemRegistry(base, builtin)
seen.append([record["alias"] for record in again.list_all()])
seen.append(again.get("运营")["system_key"])
again.remove("dev")
seen.append([record["alias"] for record in m.SystemRegistry(base, builtin).list_all()])
warned = [[w.category.__name__, str(w.message)] for w in caught]
print(json.dumps(["works" if seen == EXPECTED else "wrong", warned, seen], ensure_ascii=False))
