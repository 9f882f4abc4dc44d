"""A pytest plugin for the aarch64 stage of tools/test.sh (`-p _qemu`), which
runs the suite in Debian's arm64 interpreter under qemu-user: it skips, with
the reason, the tests that cannot hold under emulation."""

import pytest

RLIMIT_AS = ("RLIMIT_AS and /proc/self/statm count the emulator's reservation of the "
             "guest address space, not the interpreter's memory")

HOST_BUILD = ("the build for Python 3.10 is made by the host's (x86-64) interpreter, which"
              " the arm64 interpreter cannot load")

# Test name (with its parameters) -> why it cannot hold under qemu-user.
CANNOT_HOLD = {
    "test_hostile_caller_fault_ends_in_result_or_exception[out-of-memory-path]": RLIMIT_AS,
    "test_hostile_caller_fault_ends_in_result_or_exception[out-of-memory-without-gil]": RLIMIT_AS,
    "test_import_other_version_build_one_runtime_warning": HOST_BUILD,
    "test_import_other_version_build_warning_as_error_fails_then_works": HOST_BUILD,
    "test_import_other_version_build_warns_and_works": HOST_BUILD,
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        reason = CANNOT_HOLD.get(item.name)
        if reason is not None:
            item.add_marker(pytest.mark.skip(reason="under qemu-user: " + reason))
