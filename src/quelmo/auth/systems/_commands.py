"""Each command as one call of the registry, and the printing of its
result."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from pathlib import Path

from quelmo.auth.systems._arguments import ENV_CONFIG_DIR, _config_dir
from quelmo.auth.systems._errors import _CommandError, _describe, _secrets
from quelmo.auth.systems._output import (
    POSITIONAL_KEY_WARNING, _dump, _json_escape, _printable, _stderr, _warn, format_record,
    format_table, masked_record)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def _check_dir(path: Path) -> None:
    """Refuse a configuration directory that is something else, before the
    registry tries to create it."""
    if path.is_dir():
        return
    if path.is_symlink() and not path.exists():
        raise _CommandError(f"{path}: a symbolic link to nothing, not a directory")
    if os.path.lexists(path):
        raise _CommandError(f"{path}: not a directory")


class _NotStored(Exception):
    """remove found no stored record of the alias: nothing to write."""


def _remove_stored(registry: Any, alias: str) -> None:
    """registry.remove(alias), but an alias that is not stored raises
    _NotStored instead of rewriting the file unchanged.

    The registry itself removes such an alias in silence.  It reaches its
    store through the instance's _load and _save, under the writers' lock,
    so the check sees the very list it filters: instance attributes that
    wrap the two count the records before and after.
    """
    load, save = registry._load, registry._save
    counts = []

    def counting_load() -> Any:
        loaded = load()
        counts.append(len(loaded) if isinstance(loaded, list) else -1)
        return loaded

    def checked_save(systems: Any) -> Any:
        if counts and counts[-1] == len(systems):
            raise _NotStored
        return save(systems)

    registry._load, registry._save = counting_load, checked_save
    try:
        registry.remove(alias)
    finally:
        del registry._load, registry._save


def _default_dir() -> Path:
    """The default configuration directory; a CommandError where there is
    none because no home directory can be found."""
    import quelmo.config

    try:
        return Path(quelmo.config.CONFIG_DIR)
    except RuntimeError:
        raise _CommandError(
            f"cannot determine the home directory (HOME is not set), so there is no default "
            f"configuration directory: give --config-dir or set {ENV_CONFIG_DIR}") from None


def _open_registry(config_dir: str | None, directory: Path, writes: bool) -> Any:
    """The registry of ``directory`` (``config_dir`` as given, None for the
    default).  One that only reads creates nothing and changes no mode."""
    import quelmo.config
    from quelmo.auth.core.system_registry import SystemRegistry

    missing = not writes and not directory.is_dir()
    # base_dir None leaves the default directory's mode alone.
    if config_dir is None and not missing:
        return SystemRegistry()
    if writes:
        return SystemRegistry(config_dir)
    # A registry given a base_dir creates it and sets its mode to 0700: a
    # write that list and get must not make in a directory the user only
    # wants read (a shared one, the home directory).  The registry reads
    # CONFIG_DIR afresh at each construction, and one built with base_dir
    # None only makes sure the directory exists.  A missing directory holds
    # nothing: an empty one of our own stands in, so that the registry
    # gives its own answers.
    stand_in = ""
    if missing:
        import tempfile

        stand_in = tempfile.mkdtemp(prefix="quelmo-empty-")
    had = "CONFIG_DIR" in vars(quelmo.config)
    default = vars(quelmo.config).get("CONFIG_DIR")
    quelmo.config.CONFIG_DIR = Path(stand_in or directory)
    try:
        registry = SystemRegistry()
    finally:
        if had:
            quelmo.config.CONFIG_DIR = default  # type: ignore[assignment]
        else:
            del quelmo.config.CONFIG_DIR
        if stand_in:
            os.rmdir(stand_in)
    if missing:
        # The registry reads its file when asked, from _path: it finds none
        # in the missing directory, and messages name that one.
        registry._path = directory / "systems.json"
    return registry


def _aliases(args: argparse.Namespace) -> list[str]:
    """The aliases that ``list`` would show, for shell completion."""
    config_dir = _config_dir(args)
    directory = _default_dir() if config_dir is None else Path(config_dir)
    records = _open_registry(config_dir, directory, writes=False).list_all()
    return [r["alias"] for r in records
            if isinstance(r, dict) and isinstance(r.get("alias"), str)]


def _directory_mode(directory: Path) -> int | None:
    """The permission bits of an existing directory; None for none, and on
    Windows, where the registry sets no mode."""
    if sys.platform == "win32":
        return None
    try:
        return stat.S_IMODE(os.stat(directory).st_mode)
    except OSError:
        return None


def _url_warning(url: str) -> None:
    """Warn of a URL without a scheme or a host: stored as it is, since
    the registry takes any string, but most likely a typo."""
    from urllib.parse import urlsplit

    try:
        parts = urlsplit(url)
    except ValueError:
        parts = None
    if parts is None or not parts.scheme or not parts.netloc:
        _warn(f"URL {url!r} has no scheme or no host (such as https://host); stored as it is")


def _sync_counts(registry: Any, systems: list[dict[str, Any]]) -> str:
    """registry.sync_from_ops(systems); returns the summary of what it did,
    counted against the very list that the sync replaced (loaded under the
    writers' lock)."""
    load = registry._load
    seen: list[Any] = []

    def recording_load() -> Any:
        loaded = load()
        seen.append(loaded)
        return loaded

    registry._load = recording_load
    try:
        registry.sync_from_ops(systems)
    finally:
        del registry._load
    stored = seen[-1] if seen and isinstance(seen[-1], list) else []
    local: set[str] = set()
    synced: set[str] = set()
    for record in stored:
        if isinstance(record, dict) and isinstance(record.get("alias"), str):
            (local if record.get("source") == "local" else synced).add(record["alias"])
    added = updated = kept = 0
    for system in systems:
        alias = system["alias"]
        if alias in local:
            kept += 1
        elif alias in synced:
            updated += 1
        else:
            added += 1
    return (f"synchronised {len(systems)}: {added} added, {updated} updated, "
            f"{kept} kept local")


def _run(args: argparse.Namespace, secrets: set[str]) -> str | None:
    """Perform the command; returns the text to print, if any.  Secret
    values met on the way go into ``secrets``."""
    if args.command == "add" and args.system_key is not None:
        secrets.add(args.system_key)
    config_dir = _config_dir(args)
    systems: list[dict[str, Any]] = []
    if args.command == "sync":
        from quelmo.auth.systems._sync_file import _read_sync_file

        systems = _read_sync_file(args.file)
        secrets.update(_secrets(systems))
    directory = _default_dir() if config_dir is None else Path(config_dir)
    _check_dir(directory)
    key = ""
    if args.command == "add":
        from quelmo.auth.systems._system_key import _read_key

        key = _read_key(args)
        secrets.add(key)
    reads = args.command in ("list", "get")
    # Nor does a remove in a missing directory create it (0700 for one
    # given here) and a lock file in it: nothing is stored there, so the
    # remove fails (or its alias is a built-in one) without writing.
    looks = reads or args.command == "remove"
    missing = ""
    if looks and not directory.is_dir():
        missing = " (the directory does not exist)"
    writes = not reads and not missing
    mode = _directory_mode(directory) if writes and config_dir is not None else None
    registry = _open_registry(config_dir, directory, writes)
    if mode is not None:
        now = _directory_mode(directory)
        if now is not None and now != mode:
            _stderr(f"note: changed the mode of {_printable(str(directory))} from "
                    f"{mode:04o} to {now:04o} (owner only): it holds system keys")
    store = registry._path
    context = f"cannot read {store}" if reads else f"cannot update {store}"
    quiet = getattr(args, "quiet", False)
    try:
        if args.command == "list":
            records = registry.list_all()
            secrets.update(_secrets(records))
            if not records:
                absent = missing or (
                    "" if os.path.lexists(store) else " (the file does not exist yet)")
                _stderr(f"note: no systems are stored in {_printable(str(store))}{absent}")
            if not args.show_secrets:
                records = [masked_record(r) for r in records]
            # Masked above already (or on request not at all).
            if args.json:
                return _dump(records)
            return format_table(records, show_secrets=True)
        if args.command == "get":
            record = registry.get(args.alias)
            if args.json:
                return _dump(record if args.show_secrets else masked_record(record))
            return format_record(record, args.show_secrets)
        if args.command == "add":
            if args.token_endpoint is None:
                registry.add_local(args.alias, key, args.url)
            else:
                registry.add_local(args.alias, key, args.url, args.token_endpoint)
            if not quiet:
                _stderr(f"added {_printable(args.alias)} (local)")
            # Warnings once stored: a failed add gets its one error line.
            _url_warning(args.url)
            if args.system_key is not None:
                _stderr(POSITIONAL_KEY_WARNING)
        elif args.command == "remove":
            try:
                _remove_stored(registry, args.alias)
            except _NotStored:
                raise _CommandError(
                    f"system '{args.alias}' is not stored in {store}; nothing removed"
                ) from None
            if not quiet:
                _stderr(f"removed {_printable(args.alias)}")
        else:
            context = f"cannot sync {args.file} into {store}"
            summary = _sync_counts(registry, systems)
            if not quiet:
                _stderr(summary)
        return None
    except PermissionError as exc:
        lock = str(store) + ".lock"
        denied = exc.errno is not None and exc.strerror == os.strerror(exc.errno)
        if sys.platform == "win32":
            denied = denied or getattr(exc, "winerror", None) == 5  # ERROR_ACCESS_DENIED
        if exc.filename == lock and denied:
            # The system's plain refusal (not one of the registry's own,
            # such as a link it will not follow): the fix is the
            # directory's permissions, not the lock file named, which the
            # registry makes there for every write.
            raise _CommandError(
                f"{context}: permission denied: {directory} must let you create and "
                f"replace files in it (check its owner and mode)") from None
        raise
    except (OSError, ValueError, TypeError, KeyError, RecursionError, MemoryError) as exc:
        # A lock timeout and most OSErrors name their file already; the
        # other errors say what is wrong but not where.
        if isinstance(exc, TimeoutError) or (isinstance(exc, OSError) and exc.filename):
            raise
        message = f"{context}: {_describe(exc)}"
        if _from_store(exc):
            message += _DAMAGED_HINT
        raise _CommandError(message) from exc


#: After an error of the stored file's content.
_DAMAGED_HINT = " (fix the file, or move it aside to start with none stored)"


def _from_store(exc: BaseException) -> bool:
    """Whether ``exc`` says that the stored file is not what the registry
    writes (not JSON, not a list of records): something to fix by hand."""
    if isinstance(exc, (UnicodeEncodeError, MemoryError, OSError)):
        return False
    return True


def _emit(text: str, is_json: bool = False) -> None:
    """Print ``text``; a reader that went away (``| head``) is an error of
    its own, reported once instead of by the interpreter at exit."""
    if sys.stdout is None:
        # Closed (>&-): print would drop the text without a word.
        raise _CommandError("standard output is closed: nothing can be printed")
    try:
        try:
            print(text)
        except UnicodeEncodeError:
            # Standard output's encoding (PYTHONIOENCODING, the locale)
            # cannot show every character: the text goes out with those
            # escaped, and a note says why.  Nothing has been written yet,
            # since print encodes the text whole.
            encoding = sys.stdout.encoding or "ascii"
            print(_encodable(text, encoding, is_json))
            _stderr(f"note: standard output's encoding ({encoding}) cannot show "
                    "some characters: they are shown escaped (set PYTHONIOENCODING=utf-8 "
                    "to see them)")
        sys.stdout.flush()
    except BrokenPipeError:
        # Nothing more can reach the reader; keep the interpreter's final
        # flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise _CommandError("standard output closed before all output was written") from None


def _encodable(text: str, encoding: str, is_json: bool) -> str:
    """``text`` with every character that ``encoding`` cannot hold escaped:
    as a JSON escape in JSON text (where only strings hold such
    characters, so that it parses to the same values), else as Python
    writes it (\\u8fd0)."""
    out = []
    for char in text:
        try:
            char.encode(encoding)
        except UnicodeEncodeError:
            char = _json_escape(char) if is_json else ascii(char)[1:-1]
        out.append(char)
    return "".join(out)
