"""A pytest plugin for the aarch64 stage of tools/test.sh (`-p _qemu`), which
runs the suite in Debian's arm64 interpreter under qemu-user: it skips, with
the reason, the tests that cannot hold under emulation."""

import pytest

RLIMIT_AS = ("RLIMIT_AS and /proc/self/statm count the emulator's reservation of the "
             "guest address space, not the interpreter's memory")

# Test name (with its parameters) -> why it cannot hold under qemu-user.
CANNOT_HOLD = {
    "test_hostile_caller_fault_ends_in_result_or_exception[out-of-memory-path]": RLIMIT_AS,
    "test_hostile_caller_fault_ends_in_result_or_exception[out-of-memory-without-gil]": RLIMIT_AS,
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        reason = CANNOT_HOLD.get(item.name)
        if reason is not None:
            item.add_marker(pytest.mark.skip(reason="under qemu-user: " + reason))
