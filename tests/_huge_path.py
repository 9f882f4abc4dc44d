"""For the child interpreters that run the native code out of memory.

A registry whose path is a string of `size` characters: the bytes object of
os.fsencode fits in memory, the native copy of it does not under a limit on
the address space that leaves room for about one more, and fails with
std::bad_alloc.  The limits count from what the process uses at the moment,
so that they do not depend on the interpreter's own size.  Linux only
(/proc/self/statm, RLIMIT_AS).
"""

import contextlib
import os
import resource
import tempfile

from quelmo.auth.core.system_registry import SystemRegistry


def huge_path_registry(size):
    """A registry in a new directory whose _path is `size` characters long,
    and the path it had, to put back."""
    big = "x" * size

    class HugePath:
        def __fspath__(self):
            return big

    registry = SystemRegistry(tempfile.mkdtemp())
    good = registry._path
    registry._path = HugePath()
    return registry, good


def used_bytes():
    """The process's address space in use now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def address_space(limit):
    """RLIMIT_AS at `limit` bytes for the block, as it was afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
