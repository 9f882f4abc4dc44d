"""A pure-Python SystemRegistry, written only to compare the extension with.

It is the class a user would write instead of building the C++ module: the
same public behaviour (merged view, local systems, ops synchronisation with
"the last record of an alias that is not from ops wins"), the same exact-type
argument tests and messages, the same durable atomic save (temporary file
created exclusively and owner-only beside the target, written through the
path object's ``write_text``, flushed, ``chmod``-ed, renamed over the target,
directory flushed; a symbolic link is followed and kept) and the same writers'
lock (``fcntl.flock`` on ``systems.json.lock`` beside the file, polled without
blocking for at most ``LOCK_TIMEOUT`` seconds).

Differences that a benchmark cannot see: argument-count errors are the
interpreter's own messages, and traceback entries point into this file.
POSIX only (the lock uses ``fcntl``).  Not part of the package.
"""

import fcntl
import itertools
import json
import os
import stat
import time
from pathlib import Path

from quelmo.auth.exceptions import SystemNotFoundError

LOCK_TIMEOUT = 5.0

_DEFAULT_TOKEN_ENDPOINT = "/api/auth/cli-token"
_SUBCLASS_NOTE = (
    "Subclasses of built-in types are not accepted here; pass an instance of the exact type."
)
_temp_counter = itertools.count(1)


def _arg_type_error(name, expected, value):
    """The TypeError of a failed exact-type argument test."""
    tp = type(value)
    note = ". " + _SUBCLASS_NOTE if issubclass(tp, expected) else ""
    return TypeError(
        "Argument '%s' has incorrect type (expected %s, got %s)%s"
        % (name, expected.__name__, tp.__name__, note)
    )


def _resolve_final_link(target):
    """`target` with symbolic links in its last component followed."""
    for _ in range(40):
        try:
            if not stat.S_ISLNK(os.lstat(target).st_mode):
                return target
            link = os.readlink(target)
        except OSError:
            return target
        target = link if os.path.isabs(link) else os.path.join(os.path.dirname(target), link)
    return target


def _lock(registry):
    """Takes the writers' lock of `registry`; the open lock fd, or None when
    there is nothing to lock (no file-system `_path`, an unusable directory,
    a file system without locks)."""
    try:
        target = os.fsencode(registry._path)
    except (AttributeError, TypeError, ValueError, OSError):
        return None
    timeout = float(LOCK_TIMEOUT)
    lock_path = _resolve_final_link(target) + b".lock"
    try:
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    except OSError:
        return None
    deadline = time.monotonic() + timeout
    pause = 0.001
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            pass
        except OSError:
            os.close(fd)
            return None
        left = deadline - time.monotonic()
        if left <= 0:
            os.close(fd)
            raise TimeoutError(
                "could not lock %r within %r seconds: another process holds it (lock file %r)"
                % (os.fsdecode(target), timeout, os.fsdecode(lock_path))
            )
        time.sleep(min(pause, left))
        pause = min(pause * 2, 0.05)


def _unlock(fd):
    if fd is not None:
        os.close(fd)


class SystemRegistry:
    """系统注册表，管理内置、本地和远端同步的系统实例。"""

    def __init__(self, base_dir=None, builtin_systems=None):
        if builtin_systems is not None and type(builtin_systems) is not list:
            raise _arg_type_error("builtin_systems", list, builtin_systems)
        from quelmo.config import CONFIG_DIR

        base = Path(base_dir or CONFIG_DIR)
        base.mkdir(parents=True, exist_ok=True)
        if base_dir is not None:
            base.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR)
        self._path = base / "systems.json"
        self._builtin = {s["alias"]: s for s in (builtin_systems or [])}

    def _load(self):
        """从 systems.json 加载用户自定义和远端同步的系统列表。"""
        if not self._path.exists():
            return []
        value = json.loads(self._path.read_text())
        if value is not None and type(value) is not list:
            raise TypeError("Expected list, got %.200s" % type(value).__name__)
        return value

    def _save(self, systems):
        """将系统列表持久化到 systems.json。"""
        if type(systems) is not list:
            raise _arg_type_error("systems", list, systems)
        text = json.dumps(systems, ensure_ascii=False, indent=2)
        path = self._path
        try:
            fspath = os.fspath(path)
        except TypeError:
            # Not a file-system path: written in place, as before.
            path.write_text(text)
            self._path.chmod(stat.S_IRUSR | stat.S_IWUSR)
            return
        target = _resolve_final_link(os.fsencode(fspath))
        directory, base = os.path.split(target)
        directory = directory or b"."
        while True:
            temp = os.path.join(
                directory,
                b".%s.%d.%x.%x.tmp"
                % (base, os.getpid(), time.monotonic_ns(), next(_temp_counter)),
            )
            try:
                fd = os.open(
                    temp,
                    os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW,
                    0o600,
                )
                break
            except FileExistsError:
                continue
        try:
            try:
                os.fchmod(fd, 0o600)
                temp_path = type(path)(os.fsdecode(temp))
                temp_path.write_text(text)
                os.fsync(fd)
            finally:
                os.close(fd)
            temp_path.chmod(stat.S_IRUSR | stat.S_IWUSR)
            os.rename(temp, target)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
        try:
            dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return
        try:
            os.fsync(dfd)
        except OSError:
            pass
        finally:
            os.close(dfd)

    def list_all(self):
        """返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。"""
        stored = {s["alias"]: s for s in self._load()}
        builtin = self._builtin
        if builtin is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        merged = builtin.copy() if type(builtin) is dict else dict(builtin)
        merged.update(stored)
        return list(merged.values())

    def get(self, alias):
        """按别名查找系统，找不到则抛出 SystemNotFoundError。"""
        if type(alias) is not str:
            raise _arg_type_error("alias", str, alias)
        for s in self.list_all():
            if s["alias"] == alias:
                if type(s) is not dict:
                    raise TypeError("Expected dict, got %.200s" % type(s).__name__)
                return s
        raise SystemNotFoundError("系统 '" + alias + "' 未注册")

    def add_local(self, alias, system_key, url, token_endpoint=_DEFAULT_TOKEN_ENDPOINT):
        """添加或更新用户自定义系统（source=local）。

        如果同别名已存在，执行替换（upsert 语义）。
        """
        if type(alias) is not str:
            raise _arg_type_error("alias", str, alias)
        if type(system_key) is not str:
            raise _arg_type_error("system_key", str, system_key)
        if type(url) is not str:
            raise _arg_type_error("url", str, url)
        if type(token_endpoint) is not str:
            raise _arg_type_error("token_endpoint", str, token_endpoint)
        fd = _lock(self)
        try:
            systems = [s for s in self._load() if s["alias"] != alias]
            systems.append(
                {
                    "alias": alias,
                    "system_key": system_key,
                    "url": url,
                    "token_endpoint": token_endpoint,
                    "source": "local",
                }
            )
            self._save(systems)
        finally:
            _unlock(fd)

    def remove(self, alias):
        """移除系统（仅限 local 类型，内置系统受保护不可删除）。"""
        if type(alias) is not str:
            raise _arg_type_error("alias", str, alias)
        if alias in self._builtin:
            raise SystemNotFoundError("内置系统 '" + alias + "' 不可删除")
        fd = _lock(self)
        try:
            self._save([s for s in self._load() if s["alias"] != alias])
        finally:
            _unlock(fd)

    def sync_from_ops(self, ops_systems):
        """从运营系统后端同步系统列表。

        合并策略：
        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）
        - ops_sync 来源的系统以远端最新数据全量替换
        """
        if type(ops_systems) is not list:
            raise _arg_type_error("ops_systems", list, ops_systems)
        fd = _lock(self)
        try:
            # Per alias: its first position, and its last record not from ops.
            first = {}
            last_kept = {}
            for s in self._load():
                a = s["alias"]
                first[a] = None
                if s.get("source") != "ops_sync":
                    last_kept[a] = s
            kept = {a: last_kept[a] for a in first if a in last_kept}
            for s in ops_systems:
                if s["alias"] in kept:
                    continue
                copy = s.copy() if type(s) is dict else dict(s)
                copy["source"] = "ops_sync"
                kept[s["alias"]] = copy
            self._save(list(kept.values()))
        finally:
            _unlock(fd)
