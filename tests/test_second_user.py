"""Two real users against each other's files: root (as sudo leaves it, with
the user's HOME) and a throwaway user made for these tests, each running the
command line in its own process.  Whatever one of them plants in a directory
it can write - links, lock files, FIFOs - must neither make the other's keys
readable to it nor have the other write its files.

Needs root and useradd/userdel (CI runs as root); otherwise skipped with the
reason.  The user and every file are removed afterwards, also after a failure.
"""

import errno
import json
import os
import pathlib
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import types

import pytest

try:
    import pwd
except ImportError:  # Windows: the module is marked POSIX only below
    pwd = None

from support import child_env, child_result, file_mode, read_store

HERE = pathlib.Path(__file__).resolve().parent
PAYLOAD = str(HERE / "_payload_user.py")
WAIT = 120  # upper bound for one command, seconds
ROOT_KEY = "k-secret-of-root-0001"
USER_KEY = "k-secret-of-user-0002"
GIVEN_KEY = "k-given-on-the-command-line-0003"

pytestmark = [
    pytest.mark.posix_only("POSIX users, uids and setuid children"),
    pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                       reason="making a user and acting as it needs root"),
]


@pytest.fixture(scope="module")
def user():
    """A new user with its own group, removed again at the end."""
    tools = [shutil.which(t) for t in ("useradd", "userdel")]
    if None in tools:
        pytest.skip("useradd/userdel not found")
    useradd, userdel = tools
    name = "qtest" + secrets.token_hex(4)
    top = pathlib.Path(tempfile.mkdtemp(prefix="quelmo-users-"))
    os.chmod(top, 0o755)
    made = subprocess.run([useradd, "--no-create-home", "--home-dir", str(top / "home"),
                           "--shell", "/usr/sbin/nologin", "--user-group", name],
                          capture_output=True, text=True, timeout=WAIT)
    if made.returncode != 0:
        shutil.rmtree(top)
        pytest.skip(f"cannot create a user: {made.stderr.strip()}")
    try:
        entry = pwd.getpwnam(name)
        yield types.SimpleNamespace(name=name, uid=entry.pw_uid, gid=entry.pw_gid, top=top)
    finally:
        subprocess.run([userdel, name], capture_output=True, timeout=WAIT)
        shutil.rmtree(top)


@pytest.fixture
def world(user):
    """A fresh directory tree for one test: the user's home (0700, theirs),
    a root-only directory standing for /etc, and root's own HOME."""
    top = pathlib.Path(tempfile.mkdtemp(dir=user.top))
    os.chmod(top, 0o755)
    home = top / "home"
    home.mkdir(mode=0o700)
    os.chown(home, user.uid, user.gid)
    etc = top / "etc"
    etc.mkdir(mode=0o755)
    root_home = top / "root"
    root_home.mkdir(mode=0o700)
    return types.SimpleNamespace(top=top, home=home, etc=etc, root_home=root_home,
                                 config=home / ".config" / "quelmo")


def run(uid, gid, home, *args):
    return subprocess.run([sys.executable, PAYLOAD, str(uid), str(gid), *map(str, args)],
                          env=child_env(HOME=str(home), COLUMNS="200"), cwd="/",
                          capture_output=True, text=True, timeout=WAIT)


def as_user(user, world, *args):
    """The command line as the user."""
    return run(user.uid, user.gid, world.home, "cli", *args)


def as_root(home, *args):
    """The command line as root, with HOME as given: the user's, as sudo
    keeps it, or root's own."""
    return run(0, 0, home, "cli", *args)


def user_shell(user, script, *args):
    """The shell `script` ($1, $2, ...) as the user, to plant files."""
    proc = subprocess.run(["/bin/sh", "-c", script, "user", *map(str, args)], user=user.uid,
                          group=user.gid, extra_groups=[], cwd="/", capture_output=True,
                          text=True, timeout=WAIT)
    assert proc.returncode == 0, proc.stderr


def readable_by_user(user, world, directory, text):
    proc = run(user.uid, user.gid, world.home, "readable", directory, text)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def owner_and_mode(path):
    st = os.stat(path)
    return st.st_uid, st.st_mode & 0o777


def refusal(user, link):
    """The command line's line for root refusing the user's link."""
    return (f"error: {link}: refusing to follow a symbolic link owned by {user.name} "
            f"(uid {user.uid}): only links of the effective user or of root are followed\n")


@pytest.mark.parametrize("planted", ["store", "directory"])
def test_root_with_users_home_refuses_users_link_and_creates_nothing(user, world, planted):
    # The user points their systems.json, or their whole configuration
    # directory, at a place of root's; root, run with the user's HOME, would
    # create the file there (and its lock file) for them.
    if planted == "store":
        link = world.config / "systems.json"
        user_shell(user, 'mkdir -p "$1" && ln -s "$2" "$1/systems.json"', world.config,
                   world.etc / "anything.json")
    else:
        link = world.config
        user_shell(user, 'mkdir -p "${1%/*}" && ln -s "$2" "$1"', world.config, world.etc)
    proc = as_root(world.home, "add", "a", ROOT_KEY, "https://a.example")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", refusal(user, link))
    assert os.listdir(world.etc) == []
    assert os.listdir(world.config) == ([] if planted == "directory" else ["systems.json"])


@pytest.mark.parametrize("below", [False, True])
def test_root_given_users_link_as_config_dir_neither_restricts_nor_creates_there(
        user, world, below):
    # A directory named on the command line is created if missing and made
    # owner-only: through the user's link, root would make the link's
    # target (here standing for /etc) 0700, or create directories in it.
    link = world.home / "cfg"
    user_shell(user, 'ln -s "$2" "$1"', link, world.etc)
    given = link / "sub" if below else link
    proc = as_root(world.home, "--config-dir", given, "add", "a", ROOT_KEY, "https://a.example")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", refusal(user, link))
    assert owner_and_mode(world.etc) == (0, 0o755)
    assert os.listdir(world.etc) == []


@pytest.mark.parametrize("planted", ["store", "directory"])
def test_users_own_link_is_followed_for_the_user(user, world, planted):
    # A dotfile manager's link: the user's link to the user's own file, or
    # to their own directory.
    kept = world.home / "dotfiles" / "systems.json"
    if planted == "store":
        link = world.config / "systems.json"
        user_shell(user, 'mkdir -p "$1" "${2%/*}" && ln -s "$2" "$1/systems.json"', world.config, kept)
    else:
        link = world.config
        user_shell(user, 'mkdir -p "${1%/*}" "$2" && ln -s "$2" "$1"', world.config, kept.parent)
    proc = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink()
    assert [s["alias"] for s in read_store(kept)] == ["a"]
    assert owner_and_mode(kept) == (user.uid, 0o600)
    assert owner_and_mode(kept.with_name("systems.json.lock")) == (user.uid, 0o600)
    listed = as_user(user, world, "list")
    assert listed.returncode == 0 and listed.stdout.split("\n")[1].startswith("a "), listed
    # Root, with the user's HOME, still does not follow it.
    proc = as_root(world.home, "add", "b", ROOT_KEY, "https://b.example")
    assert (proc.returncode, proc.stderr) == (1, refusal(user, link))
    assert [s["alias"] for s in read_store(kept)] == ["a"]


def test_root_save_in_users_directory_leaves_files_to_the_user(user, world):
    # sudo with the user's HOME, no link: the user's file and lock file stay
    # the user's (the directory is theirs), owner-only, and the user can go
    # on using them.
    first = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert first.returncode == 0, first.stderr
    proc = as_root(world.home, "add", "b", ROOT_KEY, "https://b.example")
    assert proc.returncode == 0, proc.stderr
    store = world.config / "systems.json"
    assert owner_and_mode(store) == (user.uid, 0o600)
    assert owner_and_mode(store.with_name("systems.json.lock")) == (user.uid, 0o600)
    again = as_user(user, world, "add", "c", USER_KEY, "https://c.example")
    assert again.returncode == 0, again.stderr
    assert [s["alias"] for s in read_store(store)] == ["a", "b", "c"]
    assert sorted(os.listdir(world.config)) == ["systems.json", "systems.json.lock"]


# What the user can plant in a directory of root's that the user's group may
# write (root's configuration directory, shared with the group by mistake),
# and what root's next `add` must then do: the shell script ($1 the
# directory, $2 a path in root's /etc, $3 a file of the user's) and the name
# root refuses (None: root's add goes ahead).
PLANTS = {
    # Another user's link as the lock file: refused, naming them.
    "lock-link": ('ln -sf "$2" "$1/systems.json.lock"', "systems.json.lock"),
    # Another user's lock file: locked, but its owner gains nothing.
    "own-lock-file": ('rm -f "$1/systems.json.lock" && umask 0 && : > "$1/systems.json.lock"', None),
    # The user's link as the store, to a file of the user's: refused.
    "store-link": ('ln -sf "$3" "$1/systems.json"', "systems.json"),
    # A FIFO as the store: an error at once, no hang.
    "store-fifo": ('rm -f "$1/systems.json" && mkfifo -m 666 "$1/systems.json"', "fifo"),
}


@pytest.mark.parametrize("plant", PLANTS)
def test_users_plants_in_shared_directory_reach_no_key_of_roots(user, world, plant):
    shared = world.root_home / ".config" / "quelmo"
    shared.mkdir(parents=True)
    os.chmod(world.root_home, 0o755)
    os.chown(shared, 0, user.gid)
    os.chmod(shared, 0o2770)
    before = as_root(world.root_home, "add", "old", ROOT_KEY, "https://old.example")
    assert before.returncode == 0, before.stderr
    grab = world.home / "grab.json"
    user_shell(user, 'echo "[]" > "$1"', grab)
    script, refused = PLANTS[plant]
    user_shell(user, script, shared, world.etc / "notes", grab)
    proc = as_root(world.root_home, "add", "new", ROOT_KEY, "https://new.example")
    if refused is None:
        assert proc.returncode == 0, proc.stderr
        assert [s["alias"] for s in read_store(shared / "systems.json")] == ["old", "new"]
        assert owner_and_mode(shared / "systems.json") == (0, 0o600)
        # The user's lock file keeps the user's mode: root does not change it.
        assert owner_and_mode(shared / "systems.json.lock") == (user.uid, 0o666)
    elif refused == "fifo":
        assert proc.returncode == 1
        assert "not a regular file" in proc.stderr and str(shared / "systems.json") in proc.stderr
    else:
        assert (proc.returncode, proc.stderr) == (1, refusal(user, shared / refused))
        assert sorted(os.listdir(shared)) == ["systems.json", "systems.json.lock"]
    assert os.listdir(world.etc) == []
    assert grab.read_bytes() == b"[]\n"
    assert readable_by_user(user, world, world.top, ROOT_KEY) == []


def test_users_keys_stay_owner_only(user, world):
    # The user's save in their default directory: nobody else gets to read
    # the key, whatever the user's umask left on the directories.
    proc = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert proc.returncode == 0, proc.stderr
    holding = [p for p in world.top.rglob("*")
               if p.is_file() and not p.is_symlink() and USER_KEY.encode() in p.read_bytes()]
    assert holding == [world.config / "systems.json"]
    assert owner_and_mode(holding[0]) == (user.uid, 0o600)


def swap_for_link(user, directory, target):
    """What the user can do to their own directory at any moment: move it
    aside and put their link to `target` in its place."""
    aside = directory.with_name(directory.name + ".aside")
    os.rename(directory, aside)
    os.symlink(target, directory)
    os.lchown(directory, user.uid, user.gid)
    return aside


@pytest.mark.parametrize("swapped", ["before-read", "after-read"])
def test_root_keeps_to_the_directory_it_checked_when_the_user_swaps_it(user, world, swapped):
    # Root works in the user's directory (sudo with the user's HOME); the
    # user swaps that directory for a link to one of root's in the middle
    # of root's operation.  Read through the link, root's own file would be
    # copied into the user's; written through it, root's file would be
    # replaced.  Neither may happen: the operation stays in the directory it
    # checked when it took the lock.
    from quelmo.auth.core.system_registry import SystemRegistry

    first = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert first.returncode == 0, first.stderr
    secret = world.etc / "systems.json"
    secret.write_text(json.dumps([{"alias": "r", "system_key": ROOT_KEY, "url": "u",
                                   "source": "local"}]))
    os.chmod(secret, 0o600)
    before = secret.read_bytes()
    moved = []

    class Registry(SystemRegistry):
        def _load(self):
            if swapped == "before-read":
                moved.append(swap_for_link(user, world.config, world.etc))
                return super()._load()
            loaded = super()._load()
            moved.append(swap_for_link(user, world.config, world.etc))
            return loaded

    registry = Registry(base_dir=world.config)
    if swapped == "before-read":
        with pytest.raises(PermissionError) as caught:
            registry.add_local("b", GIVEN_KEY, "https://b.example")
        assert caught.value.filename == str(world.config / "systems.json")
        assert "not the file locked" in caught.value.strerror
        expected = ["a"]
    else:
        registry.add_local("b", GIVEN_KEY, "https://b.example")
        expected = ["a", "b"]
    aside = moved[0]
    assert secret.read_bytes() == before
    assert sorted(os.listdir(world.etc)) == ["systems.json"]
    assert [s["alias"] for s in read_store(aside / "systems.json")] == expected
    assert owner_and_mode(aside / "systems.json") == (user.uid, 0o600)
    assert owner_and_mode(aside / "systems.json.lock") == (user.uid, 0o600)
    assert readable_by_user(user, world, world.top, ROOT_KEY) == []


class PathWithDict(type(pathlib.Path())):
    """A path class of the caller's own: its instances have a dictionary."""


class PathWithGetattr(PathWithDict):
    """The same with a __getattr__ for what it lacks: read_text is still
    pathlib's, found before __getattr__ is ever asked."""

    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize("held_as", ["subclass-with-dict", "subclass-with-getattr", "property"])
def test_root_compares_the_read_also_for_other_path_objects(user, world, held_as):
    # The same swap, with _path held as a Path subclass whose instances
    # have a dictionary, or returned anew at every lookup by a property:
    # the save writes the locked file for either, so the read must be held
    # to that file too, or root's file would be copied into the user's.
    from quelmo.auth.core.system_registry import SystemRegistry

    first = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert first.returncode == 0, first.stderr
    secret = world.etc / "systems.json"
    secret.write_text(json.dumps([{"alias": "r", "system_key": ROOT_KEY, "url": "u",
                                   "source": "local"}]))
    os.chmod(secret, 0o600)
    store = world.config / "systems.json"
    moved = []

    class Registry(SystemRegistry):
        def _load(self):
            moved.append(swap_for_link(user, world.config, world.etc))
            return super()._load()

    if held_as == "property":
        class Registry(Registry):  # noqa: F811 - the same, _path made anew each time
            _path = property(lambda self: pathlib.Path(str(store)), lambda self, value: None)

    registry = Registry(base_dir=world.config)
    if held_as == "subclass-with-dict":
        registry._path = PathWithDict(store)
    elif held_as == "subclass-with-getattr":
        registry._path = PathWithGetattr(store)
    with pytest.raises(PermissionError) as caught:
        registry.add_local("b", GIVEN_KEY, "https://b.example")
    assert caught.value.filename == str(store)
    assert "not the file locked" in caught.value.strerror
    assert sorted(os.listdir(world.etc)) == ["systems.json"]
    assert [s["alias"] for s in read_store(moved[0] / "systems.json")] == ["a"]
    assert readable_by_user(user, world, world.top, ROOT_KEY) == []


def test_root_refuses_what_read_text_read_while_the_directory_was_swapped_and_back(user, world):
    # The user swaps their directory for a link to one of root's for just
    # the instant read_text() opens the file by name, and back: every look
    # at the name before and after finds the locked file, but the text is
    # root's own, which root would save into the user's directory.  Here
    # a read_text() of the path's own class does the swap.
    from quelmo.auth.core.system_registry import SystemRegistry

    first = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert first.returncode == 0, first.stderr
    secret = world.etc / "systems.json"
    secret.write_text(json.dumps([{"alias": "r", "system_key": ROOT_KEY, "url": "u",
                                   "source": "local"}]))
    os.chmod(secret, 0o600)
    store = world.config / "systems.json"
    before = store.read_bytes()

    class Swapping(type(pathlib.Path())):
        def read_text(self):
            aside = swap_for_link(user, world.config, world.etc)
            try:
                return super().read_text()
            finally:
                os.remove(world.config)
                os.rename(aside, world.config)

    registry = SystemRegistry(base_dir=world.config)
    registry._path = Swapping(store)
    with pytest.raises(PermissionError) as caught:
        registry.add_local("b", GIVEN_KEY, "https://b.example")
    assert (caught.value.filename, caught.value.strerror) == (
        str(store), "what was read is not the file locked: its path was changed while it was read")
    assert store.read_bytes() == before
    assert sorted(os.listdir(world.config)) == ["systems.json", "systems.json.lock"]
    assert readable_by_user(user, world, world.top, ROOT_KEY) == []


@pytest.mark.posix_only("named pipes (os.mkfifo)")
@pytest.mark.parametrize("planted", ["fifo", "link-to-fifo"])
def test_root_never_opens_a_fifo_put_in_place_after_the_lock_was_taken(user, world, planted):
    # The user waits until root holds the lock (or holds the lock file, which
    # is theirs, until root waits on it), then puts a FIFO - or their link to
    # one, standing for a device - under the store's name: read by name,
    # root would wait there for ever, holding the lock.  A writer on the
    # FIFO lets such a read go on (to an empty text), and shows whether
    # anyone opened it: through the link, nobody may.
    from quelmo.auth.core.system_registry import SystemRegistry

    first = as_user(user, world, "add", "a", USER_KEY, "https://a.example")
    assert first.returncode == 0, first.stderr
    store = world.config / "systems.json"
    fifo = world.home / "fifo"
    os.mkfifo(fifo)
    os.chown(fifo, user.uid, user.gid)
    kept = world.home / "fifo.kept"  # a name of it that stays where it is
    os.link(fifo, kept)
    opened = threading.Event()

    def writer():
        os.close(os.open(kept, os.O_WRONLY))  # returns once a reader opens it
        opened.set()

    class Registry(SystemRegistry):
        def _load(self):
            if planted == "fifo":
                os.replace(fifo, store)
            else:
                store.unlink()
                os.symlink(fifo, store)
                os.lchown(store, user.uid, user.gid)
            return super()._load()

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        with pytest.raises(OSError) as caught:
            Registry(base_dir=world.config).add_local("b", GIVEN_KEY, "https://b.example")
        was_opened = opened.is_set()
    finally:
        os.close(os.open(kept, os.O_RDONLY | os.O_NONBLOCK))  # lets the writer go
        thread.join()
    assert caught.value.filename == str(store)
    if planted == "fifo":
        assert (type(caught.value), caught.value.errno) == (OSError, errno.EINVAL)
        assert caught.value.strerror.startswith("not a regular file")
    else:
        assert not was_opened
        assert type(caught.value) is PermissionError
        assert "not the file locked" in caught.value.strerror
    assert sorted(os.listdir(world.config)) == ["systems.json", "systems.json.lock"]


@pytest.mark.parametrize("locale_env", [{"PYTHONUTF8": "1"},
                                        {"PYTHONUTF8": "0", "LC_ALL": "C",
                                         "PYTHONCOERCECLOCALE": "0"}],
                         ids=["utf-8", "ascii-locale"])
@pytest.mark.parametrize("text", ['[{"alias": "a", "url": "é"}]\r\n', '[\r{"alias": "a"}\r]\n',
                                  '\ufeff[]', "[]\r\n\r\n"],
                         ids=["crlf", "cr", "bom", "blank-lines"])
def test_root_reads_what_the_file_holds_without_a_false_refusal(tmp_path, locale_env, text):
    # Root compares what read_text() gave with the file it locked; line ends
    # and encodings as read_text() treats them must compare equal.
    store = tmp_path / "systems.json"
    store.write_bytes(text.encode("utf-8"))
    outcome = child_result("""
        import sys
        from quelmo.auth.core.system_registry import SystemRegistry
        r = SystemRegistry(base_dir=sys.argv[1])
        try:
            r.add_local("b", "k", "https://b.example")
        except ValueError as e:
            print(repr(type(e).__name__))
        else:
            print([s["alias"] for s in r.list_all()])
        """, tmp_path, env=child_env(**locale_env), timeout=WAIT)
    # Valid UTF-8 is read as UTF-8 in any locale.
    if text.startswith("\ufeff"):
        expected = "JSONDecodeError"  # json.loads' own refusal of a BOM
    else:
        expected = ["a", "b"] if '"alias": "a"' in text else ["b"]
    assert outcome == expected
