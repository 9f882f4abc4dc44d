"""The store as an attacker or an unlucky user would try it: the temporary
file, the owner of the replaced file, leftovers of killed writers, long
names, and the one resolution of the target that the lock and the save
share."""

import errno
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import types

import pytest

from support import (NO_SYMLINKS, STEP, WINDOWS, child_env, child_result, entries, entry, file_mode, hold_writer_lock,
                     read_store, write_store)

HERE = pathlib.Path(__file__).resolve().parent
PAYLOAD = str(HERE / "_payload_safety.py")
WAIT = 120
TEMP = re.compile(r"^\.systems\.json\.\d+\.[0-9a-f]{16}\.tmp$")



def run_payload(*args, prefix=()):
    return subprocess.run([*prefix, sys.executable, PAYLOAD, *map(str, args)], env=child_env(),
                          capture_output=True, text=True, timeout=WAIT)


def spawn_payload(*args):
    return subprocess.Popen([sys.executable, PAYLOAD, *map(str, args)], env=child_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def temps(directory):
    return sorted(n for n in os.listdir(directory) if n.endswith(".tmp"))


# -- fault 1: the temporary file is never reopened or changed by name ---------------------

def test_save_never_names_temp_file_in_python_level_calls(base):
    proc = run_payload("audit", base)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == []


@pytest.mark.posix_only("strace")
@pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed")
def test_save_names_temp_file_only_to_create_check_and_rename_it(base, tmp_path):
    log = tmp_path / "strace.log"
    proc = run_payload("save", base, prefix=("strace", "-f", "-qq", "-e", "trace=%file", "-o", log))
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip("ptrace not permitted here")
    assert proc.returncode == 0, proc.stderr
    calls = [line for line in log.read_text().splitlines() if re.search(r"\.systems\.json\.\S*\.tmp", line)]
    created = [i for i, c in enumerate(calls) if "O_CREAT" in c and "O_EXCL" in c and "O_NOFOLLOW" in c]
    assert len(created) == 1, calls
    later = calls[created[0] + 1:]
    # After its creation, the name is only looked at (without following a
    # link) to check that it still names the open file, then renamed.
    assert len(later) == 2, later
    assert "stat" in later[0].split("(")[0] and "AT_SYMLINK_NOFOLLOW" in later[0], later
    assert later[1].split("(")[0].split()[-1].startswith("rename"), later


class SwapTemp:
    """Plays an attacker who can write the directory: at the first chance
    after the temporary file exists, replaces its name by a link to `aim`."""

    def __init__(self, directory, aim):
        self.directory, self.aim, self.done = directory, aim, False

    def __call__(self):
        found = [n for n in os.listdir(self.directory) if TEMP.match(n)]
        if self.done or not found:
            return
        self.done = True
        bait = os.path.join(self.directory, "bait")
        os.symlink(self.aim, bait)
        os.replace(bait, os.path.join(self.directory, found[0]))


@pytest.mark.posix_only("a link renamed over the open temporary file: Windows opens it without "
                        "FILE_SHARE_DELETE, so nobody can rename or replace it")
@pytest.mark.parametrize("aim", ["attacker-file", "victim-file"])
def test_temp_name_swapped_for_link_leaks_nothing_and_replaces_nothing(
        SystemRegistry, base, config_dir, store_path, tmp_path, monkeypatch, mod, aim):
    # "attacker-file": a file the attacker reads later (would receive the
    # keys through a reopen by name); "victim-file": another file of the
    # victim (would be overwritten and chmodded, then renamed over
    # systems.json as a link).
    target = tmp_path / aim
    target.write_text("untouched")
    os.chmod(target, 0o666)
    write_store(store_path, [{"alias": "old"}])
    before = store_path.read_bytes()
    swap = SwapTemp(base, target)
    path_type = type(pathlib.Path())

    class Watched(path_type):
        # A path object made from the temporary name is the first chance
        # an attacker gets when the save reopens the temporary file by name.
        def __new__(cls, *args):
            swap()
            return super().__new__(cls, *args)

    class Stat:
        # Read after the text is written: the last chance before the rename.
        @property
        def S_IRUSR(self):
            swap()
            return 0o400

        S_IWUSR = 0o200

    registry = SystemRegistry(base)
    registry._path = Watched(store_path)
    monkeypatch.setattr(mod, "stat", Stat())
    with pytest.raises(FileExistsError) as excinfo:
        registry._save([{"alias": "new", "system_key": "k-secret"}])
    assert swap.done
    assert entries(excinfo) == [entry("_save", STEP.save_write)]
    assert TEMP.match(os.path.basename(excinfo.value.filename))
    assert target.read_text() == "untouched" and file_mode(target) == 0o666
    assert not store_path.is_symlink() and store_path.read_bytes() == before
    assert temps(base) == []


# -- fault 4: the replaced file keeps its owner and group -----------------------------------

_owners = pytest.mark.posix_only("owners, groups and other users' uids (chown as root)")
_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                           reason="changing owners needs root")


def needs_root(test):
    return _owners(_root(test))


USER, GROUP, OTHER_GROUP = 4242, 4243, 4244


@pytest.fixture
def shared_tmp():
    """A directory outside pytest's owner-only tree, for other uids."""
    d = tempfile.mkdtemp(prefix="quelmo-owner-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d)


@needs_root
@pytest.mark.parametrize("dir_owner, kept", [(USER, (USER, GROUP)), (0, (0, GROUP))],
                         ids=["user-directory", "planted-in-root-directory"])
def test_root_save_keeps_owner_of_directory_owner_and_group(
        SystemRegistry, config_dir, shared_tmp, dir_owner, kept):
    # sudo with the user's HOME: the user's file stays the user's.  A file
    # someone else planted in a directory that is not theirs does not
    # receive what root saves.
    base = shared_tmp / "base"
    base.mkdir()
    store = base / "systems.json"
    write_store(store, [])
    os.chown(base, dir_owner, dir_owner)
    os.chown(store, USER, GROUP)
    registry = SystemRegistry(base)
    registry.add_local("a", "k", "u")
    st = os.stat(store)
    assert (st.st_uid, st.st_gid) == kept
    assert file_mode(store) == 0o600
    assert [s["alias"] for s in read_store(store)] == ["a"]


@needs_root
def test_save_as_member_keeps_supplementary_group(shared_tmp):
    base = shared_tmp / "base"
    base.mkdir()
    store = base / "systems.json"
    write_store(store, [])
    os.chown(base, USER, GROUP)
    os.chown(store, USER, OTHER_GROUP)
    proc = run_payload("as-user", base, USER, GROUP, OTHER_GROUP)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [USER, OTHER_GROUP]


# -- another user who can write the directory ------------------------------------------------

ATTACKER = 4250


def as_attacker(script, *args):
    """Runs the shell `script` (arguments $1, $2, ...) as the attacker: a
    member of GROUP, and nothing else.  No interpreter of ours, which may
    live where the attacker cannot reach."""
    proc = subprocess.run(["/bin/sh", "-c", script, "attacker", *map(str, args)], user=ATTACKER,
                          group=ATTACKER, extra_groups=[GROUP], cwd="/",
                          capture_output=True, text=True, timeout=WAIT)
    assert proc.returncode == 0, proc.stderr


@pytest.fixture
def shared_dir(shared_tmp):
    """The user's directory, shared with their group (which the attacker is in)."""
    d = shared_tmp / "shared"
    d.mkdir()
    os.chown(d, USER, GROUP)
    os.chmod(d, 0o2770)
    return d


def in_shared(SystemRegistry, directory):
    """A registry whose file lies in the shared `directory`, whose mode it
    leaves alone as it leaves the default directory's: given as base_dir,
    a directory others share is refused."""
    registry = SystemRegistry()
    registry._path = directory / "systems.json"
    return registry


@needs_root
@pytest.mark.parametrize("aim", ["attackers-file", "root-only-file"])
def test_link_planted_by_another_user_is_not_followed(
        SystemRegistry, config_dir, shared_tmp, shared_dir, aim):
    # Root saving through a link the attacker put in a directory they can
    # write would give them the file ("attackers-file": their directory,
    # their old file, so the owner is kept) or replace any file of root's
    # choosing ("root-only-file", which did not exist yet).
    trap = shared_tmp / "trap"
    trap.mkdir()
    if aim == "attackers-file":
        os.chown(trap, ATTACKER, ATTACKER)
    aimed = trap / "systems.json"
    as_attacker('if [ -w "${1%/*}" ]; then echo "[]" > "$1"; fi; ln -s "$1" "$2"',
                aimed, shared_dir / "systems.json")
    before = aimed.read_bytes() if aimed.exists() else None
    with pytest.raises(PermissionError) as excinfo:
        in_shared(SystemRegistry, shared_dir).add_local("a", "k-secret", "u")
    assert excinfo.value.filename == str(shared_dir / "systems.json")
    assert entries(excinfo) == [entry("add_local", STEP.add_local_save), entry("_save", STEP.save_write)]
    assert (aimed.read_bytes() if aimed.exists() else None) == before
    assert not any(b"k-secret" in p.read_bytes() for p in shared_tmp.rglob("*") if p.is_file())


@needs_root
@pytest.mark.parametrize("aim", ["root-only-file", "users-own-file"])
def test_link_of_directory_owner_is_not_followed_by_root(
        SystemRegistry, config_dir, shared_tmp, shared_dir, aim):
    # sudo with the user's HOME: the user's link in the user's own directory
    # is theirs to follow, not root's.  Followed, it would have root create
    # or replace any file ("root-only-file", say /etc/anything.json) and its
    # lock file, or hand the user a file that root wrote.
    if aim == "root-only-file":
        aimed_dir = shared_tmp / "etc"
        aimed_dir.mkdir(mode=0o755)
    else:
        aimed_dir = shared_tmp / "dotfiles"
        aimed_dir.mkdir()
        os.chown(aimed_dir, USER, USER)
    aimed = aimed_dir / "anything.json"
    if aim == "users-own-file":
        write_store(aimed, [])
        os.chown(aimed, USER, USER)
    link = shared_dir / "systems.json"
    os.symlink(aimed, link)
    os.lchown(link, USER, USER)
    before = sorted(os.listdir(aimed_dir)), aimed.read_bytes() if aimed.exists() else None
    with pytest.raises(PermissionError) as excinfo:
        in_shared(SystemRegistry, shared_dir).add_local("a", "k-secret", "u")
    assert excinfo.value.filename == str(link)
    assert f"uid {USER}" in excinfo.value.strerror
    assert entries(excinfo) == [entry("add_local", STEP.add_local_save), entry("_save", STEP.save_write)]
    assert (sorted(os.listdir(aimed_dir)), aimed.read_bytes() if aimed.exists() else None) == before
    assert sorted(os.listdir(shared_dir)) == ["systems.json"]


@needs_root
def test_link_of_another_user_as_lock_file_is_refused_naming_owner(
        SystemRegistry, config_dir, shared_tmp, shared_dir):
    # The lock file is never opened through a link; one that another user
    # planted under its name is reported as theirs, as a link to the target
    # would be, and nothing is written anywhere.
    aimed = shared_tmp / "root-notes"
    aimed.write_text("notes")
    as_attacker('ln -s "$1" "$2"', aimed, shared_dir / "systems.json.lock")
    with pytest.raises(PermissionError) as excinfo:
        in_shared(SystemRegistry, shared_dir).add_local("a", "k-secret", "u")
    assert excinfo.value.filename == str(shared_dir / "systems.json.lock")
    assert f"uid {ATTACKER}" in excinfo.value.strerror
    assert entries(excinfo) == [entry("add_local", STEP.add_local_load)]
    assert aimed.read_text() == "notes"
    assert sorted(os.listdir(shared_dir)) == ["systems.json.lock"]


@needs_root
def test_lock_file_hard_linked_to_another_file_leaves_its_mode(
        SystemRegistry, config_dir, shared_tmp, shared_dir):
    # A file the attacker may read and write can be hard-linked under the
    # lock's name; the writer must not take its group's access away.
    shared = shared_tmp / "team-notes"
    shared.write_text("notes")
    os.chown(shared, 0, GROUP)  # the writer's, as its own lock files are
    os.chmod(shared, 0o660)
    as_attacker('ln "$1" "$2"', shared, shared_dir / "systems.json.lock")
    in_shared(SystemRegistry, shared_dir).add_local("a", "k", "u")
    assert file_mode(shared) == 0o660 and shared.read_text() == "notes"
    assert [s["alias"] for s in read_store(shared_dir / "systems.json")] == ["a"]


# -- fault 5: leftovers of killed writers ---------------------------------------------------------

def dead_pid():
    proc = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    return int(proc.stdout)


def stalled(base, how):
    proc = spawn_payload("stall", base, how)
    line = proc.stdout.readline()
    assert line == "stalled\n", proc.communicate()[1]
    return proc


def test_writer_removes_temp_file_of_killed_writer(registry, base, store_path):
    # The target exists: on Windows nothing is removed while it is missing
    # (a leftover may then be the only copy).
    store_path.write_text("[]")
    proc = stalled(base, "add")
    left = temps(base)
    assert len(left) == 1
    proc.kill()  # SIGKILL; TerminateProcess on Windows
    proc.communicate(timeout=WAIT)
    assert temps(base) == left
    registry.add_local("next", "k", "u")
    assert temps(base) == []
    assert [s["alias"] for s in read_store(store_path)] == ["next"]


@pytest.mark.posix_only("a leftover whose pid lives again goes when nobody flocks it; Windows keeps "
                        "a live pid's file, which it cannot delete while that writer has it open")
@pytest.mark.parametrize("pid", ["init", "own"])
def test_writer_removes_old_temp_file_whose_pid_was_reused(registry, base, store_path, pid):
    # A container runs the tool as the same pid every time, and pid 1 never
    # dies: a writer killed there left its keys under a pid that is alive
    # again.  Nobody holds the file's flock, and it is older than any
    # writer's moment between creating and locking it.
    number = 1 if pid == "init" else os.getpid()
    stale = base / f".systems.json.{number}.{'a' * 16}.tmp"
    stale.write_text("k-secret")
    os.utime(stale, (1, 1))
    fresh = base / f".systems.json.{number}.{'b' * 16}.tmp"
    fresh.write_text("k-secret")
    registry.add_local("next", "k", "u")
    assert not stale.exists()
    # Just made: it may be a writer's between its creation and its flock.
    assert fresh.exists()


def test_writer_keeps_temp_file_of_live_writer_and_foreign_names(registry, base, store_path):
    store_path.write_text("[]")  # a target to clean beside (see above)
    dead = dead_pid()
    foreign = [
        ".systems.json.garbage.tmp",
        f".other.json.{dead}.{'0' * 16}.tmp",
        f".systems.json.{dead}.{'0' * 15}.tmp",
        "systems.json.bak",
    ]
    for name in foreign:
        (base / name).write_text("keep")
    stale = base / f".systems.json.{dead}.{'a' * 16}.tmp"
    stale.write_text("stale")
    live = stalled(base, "save")  # a _save of its own, outside the lock
    live_temp = set(temps(base)) - set(foreign) - {stale.name}
    assert len(live_temp) == 1
    registry.add_local("next", "k", "u")
    assert not stale.exists()
    assert set(temps(base)) == live_temp | {n for n in foreign if n.endswith(".tmp")}
    assert all((base / n).read_text() == "keep" for n in foreign)
    live.stdin.write("\n")
    live.stdin.flush()
    out, err = live.communicate(timeout=WAIT)
    assert live.returncode == 0 and out == "saved\n", err
    assert temps(base) == sorted(n for n in foreign if n.endswith(".tmp"))


# -- fault 6: long target names ------------------------------------------------------------------

@pytest.mark.parametrize("name", [
    "n" * 250, "n" * 255,
    pytest.param("运" * 85, marks=pytest.mark.wine_differs(
        "wine keeps names as UTF-8 on the Linux file system, 255 bytes at most; "
        "Windows allows 255 UTF-16 units, so the lock name fits there")),
], ids=["250", "255", "utf8-255"])
@pytest.mark.parametrize("how", ["path", pytest.param("link", marks=pytest.mark.wine_differs(NO_SYMLINKS))])
def test_long_target_name_saves_with_names_that_fit(
        SystemRegistry, base, config_dir, store_path, mod, monkeypatch, name, how):
    target = base / name
    assert len(os.fsencode(target.name)) <= 255
    registry = SystemRegistry(base)
    if how == "link":
        os.symlink(name, store_path)
    else:
        registry._path = target
    registry.add_local("a", "k", "u")
    registry.add_local("b", "k", "u")
    assert [s["alias"] for s in read_store(target)] == ["a", "b"]
    names = set(os.listdir(base)) - {name, "systems.json"}
    (lock,) = names
    assert lock.endswith(".lock") and len(os.fsencode(lock)) <= 255
    # The shortened lock name is the lock: a holder of it keeps writers out.
    with open(base / lock) as held:
        hold_writer_lock(held)
        monkeypatch.setattr(mod, "LOCK_TIMEOUT", 0.1)
        with pytest.raises(TimeoutError):
            registry.add_local("c", "k", "u")


# -- fault 7: one resolution of the target per operation -----------------------------------------

class Shifting:
    """A path whose os.fspath() names a different file at every call."""

    def __init__(self, *paths):
        self.paths, self.calls = list(paths), 0

    def __fspath__(self):
        self.calls += 1
        return str(self.paths[min(self.calls, len(self.paths)) - 1])

    def exists(self):
        return False


WRITERS = {
    "add_local": lambda r: r.add_local("A", "k", "u"),
    "remove": lambda r: r.remove("gone"),
    "sync_from_ops": lambda r: r.sync_from_ops([{"alias": "s"}]),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_writer_resolves_path_once_for_lock_and_save(registry, base, tmp_path, writer):
    first, second = base / "first.json", base / "second.json"
    path = registry._path = Shifting(first, second)
    WRITERS[writer](registry)
    assert path.calls == 1
    assert first.exists() and not second.exists()
    assert sorted(os.listdir(base)) == ["first.json", "first.json.lock"]


@pytest.mark.wine_differs(NO_SYMLINKS)
def test_link_changed_during_operation_saves_file_that_was_locked(
        SystemRegistry, base, config_dir, store_path, tmp_path):
    locked, other = tmp_path / "locked.json", tmp_path / "other.json"
    os.symlink(locked, store_path)

    class Relinking(SystemRegistry):
        def _load(self):
            os.remove(store_path)
            os.symlink(other, store_path)
            return super()._load()

    Relinking(base).add_local("A", "k", "u")
    assert [s["alias"] for s in read_store(locked)] == ["A"]
    assert not other.exists()
    assert (tmp_path / "locked.json.lock").exists()


# The writer of test_directory_moved_or_switched_while_writer_waits_fails...,
# in a process of its own: argv is the top directory, the uid to become
# (after every import), the change ("rename" cfg aside, or "switch" the
# link cfg from profile-a to profile-b) and when it happens ("waiting" for
# the lock, which this process holds until the writer has opened its lock
# file - inotify says when - or "in-load", in a _load override before the
# store's).  Prints the writer's error as (type, errno, strerror, filename),
# or None.
MOVING_WRITER = """
    import codecs, ctypes, fcntl, locale, os, sys, threading
    import quelmo.auth.core.system_registry as mod
    import quelmo.config  # noqa: F401  (read at construction, after the privileges are dropped)

    codecs.lookup(locale.getpreferredencoding(False))
    top, uid, change, when = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if uid != os.geteuid():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    config = os.path.join(top, "cfg")
    lock_file = os.path.join(top, "profile-a" if change == "switch" else "cfg", "systems.json.lock")

    def move():
        if change == "rename":
            os.rename(config, config + ".old")
        else:
            os.symlink("profile-b", config + ".new")
            os.replace(config + ".new", config)

    class Registry(mod.SystemRegistry):
        def _load(self):
            if when == "in-load":
                move()
            return super()._load()

    mod.LOCK_TIMEOUT = 300
    registry = Registry(base_dir=config)
    outcome = []

    def add():
        try:
            registry.add_local("new", "k-new", "https://new.example")
            outcome.append(None)
        except OSError as e:
            outcome.append((type(e).__name__, e.errno, e.strerror, e.filename))

    if when == "waiting":
        holder = os.open(lock_file, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(holder, fcntl.LOCK_EX)
        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(os.O_CLOEXEC)
        IN_OPEN = 0x20
        assert watch >= 0 and libc.inotify_add_watch(watch, lock_file.encode(), IN_OPEN) >= 0
        writer = threading.Thread(target=add)
        writer.start()
        os.read(watch, 4096)  # the writer opened the lock file: its directory is held
        move()
        os.close(holder)
        writer.join()
    else:
        add()
    print(repr(outcome[0]))
"""

STORED = [{"alias": f"s{i}", "system_key": f"k-{i}", "url": "u", "source": "local"} for i in range(5)]


@pytest.mark.posix_only("uids; inotify")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="inotify tells when the writer waits")
@pytest.mark.parametrize("when", ["waiting", "in-load"])
@pytest.mark.parametrize("change", ["rename", "switch"])
@pytest.mark.parametrize("who", ["root", "user"])
def test_directory_moved_or_switched_while_writer_waits_fails_and_keeps_every_file(who, change, when):
    # The writer opens its directory before it waits for the lock and then
    # reads by name: a backup tool moving the directory aside, or the user
    # switching the link between two profiles meanwhile, must not have the
    # save replace the locked file with what the name leads to now (nothing,
    # or the other profile's records and keys).
    if who == "root" and os.geteuid() != 0:
        pytest.skip("needs root")
    uid = 65534 if who == "user" and os.geteuid() == 0 else os.geteuid()
    top = pathlib.Path(tempfile.mkdtemp())
    try:
        os.chmod(top, 0o755)
        if change == "rename":
            locked = top / "cfg"
            locked.mkdir()
            write_store(locked / "systems.json", STORED)
        else:
            locked, other = top / "profile-a", top / "profile-b"
            for profile, name in ((locked, "a"), (other, "b")):
                profile.mkdir()
                write_store(profile / "systems.json", [dict(s, alias=f"{name}{i}")
                                                       for i, s in enumerate(STORED)])
            os.symlink("profile-a", top / "cfg")
        for path in [top, *top.rglob("*")]:
            os.lchown(path, uid, uid)
        # Where each stored file is after the change, with its content.
        moved = top / "cfg.old" if change == "rename" else locked
        kept = {moved / "systems.json": (locked / "systems.json").read_bytes()}
        if change == "switch":
            kept[other / "systems.json"] = (other / "systems.json").read_bytes()

        outcome = child_result(MOVING_WRITER, top, uid, change, when, cwd="/", timeout=WAIT)

        store = top / "cfg" / "systems.json"
        assert outcome == ("PermissionError", errno.EACCES,
                           "the directory changed while the call waited: what the path names now"
                           " is not the file locked", str(store))
        assert {path: path.read_bytes() for path in kept} == kept
        assert not store.exists() if change == "rename" else store.samefile(other / "systems.json")
        if change == "switch":
            assert sorted(os.listdir(other)) == ["systems.json"]
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("change", ["equal-object", "super-save", "other-path"])
def test_save_during_operation_uses_shared_resolution_only_for_same_path(
        SystemRegistry, base, config_dir, store_path, tmp_path, change):
    # An equal path object or a _save override calling the store still
    # share the lock's resolution; a _path changed to another file during
    # the operation is saved there, resolved on its own.
    other = tmp_path / "other.json"

    class Changing(SystemRegistry):
        def _load(self):
            if change == "equal-object":
                self._path = pathlib.Path(str(self._path))
            elif change == "other-path":
                self._path = other
            return super()._load()

        def _save(self, systems):
            return super()._save(systems)

    Changing(base).add_local("A", "k", "u")
    written = other if change == "other-path" else store_path
    assert [s["alias"] for s in read_store(written)] == ["A"]


# -- a save whose directory cannot be synced after the rename -------------------------------------

@pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed")
def test_save_with_failing_directory_sync_raises_and_says_content_is_in_place(base, store_path):
    # The first fsync is the temporary file's, the second the directory's
    # after the rename: only that one fails.  An EIO there means the rename
    # may not survive a crash, which the caller must hear of.
    write_store(store_path, [{"alias": "old"}])
    proc = run_payload("outcome", base, 'r._save([{"alias": "new"}])', prefix=(
        "strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync",
        "-e", "inject=fsync:error=EIO:when=2+"))
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip("ptrace not permitted here")
    assert proc.returncode == 0, proc.stderr
    outcome = json.loads(proc.stdout)
    assert outcome == {
        "raised": "OSError", "errno": errno.EIO, "filename": str(store_path),
        "strerror": "the new content is in place, but syncing its directory failed, "
                    "so the change may not survive a crash",
        "entries": [["_save", STEP.save_write]]}
    assert read_store(store_path) == [{"alias": "new"}] and file_mode(store_path) == 0o600
    assert temps(base) == []


# -- a FIFO, socket or device under the store's name ----------------------------------------------

NOT_REGULAR = "not a regular file (a FIFO, socket or device): refusing to read or replace it"
CALLS = {
    "_load": ('r._load()', ["_load", STEP.load_read]),
    "list_all": ('r.list_all()', ["_load", STEP.load_read]),
    "get": ('r.get("a")', ["_load", STEP.load_read]),
    "add_local": ('r.add_local("a", "k-secret", "u")', ["_load", STEP.load_read]),
    "remove": ('r.remove("a")', ["_load", STEP.load_read]),
    "sync_from_ops": ('r.sync_from_ops([{"alias": "s"}])', ["_load", STEP.load_read]),
    "_save": ('r._save([{"alias": "a", "system_key": "k-secret"}])', ["_save", STEP.save_write]),
}


@pytest.mark.posix_only("named pipes (os.mkfifo)")
@pytest.mark.parametrize("kind", ["fifo", "link-to-fifo"])
@pytest.mark.parametrize("call", CALLS)
def test_fifo_as_store_fails_at_once_and_stays(base, store_path, tmp_path, call, kind):
    # Opened by name, a FIFO waits for a writer that never comes: every
    # reader, and every writer while holding the lock, would hang.  The
    # child's timeout only keeps a hang from stopping the suite.
    fifo = store_path if kind == "fifo" else tmp_path / "fifo"
    os.mkfifo(fifo)
    if kind == "link-to-fifo":
        os.symlink(fifo, store_path)
    expression, last_entry = CALLS[call]
    proc = run_payload("outcome", base, expression)
    assert proc.returncode == 0, proc.stderr
    outcome = json.loads(proc.stdout)
    assert outcome["raised"] == "OSError" and outcome["errno"] == errno.EINVAL, outcome
    assert outcome["strerror"] == NOT_REGULAR
    assert outcome["filename"] == str(store_path)
    assert outcome["entries"][-1] == last_entry
    assert stat.S_ISFIFO(os.stat(store_path).st_mode)
    assert sorted(os.listdir(base)) == ["systems.json"]
