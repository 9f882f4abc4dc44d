"""The file store on Windows: who may open the files it makes, the leftovers of
killed writers, the lock file, drive-relative paths.

Run inside a Windows interpreter (under wine here).  wine keeps no security
descriptor: it stores the file's Unix mode bits and makes a DACL up from them
when asked, so there an ACE for Everyone shows exactly when others may read
the file, and the DACL is never shown protected."""

import io
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from support import read_store, write_store

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="Windows file store behaviour")

SDDL_EXE = os.environ.get("QUELMO_SDDL_EXE") or os.path.join(sys.prefix, "libs", "sddl.exe")
DEAD = 4294967295  # no process has this id: Windows process ids are multiples of 4
HEX = "0123456789abcdef"


def under_wine():
    import winreg

    try:
        winreg.CloseKey(winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"Software\Wine"))
    except OSError:
        return False
    return True


def security(*paths):
    """Each file's security descriptor as SDDL: {path: "O:...G:...D:..."}."""
    if not os.path.exists(SDDL_EXE):
        pytest.skip(f"no sddl.exe to print security descriptors ({SDDL_EXE}; set QUELMO_SDDL_EXE)")
    out = subprocess.run([SDDL_EXE, *map(str, paths)], capture_output=True, text=True, check=True)
    found = dict(line.rsplit(": ", 1) for line in out.stdout.splitlines() if ": " in line)
    return {str(p): found[str(p)] for p in paths}


def assert_owner_only(sddl):
    """Owned by the user, whose ACE and SYSTEM's are the only ones: the
    Windows form of mode 0600 (protected where the system keeps the DACL)."""
    owner = re.match(r"O:([^:]+?)G:", sddl).group(1)
    dacl = sddl.split("D:", 1)[1]
    aces = re.findall(r"\(([^)]*)\)", dacl)
    assert sorted(ace.split(";")[5] for ace in aces) == sorted([owner, "SY"]), sddl
    assert all(ace.split(";")[0] == "A" for ace in aces), sddl
    assert owner.startswith("S-1-5-21-"), sddl  # a user's, not a group such as BA
    if not under_wine():
        assert dacl.startswith("P"), sddl  # nothing inherited


def temps(base):
    return sorted(n for n in os.listdir(base) if n.endswith(".tmp"))


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaced"])
def test_saved_file_and_lock_file_are_owner_only(registry, base, store_path, existing):
    if existing:
        # Made by Python, or by an older version: whatever the directory gives.
        write_store(store_path, [])
        (base / "systems.json.lock").write_text("")
    registry.add_local("one", "k-secret", "https://x")
    lock = base / "systems.json.lock"
    for path, sddl in security(store_path, lock).items():
        assert_owner_only(sddl)


def test_temporary_file_is_owner_only_while_written(registry, base, store_path, monkeypatch):
    # The store writes through io.open on the temporary file's descriptor:
    # the file exists and holds nothing yet.
    seen = {}
    real_open = io.open

    def spying_open(file, *args, **kwargs):
        if isinstance(file, int) and "temps" not in seen:
            seen["temps"] = temps(base)
            seen.update(security(*(base / n for n in seen["temps"])))
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(io, "open", spying_open)
    registry.add_local("one", "k-secret", "https://x")
    monkeypatch.undo()
    assert len(seen["temps"]) == 1
    assert_owner_only(seen[str(base / seen["temps"][0])])
    assert temps(base) == []


@pytest.mark.parametrize("name, setup", [
    # Its pid lives (this process), but nobody has the file open.
    (f".systems.json.{os.getpid()}.{HEX}.tmp", None),
    # Made by a writer given the name in other letters: the same file name.
    (f".SYSTEMS.JSON.{DEAD}.{HEX}.tmp", None),
    (f".systems.json.{DEAD}.{HEX}.tmp", "read-only"),
], ids=["live-pid", "other-case", "read-only"])
def test_leftover_nobody_has_open_is_removed(registry, base, store_path, name, setup):
    write_store(store_path, [])
    left = base / name
    left.write_text("k-secret")
    if setup == "read-only":
        os.chmod(left, 0o400)
    registry.add_local("next", "k", "u")
    assert not left.exists()
    assert temps(base) == []


def test_leftover_open_elsewhere_stays_until_closed(SystemRegistry, base, store_path):
    write_store(store_path, [])
    left = base / f".systems.json.{DEAD}.{HEX}.tmp"
    left.write_text("k-secret")
    with open(left, "rb"):  # without FILE_SHARE_DELETE, as a writer holds its own
        SystemRegistry(base).add_local("next", "k", "u")
        assert left.exists()
    # Another process's view: a new one scans at once.
    code = "import sys; from quelmo.auth.core.system_registry import SystemRegistry as R; " \
           "R(sys.argv[1]).add_local('after', 'k', 'u')"
    subprocess.run([sys.executable, "-c", code, str(base)], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert not left.exists()


def test_leftover_stays_while_target_is_missing(registry, base, store_path):
    # A drive pulled in the middle of a classic rename (a delete and a
    # rename on FAT) leaves no target: the leftover may be the only copy.
    left = base / f".systems.json.{DEAD}.{HEX}.tmp"
    left.write_text("k-secret")
    registry.add_local("next", "k", "u")
    assert left.read_text() == "k-secret"
    assert [s["alias"] for s in read_store(store_path)] == ["next"]


def test_read_only_lock_file_does_not_block_saves(registry, base, store_path):
    lock = base / "systems.json.lock"
    lock.write_text("")
    os.chmod(lock, 0o400)
    registry.add_local("one", "k", "u")
    registry.add_local("two", "k", "u")
    assert [s["alias"] for s in read_store(store_path)] == ["one", "two"]


def other_drive(drive):
    for letter in "ZYXWVUTSRQPONMLKJIHGFED":
        root = letter + ":\\"
        if root[:2].upper() != drive.upper() and os.path.isdir(root):
            return root
    return None


def test_drive_relative_target_is_saved_in_that_drives_directory(
        registry, base, store_path, monkeypatch):
    # "C:systems.json" names systems.json in drive C:'s current directory,
    # which is not the process's current directory when that is on another
    # drive: the temporary file belongs beside the target all the same.
    drive = os.path.splitdrive(str(base))[0]
    other = other_drive(drive)
    if not drive or other is None:
        pytest.skip("needs the base directory on a drive and a second drive")
    monkeypatch.chdir(base)   # drive's current directory: base
    monkeypatch.chdir(other)  # the process's: another drive's root
    registry._path = pathlib.Path(drive + "systems.json")
    seen = {}
    real_open = io.open

    def spying_open(file, *args, **kwargs):
        if isinstance(file, int) and "temps" not in seen:
            seen["temps"] = temps(base)
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(io, "open", spying_open)
    registry.add_local("one", "k-secret", "https://x")
    monkeypatch.setattr(io, "open", real_open)
    assert len(seen["temps"]) == 1
    assert [s["alias"] for s in read_store(store_path)] == ["one"]
    assert sorted(os.listdir(base)) == ["systems.json", "systems.json.lock"]


def test_file_linked_under_a_leftovers_name_keeps_its_read_only_attribute(
        registry, base, store_path):
    # A writer's temporary file has one name.  Another name of some file of
    # the user's (made by the user, or by someone who may write into the
    # directory) is not a leftover: the read-only attribute belongs to the
    # file, not to the name, so clearing it on the way to the delete would
    # take it from the file under all its names.
    write_store(store_path, [])
    kept = base / "kept.txt"
    kept.write_text("important")
    os.chmod(kept, 0o400)
    left = base / f".systems.json.{DEAD}.{HEX}.tmp"
    os.link(kept, left)
    registry.add_local("next", "k", "u")
    assert os.stat(kept).st_mode & 0o200 == 0
    assert kept.read_text() == "important"


NOT_REGULAR = "not a regular file (a FIFO, socket or device): refusing to read or replace it"
DEVICE_CALLS = {
    "list_all": ("r.list_all()", "_load"),
    "add_local": ("r.add_local('a', 'k-secret', 'u')", "_load"),
    "_save": ("r._save([{'alias': 'a', 'system_key': 'k-secret'}])", "_save"),
}


@pytest.mark.parametrize("call", DEVICE_CALLS)
@pytest.mark.parametrize("device", ["NUL", "COM1"])
def test_device_name_as_store_fails_at_once(base, tmp_path, device, call):
    # Windows keeps device names in every directory: "C:\dir\COM1" is the
    # serial port.  Read by name, a port (or the console, CON, which a
    # process without one finds missing) waits for input without end, NUL
    # reads as an empty (broken) list.  The child's timeout only keeps a
    # hang from stopping the suite.
    expression, function = DEVICE_CALLS[call]
    code = (
        "import json, pathlib, sys, traceback\n"
        "from quelmo.auth.core.system_registry import SystemRegistry\n"
        "r = SystemRegistry(sys.argv[1]); r._path = pathlib.Path(sys.argv[1], sys.argv[2])\n"
        "try:\n"
        f"    {expression}\n"
        "    print(json.dumps({'raised': None}))\n"
        "except BaseException as e:\n"
        "    print(json.dumps({'raised': type(e).__name__, 'strerror': getattr(e, 'strerror', None),\n"
        "                      'filename': getattr(e, 'filename', None),\n"
        "                      'function': traceback.extract_tb(e.__traceback__)[-1].name}))\n")
    # Output into files, not pipes: no reader threads in this process.
    out, err = tmp_path / "out.txt", tmp_path / "err.txt"
    with open(out, "w") as stdout, open(err, "w") as stderr:
        proc = subprocess.run(
            [sys.executable, "-c", code, str(base), device], stdin=subprocess.DEVNULL,
            stdout=stdout, stderr=stderr, timeout=120,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert proc.returncode == 0, err.read_text()
    outcome = json.loads(out.read_text())
    assert outcome == {"raised": "OSError", "strerror": NOT_REGULAR,
                       "filename": str(base / device),
                       "function": f"quelmo.auth.core.system_registry.SystemRegistry.{function}"}
    assert os.listdir(base) == []


def test_lock_file_that_is_another_name_of_a_file_with_content_is_refused(
        registry, base, store_path):
    # Windows' byte-range locks are mandatory: holding the writers' lock on
    # a file of content - systems.json itself, or any file of the user's,
    # linked under the lock's name - refuses every other reader of its
    # first byte, this process's own _load included.  Refused, naming the
    # lock file, and the list stays readable.
    write_store(store_path, [{"alias": "a", "system_key": "k", "url": "u"}])
    old = store_path.read_bytes()
    lock = base / "systems.json.lock"
    os.link(store_path, lock)
    with pytest.raises(OSError) as excinfo:
        registry.add_local("b", "k", "u")
    assert excinfo.value.filename == str(lock)
    assert store_path.read_bytes() == old
    assert [s["alias"] for s in registry.list_all()] == ["a"]


def test_lock_file_that_is_another_empty_lock_file_still_locks(registry, base, store_path):
    # A copy of the directory made of hard links shares an empty lock file:
    # nothing to read there, so the lock is used as before.
    write_store(store_path, [])
    lock = base / "systems.json.lock"
    lock.write_text("")
    os.link(lock, base / "snapshot.lock")
    registry.add_local("one", "k", "u")
    assert [s["alias"] for s in read_store(store_path)] == ["one"]
