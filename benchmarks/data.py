"""The benchmarks' data: the stored lists and the incoming lists of each size.

Shared by the timed runs (run.py), the instruction and system call counts
(instructions.py) and the profiler's loop (profile_one.py); it imports neither
implementation, so the floor can be measured without them.
"""

import hashlib
import json
import locale

SIZES = (10, 1000, 10000)
TOKEN = "/api/auth/cli-token"
ENCODING = locale.getpreferredencoding(False)


def _key(i, salt=""):
    return hashlib.sha256(f"{salt}{i}".encode()).hexdigest()[:32]


def _alias(i):
    # Mostly ASCII aliases, every tenth a Chinese one (written as itself).
    return f"运营{i:05d}" if i % 10 == 7 else f"sys-{i:05d}"


def _ops_fields(i, alias, revision):
    return {
        "alias": alias,
        "system_key": _key(i, f"ops{revision}"),
        "url": f"https://sys-{i:05d}.corp.example.com:8443",
        "token_endpoint": TOKEN,
        "name": f"业务系统 {i:05d}",
        "env": ("prod", "staging", "dev")[i % 3],
        "updated_at": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T08:{i % 60:02d}:00Z",
    }


def stored_records(n):
    """The stored list: even positions local, odd ones synchronised."""
    records = []
    for i in range(n):
        alias = _alias(i)
        if i % 2 == 0:
            records.append({
                "alias": alias,
                "system_key": _key(i),
                "url": f"https://sys-{i:05d}.corp.example.com",
                "token_endpoint": TOKEN,
                "source": "local",
            })
        else:
            rec = _ops_fields(i, alias, 1)
            rec["source"] = "ops_sync"
            records.append(rec)
    return records


def incoming_records(n):
    """A list fetched from the back end: n records, half of them with aliases
    that are stored (positions n/4 .. 3n/4, local and synchronised ones), the
    other half new; no `source` key."""
    half = n // 2
    start = n // 4
    out = [_ops_fields(i, _alias(i), 2) for i in range(start, start + half)]
    out += [_ops_fields(100_000 + j, f"ops-new-{j:05d}", 2) for j in range(n - half)]
    return out


BUILTIN = [
    {"alias": "ops", "system_key": "ops", "url": "https://ops.quelmo.example.com",
     "token_endpoint": TOKEN, "source": "builtin"},
    {"alias": "tarnis", "system_key": "tarnis", "url": "https://tarnis.quelmo.example.com",
     "token_endpoint": TOKEN, "source": "builtin"},
]


def dump(systems):
    return json.dumps(systems, ensure_ascii=False, indent=2)
