"""A writer process for the locking tests.

usage:
  _payload_writer.py add BASE GO PREFIX COUNT   add_local PREFIX-0 .. PREFIX-(COUNT-1)
  _payload_writer.py sync BASE GO COUNT         sync_from_ops COUNT times
  _payload_writer.py hold BASE -                add_local whose save blocks: print "ready", wait
  _payload_writer.py loop BASE STOP COUNTS HOLD  sync_from_ops until STOP exists, each call holding
                                                the lock HOLD seconds; adds a byte to COUNTS and
                                                prints "held" as each hold begins

`add` and `sync` start their calls once the file GO exists, so that all
writers run at the same time.
"""

import os
import signal
import sys
import time

from quelmo.auth.core.system_registry import SystemRegistry

OPS = [{"alias": "ops-1", "url": "u1"}, {"alias": "ops-2", "url": "u2"}]


def wait_for(path, limit=60.0):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit("start signal never came")
        time.sleep(0.005)


class Looper(SystemRegistry):
    """A writer that keeps taking the lock again as soon as it lets go."""

    def __init__(self, base, counts, hold):
        super().__init__(base)
        self.counts, self.hold = counts, hold

    def _save(self, systems):
        # The lock is held here: count the acquisition, then keep it a while.
        with open(self.counts, "ab") as counts:
            counts.write(b"x")
        print("held", flush=True)
        time.sleep(self.hold)
        super()._save(systems)


class Holder(SystemRegistry):
    def _save(self, systems):
        # The lock is held here: say so, then wait until killed.
        print("ready", flush=True)
        while True:
            if hasattr(signal, "pause"):
                signal.pause()
            else:  # Windows: no signals to wait for
                time.sleep(3600)


def main():
    mode, base, signal_path = sys.argv[1:4]
    if mode == "hold":
        Holder(base).add_local("held", "k", "u")
        return
    if mode == "loop":
        looper = Looper(base, sys.argv[4], float(sys.argv[5]))
        while not os.path.exists(signal_path):
            looper.sync_from_ops(OPS)
        return
    registry = SystemRegistry(base)
    wait_for(signal_path)
    if mode == "add":
        prefix, count = sys.argv[4], int(sys.argv[5])
        for i in range(count):
            registry.add_local(f"{prefix}-{i}", f"key-{i}", f"https://{prefix}/{i}")
    elif mode == "sync":
        for _ in range(int(sys.argv[4])):
            registry.sync_from_ops(OPS)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
