"""The floor: only the work that any implementation of an operation must do,
done by the interpreter's own C code (docs/benchmarks.md, "Targets").

As functions (the writers' floor, timed one call at a time) and as
statements, run the way the operations are.
"""

import fcntl
import json
import os

from data import ENCODING, dump

_floor_counter = 0
LOCK_FLAGS = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW


def durable_atomic_write(path, text):
    """The durable atomic write without anything else: exclusive owner-only
    temporary file, write, fsync, fchmod, rename, fsync of the directory."""
    global _floor_counter
    _floor_counter += 1
    directory = os.path.dirname(path)
    temp = os.path.join(directory, f".systems.json.{os.getpid()}.floor.{_floor_counter}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        data = memoryview(text.encode(ENCODING))
        while data:
            data = data[os.write(fd, data):]
        os.fsync(fd)
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)
    os.rename(temp, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def floor_read(p):
    if p.exists():
        return json.loads(p.read_text())
    return []


def floor_write(p, result):
    """A writer's floor: the lock (open + flock + close of the lock file,
    held around the rest), the read, json.dumps of what the operation saves
    and the durable atomic write."""
    fd = os.open(str(p) + ".lock", LOCK_FLAGS, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        floor_read(p)
        durable_atomic_write(str(p), dump(result))
    finally:
        os.close(fd)


# The floors as statements, run the way the operations are (timeit loops, or
# the instruction-count loop of instructions.py).  `s` is the stored list;
# the merged view is what C builtins alone make of it (the "C-builtins
# merge"): the built-in index copied, updated from (alias, record) pairs
# made by map/itemgetter/zip, and its values listed.
FLOOR_READ = "s = loads(p.read_text()) if p.exists() else []\n"
FLOOR_LOAD = "s = r._load()\n"
FLOOR_MERGE = "m = b.copy()\nm.update(zip(map(ig, s), s))\n"
FLOOR_TAIL = {
    "list_all": "list(m.values())",
    "get (first alias)": "m.get(first)",
    "get (last alias)": "m.get(last)",
    # A missing alias: the lookup, and the error the operation must raise.
    "get (missing alias)": ("if m.get(missing) is None:\n    try:\n"
                            "        raise E(\"系统 '\" + missing + \"' 未注册\")\n"
                            "    except E:\n        pass"),
}
