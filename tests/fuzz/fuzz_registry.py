#!/usr/bin/env python3
"""Fuzzing target: everything that reaches the registry from outside.

One input drives one of three targets, chosen by its first byte (mod 3):

  0  the file: the remaining bytes become systems.json, then every operation
     runs against them (list_all, get, add_local, remove, sync_from_ops);
  1  the sync list: the remaining bytes are decoded into a stored list and an
     incoming value of any shape (nested lists, dicts, str, int, float, bool,
     None, str and dict subclasses whose answers change, other mappings),
     then sync_from_ops runs;
  2  aliases and keys: the remaining bytes are decoded into strings of any
     code points (lone surrogates, NUL, huge), handed to add_local, get and
     remove.

Every call must end in a result or an ordinary Python exception.  What is
checked besides (a failed check raises AssertionError, which the fuzzer
reports as a crash):
  - SystemError never comes out (a C-level call returned NULL without an
    exception, or a result with one set);
  - an operation that raised left systems.json byte for byte as it was, and
    no temporary file behind;
  - a write that succeeded left a file that json.loads reads back as a list,
    with mode 0o600;
  - add_local's record reads back as given; after a successful remove the
    alias is gone;
  - sync_from_ops never drops a stored record that stays (a record not tagged
    "ops_sync", the last such of its alias), whatever the incoming aliases
    answer, and changes neither the caller's list nor its elements.

Run under libFuzzer through atheris (tools/fuzz.sh), with the module built by
clang with AddressSanitizer, UBSan and coverage instrumentation; one_input()
is plain Python and also replays the corpus under pytest
(tests/test_fuzz_corpus.py) with any build of the module.
"""

import collections.abc
import json
import os
import shutil
import stat
import struct
import sys
import tempfile

from quelmo.auth.core import system_registry as sr
from quelmo.auth.exceptions import SystemNotFoundError

FILE_NAME = "systems.json"
LOCK_NAME = "systems.json.lock"
BUILTIN = [{"alias": "builtin", "url": "https://builtin"}]
MAX_DEPTH = 4
MAX_ITEMS = 6
HUGE = 1 << 16  # code points in a "huge" string
# The mode a save leaves: on Windows os.stat shows only the read-only
# attribute (the owner-only DACL is what keeps other users out).
SAVED_MODE = 0o666 if os.name == "nt" else 0o600


# -- decoding bytes into values ------------------------------------------------------

class Source:
    """Hands out the input's bytes; zeros once they run out, so that any
    input decodes to something."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        # Bounds on the work one input can ask for, so that no input is
        # slow enough to count as a hang: huge strings, and values built.
        self.huge_left = 2
        self.values_left = 300

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk + bytes(n - len(chunk))

    def left(self):
        return len(self.data) - self.pos

    def text(self):
        """A string of up to 31 code points, or (rarely) a huge one."""
        head = self.byte()
        n = head & 0x1F
        chars = []
        for _ in range(n):
            b = self.byte()
            kind = b >> 6
            if kind <= 1:
                chars.append(chr(b & 0x7F))  # ASCII, NUL and controls included
            elif kind == 2:
                chars.append(chr(int.from_bytes(self.take(2), "little")))  # BMP, surrogates too
            else:
                chars.append(chr(0x10000 + int.from_bytes(self.take(2), "little") * 16 + (b & 0xF)))
        s = "".join(chars)
        if head & 0xE0 == 0xE0 and self.huge_left:  # one in eight
            self.huge_left -= 1
            s = (s or "\0") * (HUGE // max(len(s), 1))
        return s

    def number(self):
        kind = self.byte() % 4
        raw = self.take(8)
        if kind == 0:
            return int.from_bytes(raw, "little", signed=True)
        if kind == 1:
            return struct.unpack("<d", raw)[0]  # nan and the infinities too
        if kind == 2:
            return int.from_bytes(raw, "little") ** 40  # beyond 64 bits
        return raw[0] - 128


class FlipStr(str):
    """A str whose == answers the opposite of the truth every other time."""

    def __new__(cls, value):
        s = super().__new__(cls, value)
        s.calls = 0
        return s

    def __eq__(self, other):
        self.calls += 1
        same = str.__eq__(self, other)
        return (not same) if self.calls % 2 and same is not NotImplemented else same

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = str.__hash__


class BadHashStr(str):
    """A str that cannot be a dict key."""

    def __hash__(self):
        raise ValueError("no hash")


class ShiftingRecord(dict):
    """A record whose "alias" answers something else every other time."""

    def __init__(self, other, fields):
        super().__init__(fields)
        self.other = other
        self.calls = 0

    def __getitem__(self, key):
        self.calls += 1
        if key == "alias" and self.calls % 2:
            return self.other
        return super().__getitem__(key)


class Mapping(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Raising:
    """Answers ["alias"] and get() by raising."""

    def __getitem__(self, key):
        raise LookupError("no " + repr(key))

    def get(self, key, default=None):
        raise LookupError("no get")


def alias_value(src, hostile):
    """An alias: mostly text, sometimes a number, None, or a hostile str."""
    kind = src.byte() % (10 if hostile else 7)
    if kind <= 3:
        return src.text()
    if kind == 4:
        return src.number()
    if kind == 5:
        return None
    if kind == 6:
        return ["alias"]  # unhashable
    if kind == 7:
        return FlipStr(src.text())
    if kind == 8:
        return BadHashStr(src.text())
    return src.text()


def record(src, hostile, depth):
    fields = {}
    if src.byte() % 8:  # mostly with an alias
        fields["alias"] = alias_value(src, hostile)
    tag = src.byte() % 6
    if tag == 1:
        fields["source"] = "local"
    elif tag == 2:
        fields["source"] = "ops_sync"
    elif tag == 3:
        fields["source"] = value(src, hostile, depth + 1)
    for _ in range(src.byte() % 4):
        fields[src.text()] = value(src, hostile, depth + 1)
    return fields


def value(src, hostile=True, depth=0):
    """Any JSON-like value; with `hostile`, objects with changing answers too."""
    kind = src.byte() % (14 if hostile else 10)
    src.values_left -= 1
    if (depth >= MAX_DEPTH or src.values_left <= 0) and kind in (5, 6, 7, 8, 9, 10, 11):
        kind = 0
    if kind == 0:
        return None
    if kind == 1:
        return bool(src.byte() & 1)
    if kind == 2:
        return src.number()
    if kind in (3, 4):
        return src.text()
    if kind == 5:
        return [value(src, hostile, depth + 1) for _ in range(src.byte() % MAX_ITEMS)]
    if kind == 6:
        return {src.text(): value(src, hostile, depth + 1) for _ in range(src.byte() % MAX_ITEMS)}
    if kind in (7, 8):
        return record(src, hostile, depth)
    if kind == 9:
        return [record(src, hostile, depth + 1) for _ in range(src.byte() % MAX_ITEMS)]
    if kind == 10:
        return ShiftingRecord(alias_value(src, hostile), record(src, hostile, depth))
    if kind == 11:
        return Mapping(record(src, hostile, depth))
    if kind == 12:
        return Raising()
    return FlipStr(src.text())


# -- the registry under test ----------------------------------------------------------

def _scratch_root():
    # tmpfs where there is one: the store syncs every file it writes.
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


class Scene:
    """The registry under test, in a directory of its own."""

    def __init__(self, root):
        self.root = root
        self.base = os.path.join(root, "base")
        os.makedirs(self.base, exist_ok=True)
        self.path = os.path.join(self.base, FILE_NAME)
        self.registry = sr.SystemRegistry(self.base, [dict(r) for r in BUILTIN])


_scene = None


def start(root=None):
    """Sets up the registry under `root`; without one, in a new temporary
    directory inside $FUZZ_SCRATCH (tools/fuzz.sh makes that and removes it:
    the fuzzer ends the process without running Python's exit handlers; one
    directory per process, for -jobs and -fork) or in the system's."""
    global _scene
    root = root or tempfile.mkdtemp(
        prefix="quelmo-fuzz-", dir=os.environ.get("FUZZ_SCRATCH") or _scratch_root())
    _scene = Scene(root)
    return _scene


def cleanup():
    if _scene is not None:
        shutil.rmtree(_scene.root, ignore_errors=True)


def file_bytes():
    try:
        with open(_scene.path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def set_file(content):
    if content is None:
        try:
            os.unlink(_scene.path)
        except FileNotFoundError:
            pass
        return
    with open(_scene.path, "wb") as f:
        f.write(content)
    os.chmod(_scene.path, 0o600)


def leftovers():
    return set(os.listdir(_scene.base)) - {FILE_NAME, LOCK_NAME}


def call(fn, *args):
    """(True, result) or (False, exception); SystemError is a finding."""
    try:
        return True, fn(*args)
    except SystemError:
        raise
    except Exception as e:  # noqa: BLE001 - any ordinary exception is an answer
        return False, e


def checked(fn, *args, writes):
    """Runs one operation and checks what it left on disk."""
    before = file_bytes()
    ok, result = call(fn, *args)
    assert not leftovers(), f"{fn.__name__} left {leftovers()}"
    after = file_bytes()
    if not ok or not writes:
        assert after == before, f"{fn.__name__} changed the file though it {'raised' if not ok else 'only reads'}"
    else:
        assert after is not None
        assert stat.S_IMODE(os.stat(_scene.path).st_mode) == SAVED_MODE
        assert type(json.loads(after.decode())) is list
    return ok, result


def first_alias(content):
    """The alias of the first stored record, when the content has one."""
    try:
        stored = json.loads(content)
    except (ValueError, RecursionError):
        return None
    if type(stored) is list:
        for r in stored:
            if type(r) is dict and type(r.get("alias")) is str:
                return r["alias"]
    return None


def target_file(src):
    registry = _scene.registry
    content = src.data[src.pos:]
    alias = first_alias(content) or "dev"
    operations = [
        ("list_all", (), False),
        ("get", (alias,), False),
        ("add_local", (alias, "key", "https://x"), True),
        ("remove", (alias,), True),
        ("sync_from_ops", ([{"alias": alias}, {"alias": "new"}],), True),
    ]
    for name, args, writes in operations:
        set_file(content)
        ok, result = checked(getattr(registry, name), *args, writes=writes)
        if ok and name == "list_all":
            assert type(result) is list
        if ok and name == "get":
            assert type(result) is dict


def target_keys(src):
    registry = _scene.registry
    alias, key, url, endpoint = src.text(), src.text(), src.text(), src.text()
    other = src.text()
    set_file(b"[]" if src.byte() & 1 else None)
    ok, _ = checked(registry.add_local, alias, key, url, endpoint, writes=True)
    if ok:
        expected = {"alias": alias, "system_key": key, "url": url,
                    "token_endpoint": endpoint, "source": "local"}
        stored = json.loads(file_bytes().decode())
        assert stored[-1] == expected
        ok, found = call(registry.get, alias)
        assert ok and found == expected
    checked(registry.get, other, writes=False)
    for gone in (other, alias):
        ok, _ = checked(registry.remove, gone, writes=True)
        if ok:
            found_ok, error = call(registry.get, gone)
            assert not found_ok and isinstance(error, SystemNotFoundError)


def _canonical(record):
    return json.dumps(record, ensure_ascii=False)


def staying_records(stored):
    """The stored records that a sync must write back: per alias, the last
    record not tagged "ops_sync".  Only for stored lists of exact dicts whose
    aliases are text (the others make the sync fail)."""
    if type(stored) is not list or not all(
            type(r) is dict and type(r.get("alias")) is str for r in stored):
        return None
    by_alias = {}
    for r in stored:
        if r.get("source") != "ops_sync":
            by_alias[r["alias"]] = r
    return [_canonical(r) for r in by_alias.values()]


def target_sync(src):
    stored = value(src, hostile=False)
    if src.byte() & 1:
        stored = [stored] if type(stored) is not list else stored
    try:
        content = json.dumps(stored, ensure_ascii=False, indent=2).encode("utf-8", "surrogatepass")
    except (ValueError, RecursionError):
        content = b"[]"
    incoming = value(src)
    if src.byte() & 1 and type(incoming) is not list:
        incoming = [incoming]
    elements = list(incoming) if type(incoming) is list else None
    plain = [dict(e) if type(e) is dict else None for e in elements or ()]
    set_file(content)
    ok, _ = checked(_scene.registry.sync_from_ops, incoming, writes=True)
    if elements is not None:
        assert len(incoming) == len(elements) and all(a is b for a, b in zip(incoming, elements))
        for element, copy in zip(elements, plain):
            assert copy is None or (element.keys() == copy.keys() and
                                    all(element[k] is copy[k] for k in copy))
    if ok:
        staying = staying_records(json.loads(content.decode("utf-8", "surrogatepass")))
        if staying is not None:
            saved = [_canonical(r) for r in json.loads(file_bytes().decode())]
            missing = [r for r in staying if r not in saved]
            assert not missing, f"sync dropped stored records: {missing}"


TARGETS = (target_file, target_sync, target_keys)


def one_input(data):
    if _scene is None:
        start()
    src = Source(bytes(data))
    TARGETS[src.byte() % len(TARGETS)](src)


def main():
    import atheris

    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
