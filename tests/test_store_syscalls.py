"""What a save asks the file system about its temporary file and its
directory: each metadata call costs a round trip on a network file system,
so none is made twice (docs/design.md, "System calls of a save")."""

import re
import shutil
import sys

import pytest

from test_store_safety import run_payload

pytestmark = [
    pytest.mark.skipif(sys.platform != "linux", reason="strace on Linux"),
    pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed"),
]

OPENED = re.compile(r'^(?:\d+ +)?openat\((\w+), "([^"]*)", ([^,)]*)(?:, \w+)?\) = (\d+)')


def traced_save(base, tmp_path):
    (base / "systems.json").write_text("[]")
    log = tmp_path / "strace.log"
    proc = run_payload("save", base, prefix=("strace", "-f", "-qq", "-e", "trace=desc,file",
                                             "-o", log))
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip("ptrace not permitted here")
    assert proc.returncode == 0, proc.stderr
    return log.read_text().splitlines()


def stats_of_descriptor(lines, fd):
    return [line for line in lines
            if re.search(rf"\b(?:newfstatat|fstatat64|statx)\({fd}, \"\"", line)
            or re.search(rf"\bfstat(?:64)?\({fd},", line)]


def test_save_stats_its_temporary_file_once_and_its_directory_never(base, tmp_path):
    lines = traced_save(base, tmp_path)
    opened = [(i, m) for i, m in ((i, OPENED.match(line)) for i, line in enumerate(lines)) if m]
    (start, temp), = [(i, m) for i, m in opened if m.group(2).endswith(".tmp")
                      and "O_EXCL" in m.group(3)]
    # The directory descriptor the temporary file was created in.
    directory_fd = temp.group(1)
    later = lines[start + 1:]
    end = next(i for i, line in enumerate(later) if re.search(r"\bclose\(" + temp.group(4), line))
    # Its identity (for the check before the rename) and its owner (for
    # keeping the old file's) come from one fstat; the directory's owner is
    # needed only when the old file's owner is not the writer.
    assert len(stats_of_descriptor(later[:end], temp.group(4))) == 1, later[:end]
    assert stats_of_descriptor(later, directory_fd) == [], later
