"""One writer at a time: add_local, remove and sync_from_ops hold an exclusive
lock around their load and save, across processes, registries and threads."""

import errno
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading

import pytest

from support import (NO_SYMLINKS, STEP, WINDOWS, child_env, entries, entry, file_mode, hold_writer_lock,
                     read_store, shown_mode, snapshot, write_store)
from quelmo.auth.exceptions import SystemNotFoundError

HERE = pathlib.Path(__file__).resolve().parent
PAYLOAD = str(HERE / "_payload_writer.py")
WAIT = 120  # upper bound for any child process, seconds

WRITERS = {
    "add_local": (lambda r: r.add_local("A", "k", "u"), STEP.add_local_save),
    "remove": (lambda r: r.remove("A"), STEP.remove_save),
    "sync_from_ops": (lambda r: r.sync_from_ops([{"alias": "s"}]), STEP.sync_save),
}


@pytest.fixture
def spawn():
    env = child_env()
    procs = []

    def spawn(*args):
        proc = subprocess.Popen([sys.executable, PAYLOAD, *map(str, args)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        return proc

    yield spawn
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=WAIT)


def finish(proc):
    _, err = proc.communicate(timeout=WAIT)
    assert proc.returncode == 0, err


@pytest.fixture
def holder(spawn, base):
    """Another process inside add_local, holding the lock while its save blocks."""
    proc = spawn("hold", base, "-")
    # The holder writes this line from inside its save, with the lock held;
    # an empty line means it ended before getting there.
    assert proc.stdout.readline() == "ready\n", proc.communicate()[1]

    def kill():
        if WINDOWS:
            # TerminateProcess, with exit status 1: Windows' hard kill.
            proc.kill()
            proc.wait(timeout=WAIT)
            assert proc.returncode == 1
            return
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=WAIT)
        assert proc.returncode == -signal.SIGKILL

    proc.kill_hard = kill
    return proc


def test_lock_timeout_default_is_five_seconds(mod):
    assert type(mod.LOCK_TIMEOUT) is float and mod.LOCK_TIMEOUT == 5.0


# -- processes -------------------------------------------------------------------------

def test_add_local_four_processes_lose_no_update(spawn, base, store_path, tmp_path):
    go = tmp_path / "go"
    procs = [spawn("add", base, go, f"p{n}", 25) for n in range(4)]
    go.touch()
    for proc in procs:
        finish(proc)
    stored = read_store(store_path)
    assert len(stored) == 100
    assert all(s["source"] == "local" for s in stored)
    for n in range(4):
        mine = [s["alias"] for s in stored if s["alias"].startswith(f"p{n}-")]
        assert mine == [f"p{n}-{i}" for i in range(25)]


def test_sync_from_ops_concurrent_with_add_local_loses_no_local_system(spawn, base, store_path, tmp_path):
    go = tmp_path / "go"
    procs = [spawn("add", base, go, "loc", 25), spawn("sync", base, go, 25),
             spawn("sync", base, go, 25)]
    go.touch()
    for proc in procs:
        finish(proc)
    stored = read_store(store_path)
    assert [s["alias"] for s in stored if s["source"] == "local"] == [f"loc-{i}" for i in range(25)]
    assert sorted(s["alias"] for s in stored if s["source"] == "ops_sync") == ["ops-1", "ops-2"]
    assert len(stored) == 27


# -- threads in one process ------------------------------------------------------------

def test_add_local_threads_and_registries_lose_no_update(SystemRegistry, registry, base, store_path):
    registries = [registry, registry, SystemRegistry(base), SystemRegistry(base)]
    start = threading.Barrier(len(registries))
    errors = []

    def work(n, reg):
        try:
            start.wait(timeout=WAIT)
            for i in range(25):
                reg.add_local(f"t{n}-{i}", "k", "u")
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n, reg)) for n, reg in enumerate(registries)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=WAIT)
    assert errors == [] and not any(t.is_alive() for t in threads)
    aliases = [s["alias"] for s in read_store(store_path)]
    assert sorted(aliases) == sorted(f"t{n}-{i}" for n in range(4) for i in range(25))


# -- a process holding the lock ------------------------------------------------------------

@pytest.mark.parametrize("writer", WRITERS)
def test_writer_times_out_while_another_process_holds_lock(
        registry, store_path, mod, monkeypatch, holder, writer):
    write_store(store_path, [{"alias": "A", "source": "local"}])
    os.chmod(store_path, 0o644)
    before = snapshot(store_path)
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", 0.5)
    call, _ = WRITERS[writer]
    with pytest.raises(TimeoutError) as excinfo:
        call(registry)
    assert type(excinfo.value) is TimeoutError
    assert str(store_path) in str(excinfo.value)
    assert "another process holds it" in str(excinfo.value)
    # It waited for the module-level setting, whatever the clock says.
    assert "within 0.5 seconds" in str(excinfo.value)
    assert snapshot(store_path) == before


def test_list_all_get_and_builtin_remove_take_no_lock(
        SystemRegistry, base, config_dir, store_path, mod, monkeypatch, holder):
    write_store(store_path, [{"alias": "s", "source": "local"}])
    builtin = {"alias": "b"}
    registry = SystemRegistry(base, [builtin])
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", 0.5)
    assert registry.list_all() == [builtin, {"alias": "s", "source": "local"}]
    assert registry.get("s") == {"alias": "s", "source": "local"}
    with pytest.raises(SystemNotFoundError) as excinfo:
        registry.remove("b")
    assert str(excinfo.value) == "内置系统 'b' 不可删除"


def test_add_local_waiting_thread_lets_other_threads_run(registry, store_path, mod, monkeypatch, holder):
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", WAIT / 2)
    locking, outcome = threading.Event(), []

    class Announcing(type(store_path)):
        """A path that says when the lock is about to be taken for it: the
        lock reads os.fspath() of _path last, just before it waits."""

        def __fspath__(self):
            locking.set()
            return super().__fspath__()

    registry._path = Announcing(store_path)

    def wait_and_add():
        try:
            outcome.append(registry.add_local("t", "k", "u"))
        except BaseException as exc:  # noqa: BLE001 - reported below
            outcome.append(exc)

    waiter = threading.Thread(target=wait_and_add)
    waiter.start()
    assert locking.wait(timeout=WAIT)
    # The waiter now waits for the holder's lock.  Only if it lets this
    # thread run while it waits can this thread release it by killing the
    # holder below; otherwise the waiter times out first.
    assert waiter.is_alive() and outcome == []
    assert not store_path.exists()
    holder.kill_hard()
    waiter.join(timeout=WAIT / 2)
    assert not waiter.is_alive() and outcome == [None]
    assert [s["alias"] for s in read_store(store_path)] == ["t"]


@pytest.mark.posix_only("signals")
def test_add_local_waiting_in_main_thread_is_interrupted_by_ctrl_c(registry, store_path, mod, monkeypatch,
                                                                    holder):
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", WAIT / 2)
    locking = threading.Event()

    class Announcing(type(store_path)):
        def __fspath__(self):
            locking.set()
            return super().__fspath__()

    registry._path = Announcing(store_path)

    def interrupt():
        assert locking.wait(timeout=WAIT)
        os.kill(os.getpid(), signal.SIGINT)

    # Python's own Ctrl-C handler, also where the test run inherited SIGINT
    # ignored (started in the background of a shell).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            registry.add_local("t", "k", "u")
    finally:
        interrupter.join(timeout=WAIT)
        signal.signal(signal.SIGINT, previous)
    assert not store_path.exists()
    # The wait it left takes nothing from the next writer.
    holder.kill_hard()
    registry._path = store_path
    registry.add_local("after", "k", "u")
    assert [s["alias"] for s in read_store(store_path)] == ["after"]


# Each call of a looping writer holds the lock this long (seconds): the
# other writer can get in only between two holds.
LOOP_HOLD = 0.01


def test_add_local_beside_looping_writer_is_let_in_at_its_next_releases(
        SystemRegistry, base, store_path, mod, monkeypatch, spawn, tmp_path):
    # A writer that polled for the lock would find it free only if it
    # happened to look in the moment between one of the looper's calls and
    # its next: hundreds of acquisitions went by before it got in, often
    # until its timeout.  A waiter woken when the holder lets go races the
    # looper for each release, and wins most of them.
    stop, counts = tmp_path / "stop", tmp_path / "counts"
    looper = spawn("loop", base, stop, counts, LOOP_HOLD)
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", WAIT / 4)
    arrived = []
    ahead = []

    class Counting(type(store_path)):
        """The lock reads os.fspath() of _path just before it waits."""

        def __fspath__(self):
            if len(arrived) == len(ahead):
                arrived.append(counts.stat().st_size)
            return super().__fspath__()

    class Waiter(SystemRegistry):
        def _load(self):
            # The first step under the lock: the looper's acquisitions
            # since this call arrived went ahead of it.
            ahead.append(counts.stat().st_size - arrived[-1])
            return super()._load()

    waiter = Waiter(base)
    waiter._path = Counting(store_path)
    calls = 10
    try:
        for i in range(calls):
            # Arrive while the looper holds the lock.
            assert looper.stdout.readline() == "held\n", looper.communicate()[1]
            waiter.add_local(f"w{i}", "k", "u")
    finally:
        stop.touch()
    finish(looper)
    assert len(ahead) == calls
    # Each release is a race that the waiter wins about half the time on a
    # loaded machine, so one or two of the looper's calls go ahead of each
    # of its own; the polling wait let hundreds go ahead, or timed out.
    assert sum(ahead) <= 10 * calls, ahead
    assert sorted(s["alias"] for s in read_store(store_path) if s["source"] == "local") == [
        f"w{i}" for i in range(calls)]


def test_add_local_after_holder_killed_proceeds_within_timeout(registry, store_path, mod, monkeypatch, holder):
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", 3.0)
    holder.kill_hard()
    # The holder has been reaped, so its lock is gone: a lock left behind
    # would end this call in TimeoutError after LOCK_TIMEOUT seconds.
    registry.add_local("after", "k", "u")
    assert [s["alias"] for s in read_store(store_path)] == ["after"]


@pytest.mark.posix_only("/proc/self/fd and /proc/self/task")
def test_timed_out_waits_beside_a_stuck_holder_keep_few_descriptors_and_threads(
        registry, store_path, mod, monkeypatch, holder):
    # A caller retrying against a holder that never lets go: each wait it
    # gives up must not leave its thread and descriptors behind for good.
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", 0.05)

    def counts():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))

    fds, tasks = counts()
    for i in range(30):
        with pytest.raises(TimeoutError):
            registry.add_local(f"t{i}", "k", "u")
    more_fds, more_tasks = counts()
    assert more_fds - fds <= 12 and more_tasks - tasks <= 4, (fds, more_fds, tasks, more_tasks)
    holder.kill_hard()
    monkeypatch.setattr(mod, "LOCK_TIMEOUT", WAIT / 2)
    registry.add_local("after", "k", "u")
    assert [s["alias"] for s in read_store(store_path)] == ["after"]


# -- the lock file and registries without a lockable file ---------------------------------------

@pytest.mark.posix_only("the umask and the owner-only mode of the lock file")
def test_writers_keep_owner_only_lock_file_beside_store(registry, base, store_path):
    old = os.umask(0)
    try:
        registry.add_local("A", "k", "u")
        lock = base / "systems.json.lock"
        assert sorted(os.listdir(base)) == ["systems.json", "systems.json.lock"]
        assert file_mode(lock) == 0o600 and file_mode(store_path) == 0o600
        inode = os.stat(lock).st_ino
        registry.sync_from_ops([{"alias": "s"}])
        registry.remove("A")
        assert sorted(os.listdir(base)) == ["systems.json", "systems.json.lock"]
        assert os.stat(lock).st_ino == inode and file_mode(lock) == 0o600
        assert read_store(store_path) == [{"alias": "s", "source": "ops_sync"}]
    finally:
        os.umask(old)


@pytest.mark.parametrize("writer", WRITERS)
def test_writer_path_in_missing_directory_raises_file_not_found(registry, base, writer):
    missing = base / "missing"
    registry._path = missing / "systems.json"
    call, line = WRITERS[writer]
    with pytest.raises(FileNotFoundError) as excinfo:
        call(registry)
    assert entries(excinfo) == [entry(writer, line), entry("_save", STEP.save_write)]
    assert not missing.exists()


@pytest.mark.parametrize("path", ["missing-directory", "no-path"])
def test_writers_work_for_subclass_keeping_no_file(SystemRegistry, base, config_dir, path):
    class Memory(SystemRegistry):
        def __init__(self):
            if path == "no-path":
                self._builtin = {}
            else:
                super().__init__(base)
                self._path = base / "missing" / "systems.json"
            self.systems = []

        def _load(self):
            return list(self.systems)

        def _save(self, systems):
            self.systems = systems

    registry = Memory()
    registry.add_local("A", "k", "u")
    registry.add_local("B", "k", "u")
    registry.sync_from_ops([{"alias": "s"}])
    registry.remove("A")
    assert registry.systems == [
        {"alias": "B", "system_key": "k", "url": "u", "token_endpoint": "/api/auth/cli-token",
         "source": "local"},
        {"alias": "s", "source": "ops_sync"},
    ]
    assert not (base / "missing").exists()
    assert os.listdir(base) == []


@pytest.mark.skipif(not WINDOWS, reason="Windows drops trailing dots and spaces from a file's name")
@pytest.mark.parametrize("spelling", ["systems.json.", "systems.json ", "systems.json. ."])
def test_spellings_of_one_file_share_its_lock_file(registry, base, store_path, mod, monkeypatch, spelling):
    # Two writers of the file, one through each name: only one lock file
    # keeps them apart.
    registry._path = base / spelling
    registry.add_local("a", "k", "u")
    assert sorted(os.listdir(base)) == ["systems.json", "systems.json.lock"]
    with open(base / "systems.json.lock") as held:
        hold_writer_lock(held)
        monkeypatch.setattr(mod, "LOCK_TIMEOUT", 0.1)
        with pytest.raises(TimeoutError) as excinfo:
            registry.add_local("b", "k", "u")
    assert str(base / "systems.json.lock") in str(excinfo.value)
    assert [s["alias"] for s in read_store(store_path)] == ["a"]


# -- a lock that cannot be had is an error, never a silent unlocked write ---------------------

SAFETY = str(HERE / "_payload_safety.py")
WRITER_LOCK_LINES = {"add_local": STEP.add_local_load, "remove": STEP.remove_save,
                     "sync_from_ops": STEP.sync_load}


def spoil_lock(kind, lock):
    if kind == "directory":
        lock.mkdir()
    elif kind == "dangling-link":
        os.symlink("nowhere", lock)
    elif kind == "link-to-file":
        target = lock.parent / "elsewhere"
        target.write_text("")
        os.symlink(target, lock)
    elif kind == "fifo":
        os.mkfifo(lock)


UNUSABLE = ["directory",
            pytest.param("dangling-link", marks=pytest.mark.wine_differs(NO_SYMLINKS)),
            pytest.param("link-to-file", marks=pytest.mark.wine_differs(NO_SYMLINKS)),
            pytest.param("fifo", marks=pytest.mark.posix_only("named pipes (os.mkfifo)"))]


def add_in_processes(base, count, processes=4):
    env = child_env()
    procs = [subprocess.Popen([sys.executable, SAFETY, "add", str(base), f"p{n}", str(count)], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
             for n in range(processes)]
    for proc in procs:  # all start together
        proc.stdin.write("x")
        proc.stdin.flush()
    outcomes = []
    for proc in procs:
        out, err = proc.communicate(timeout=WAIT)
        assert proc.returncode == 0, err
        outcomes.append(json.loads(out))
    return outcomes


def test_add_local_four_processes_hundred_each_keep_all_records(base, store_path):
    outcomes = add_in_processes(base, 100)
    assert [o["errors"] for o in outcomes] == [[]] * 4
    stored = read_store(store_path)
    assert len(stored) == 400
    for n in range(4):
        assert [s["alias"] for s in stored if s["alias"].startswith(f"p{n}-")] == [
            f"p{n}-{i}" for i in range(100)]


@pytest.mark.parametrize("kind", UNUSABLE)
def test_add_local_four_processes_with_unusable_lock_file_raise_and_write_nothing(
        base, store_path, kind):
    lock = base / "systems.json.lock"
    spoil_lock(kind, lock)
    outcomes = add_in_processes(base, 100)
    assert [o["added"] for o in outcomes] == [0] * 4
    for outcome in outcomes:
        assert len(outcome["errors"]) == 100
        # Windows refuses to open a directory as a file with access denied.
        names = ("IsADirectoryError", "OSError") + (("PermissionError",) if WINDOWS else ())
        assert {tuple(e) for e in outcome["errors"]} <= {(name, str(lock)) for name in names}
    assert not store_path.exists()


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", UNUSABLE)
def test_writer_with_unusable_lock_file_raises_os_error_naming_it(
        registry, base, store_path, writer, kind):
    write_store(store_path, [{"alias": "A", "source": "local"}])
    os.chmod(store_path, 0o644)
    before = snapshot(store_path)
    lock = base / "systems.json.lock"
    spoil_lock(kind, lock)
    call, _ = WRITERS[writer]
    with pytest.raises(OSError) as excinfo:
        call(registry)
    assert excinfo.value.filename == str(lock)
    assert entries(excinfo) == [entry(writer, WRITER_LOCK_LINES[writer])]
    assert snapshot(store_path) == before


@pytest.mark.posix_only("the umask and the owner-only mode of the lock file")
def test_lock_file_is_owner_read_write_under_restrictive_umask(registry, base):
    old = os.umask(0o277)
    try:
        registry.add_local("A", "k", "u")
    finally:
        os.umask(old)
    assert file_mode(base / "systems.json.lock") == 0o600


@pytest.mark.skipif(not WINDOWS and os.geteuid() == 0,
                    reason="root opens a read-only file for writing anyway")
def test_own_read_only_lock_file_is_made_writable_again(registry, base, store_path):
    lock = base / "systems.json.lock"
    lock.touch()
    os.chmod(lock, 0o400)
    registry.add_local("A", "k", "u")
    assert file_mode(lock) == shown_mode(0o600)
    assert [s["alias"] for s in read_store(store_path)] == ["A"]


# -- fork() while another thread holds the lock --------------------------------------------

@pytest.mark.posix_only("fork()")
def test_forked_child_neither_holds_nor_waits_on_parents_lock(registry, base, store_path, mod, monkeypatch):
    env = child_env()
    proc = subprocess.Popen([sys.executable, SAFETY, "fork", str(base)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "released\n", proc.stderr.read()
        # The parent has released its lock; its child is alive and waiting.
        monkeypatch.setattr(mod, "LOCK_TIMEOUT", 5.0)
        registry.add_local("other", "k", "u")
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert json.loads(out) == {"child": 0}, err
    assert sorted(s["alias"] for s in read_store(store_path)) == ["child", "held", "other"]


def too_long_directory(top):
    """A directory whose path is longer than any call may name (PATH_MAX),
    made one component at a time from descriptors."""
    limit = os.pathconf("/", "PC_PATH_MAX")
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    path = str(top)
    try:
        while len(path) < limit + 100:
            os.mkdir("d" * 200, dir_fd=fd)
            inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            path += "/" + "d" * 200
    finally:
        os.close(fd)
    return pathlib.Path(path)


@pytest.mark.skipif(sys.platform != "linux", reason="PATH_MAX of Linux")
@pytest.mark.parametrize("writer", WRITERS)
def test_path_too_long_to_name_fails_at_the_lock_and_creates_nothing(
        registry, base, writer):
    # Reached from descriptors, the directory would take the lock file, but
    # the file cannot be read by name: the lock fails as opening it by name
    # does, before anything is created.
    directory = too_long_directory(base)
    registry._path = directory / "systems.json"
    call, _ = WRITERS[writer]
    with pytest.raises(OSError) as excinfo:
        call(registry)
    assert (excinfo.value.errno, excinfo.value.filename) == (
        errno.ENAMETOOLONG, str(directory / "systems.json.lock"))
    with pytest.raises(OSError) as excinfo:
        registry._save([])
    assert (excinfo.value.errno, excinfo.value.filename) == (errno.ENAMETOOLONG, str(directory))
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in str(directory)[len(str(base)):].split("/")[1:]:
            inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        assert os.listdir(fd) == []
    finally:
        os.close(fd)


@pytest.mark.skipif(sys.platform != "linux", reason="PATH_MAX of Linux")
@pytest.mark.parametrize("writer", WRITERS)
def test_path_too_long_to_name_leaves_nothing_beside_its_links_target(
        registry, base, writer):
    # The name is too long for any call, though the link it ends in points
    # to a short path that could be named: the store cannot read the file by
    # that name, so no lock file may be made beside the link's target.
    target = base / "elsewhere"
    target.mkdir()
    (base / "s").mkdir()
    os.symlink(target / "systems.json", base / "systems.json")
    limit = os.pathconf("/", "PC_PATH_MAX")
    long_name = str(base) + "/s/.." * (limit // 5 + 1) + "/systems.json"
    registry._path = pathlib.Path(long_name)
    assert len(str(registry._path)) >= limit
    call, _ = WRITERS[writer]
    with pytest.raises(OSError) as excinfo:
        call(registry)
    assert excinfo.value.errno == errno.ENAMETOOLONG
    assert os.listdir(target) == []
