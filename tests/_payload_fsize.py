"""Saves a list larger than RLIMIT_FSIZE allows, with SIGXFSZ ignored, and
prints the outcome as JSON: exception type name, errno and module entries.

usage: _payload_fsize.py BASE_DIR LIMIT_BYTES
"""

import json
import resource
import signal
import sys
import traceback

from quelmo.auth.core.system_registry import SystemRegistry

FILE = "quelmo/auth/core/system_registry"


def main():
    base, limit = sys.argv[1], int(sys.argv[2])
    registry = SystemRegistry(base)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        registry._save([{"alias": "big", "blob": "x" * (limit * 4)}])
    except Exception as exc:  # noqa: BLE001 - reported to the parent
        outcome = {
            "type": type(exc).__name__,
            "errno": getattr(exc, "errno", None),
            "entries": [
                [f.name, f.lineno, f.filename]
                for f in traceback.extract_tb(exc.__traceback__)
                if f.filename == FILE
            ],
        }
    else:
        outcome = {"type": None}
    print(json.dumps(outcome))


if __name__ == "__main__":
    main()
