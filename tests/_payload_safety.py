"""Child processes for the tests of the store's and the lock's safety.

usage:
  _payload_safety.py save BASE                 one _save, nothing else (for strace)
  _payload_safety.py audit BASE                _save and add_local under an audit hook; prints
                                               the audited calls that named a temporary file
  _payload_safety.py add BASE PREFIX COUNT     after one byte on stdin, tries add_local
                                               PREFIX-0 .. PREFIX-(COUNT-1); prints JSON
                                               {"added": n, "errors": [[type, filename], ...]}
  _payload_safety.py stall BASE HOW            a save (HOW: "add" = add_local under the lock,
                                               "save" = _save alone) that stops after writing
                                               its temporary file: prints "stalled", waits for
                                               a line on stdin, finishes, prints "saved"
  _payload_safety.py fork BASE                 a thread holds the lock while the main thread
                                               forks; see test_locking.py
  _payload_safety.py as-user BASE UID GID GROUP  drops root to UID/GID with supplementary
                                               GROUP, then saves; prints the file's owner
  _payload_safety.py outcome BASE CALL         evaluates CALL, an expression on the registry `r`;
                                               prints JSON: {"returned": value} or, for an
                                               OSError, its type, errno, strerror, filename
                                               and the module's traceback entries

Synchronisation is by pipes (stdin, stdout), never by sleeping.
"""

import json
import os
import re
import sys
import threading
import traceback
import types

from quelmo.auth.core import system_registry as sr
from quelmo.auth.core.system_registry import SystemRegistry

RECORDS = [{"alias": "a", "system_key": "k-secret-0001", "url": "https://a.example"}]
TEMP = re.compile(r"\.tmp$")


def audit(base):
    seen = []

    def hook(event, args):
        for arg in args:
            if isinstance(arg, (str, bytes, os.PathLike)) and TEMP.search(os.fsdecode(arg)):
                seen.append([event, os.fsdecode(arg)])

    registry = SystemRegistry(base)
    sys.addaudithook(hook)
    registry._save(RECORDS)
    registry.add_local("b", "k-secret-0002", "https://b.example")
    print(json.dumps(seen))


def add(base, prefix, count):
    # Four writers on a loaded machine can wait longer than the default
    # five seconds for their turn; a lost update, not a slow one, is the
    # fault looked for.
    sr.LOCK_TIMEOUT = 600.0
    registry = SystemRegistry(base)
    sys.stdin.read(1)
    added, errors = 0, []
    for i in range(count):
        try:
            registry.add_local(f"{prefix}-{i}", f"key-{i}", f"https://{prefix}/{i}")
        except Exception as exc:  # noqa: BLE001 - reported to the parent
            errors.append([type(exc).__name__, getattr(exc, "filename", None)])
        else:
            added += 1
    print(json.dumps({"added": added, "errors": errors}))


def stall(base, how):
    class Stalling:
        # Read when the mode is computed: after the text is written and
        # synced, before the rename.
        @property
        def S_IRUSR(self):
            print("stalled", flush=True)
            sys.stdin.readline()
            return 0o400

        S_IWUSR = 0o200

    registry = SystemRegistry(base)
    sr.stat = Stalling()
    if how == "add":
        registry.add_local("stalled", "k-secret-0003", "https://s.example")
    else:
        registry._save(RECORDS)
    print("saved", flush=True)


def fork(base):
    import warnings

    # 3.12 warns about forking a process that has threads: that is the point.
    warnings.simplefilter("ignore", DeprecationWarning)
    holding, release = threading.Event(), threading.Event()

    class Holder(SystemRegistry):
        def _save(self, systems):
            holding.set()
            release.wait()
            return super()._save(systems)

    holder = threading.Thread(target=Holder(base).add_local, args=("held", "k", "u"))
    holder.start()
    holding.wait()
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child: it stays alive while the test takes the lock from
        # another process, then takes the lock itself.
        os.close(go_write)
        os.read(go_read, 1)
        code = 0
        try:
            SystemRegistry(base).add_local("child", "k", "u")
        except BaseException as exc:  # noqa: BLE001 - reported through the exit status
            print("child:", repr(exc), file=sys.stderr, flush=True)
            code = 1
        os._exit(code)
    os.close(go_read)
    release.set()
    holder.join()
    print("released", flush=True)
    sys.stdin.readline()
    os.write(go_write, b"x")
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"child": os.waitstatus_to_exitcode(status)}), flush=True)


def as_user(base, uid, gid, group):
    registry = SystemRegistry(base)
    os.setgroups([group])
    os.setgid(gid)
    os.setuid(uid)
    registry._save(RECORDS)
    st = os.stat(os.path.join(base, "systems.json"))
    print(json.dumps([st.st_uid, st.st_gid]))


def outcome(base, call):
    registry = SystemRegistry(base)
    try:
        result = eval(call, {"r": registry})  # noqa: S307 - the test's own expression
    except OSError as exc:
        frames = [[f.name.rsplit(".", 1)[-1], f.lineno]
                  for f in traceback.extract_tb(exc.__traceback__)
                  if f.filename == "quelmo/auth/core/system_registry"]
        print(json.dumps({"raised": type(exc).__name__, "errno": exc.errno, "strerror": exc.strerror,
                          "filename": exc.filename, "entries": frames}))
    else:
        print(json.dumps({"returned": result}))


def main():
    mode, base = sys.argv[1:3]
    if mode == "save":
        SystemRegistry(base)._save(RECORDS)
    elif mode == "audit":
        audit(base)
    elif mode == "add":
        add(base, sys.argv[3], int(sys.argv[4]))
    elif mode == "stall":
        stall(base, sys.argv[3])
    elif mode == "fork":
        fork(base)
    elif mode == "outcome":
        outcome(base, sys.argv[3])
    elif mode == "as-user":
        as_user(base, *map(int, sys.argv[3:6]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
