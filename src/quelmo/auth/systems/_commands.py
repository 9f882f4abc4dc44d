"""Each command as one call of the registry, and the printing of its
result."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path
from typing import Any

from quelmo.auth.systems._arguments import _config_dir
from quelmo.auth.systems._errors import _CommandError, _describe, _secrets
from quelmo.auth.systems._output import (
    _dump, _printable, _stderr, format_record, format_table, masked_record)
from quelmo.auth.systems._sync_file import _read_sync_file
from quelmo.auth.systems._system_key import POSITIONAL_KEY_WARNING, _read_key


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


def _run(args: argparse.Namespace, secrets: set[str]) -> str | None:
    """Perform the command; returns the text to print, if any.  Secret
    values met on the way go into ``secrets``."""
    import quelmo.config
    from quelmo.auth.core.system_registry import SystemRegistry

    if args.command == "add" and args.system_key is not None:
        secrets.add(args.system_key)
    config_dir = _config_dir(args)
    systems: list[dict[str, Any]] = []
    if args.command == "sync":
        systems = _read_sync_file(args.file)
        secrets.update(_secrets(systems))
    directory = Path(quelmo.config.CONFIG_DIR if config_dir is None else config_dir)
    _check_dir(directory)
    key = ""
    if args.command == "add":
        key = _read_key(args)
        secrets.add(key)
    reads = args.command in ("list", "get")
    # Nor does a remove in a missing directory create it (0700 for one
    # given here) and a lock file in it: nothing is stored there, so the
    # remove fails (or its alias is a built-in one) without writing.
    looks = reads or args.command == "remove"
    missing = ""
    if looks and not directory.is_dir():
        # Nothing is stored there, and reading must not create it (the
        # registry creates its directory, the default one too).  An empty
        # directory of our own stands in, so that the registry gives its
        # own answers.
        missing = " (the directory does not exist)"
    # base_dir None leaves the default directory's mode alone.
    if config_dir is None and not missing:
        registry = SystemRegistry()
    elif not reads and not missing:
        registry = SystemRegistry(config_dir)
    else:
        # A registry given a base_dir creates it and sets its mode to 0700:
        # a write that list and get must not make in a directory the user
        # only wants read (a shared one, the home directory).  The
        # registry reads CONFIG_DIR afresh at each construction, and one
        # built with base_dir None only makes sure the directory exists.
        stand_in = tempfile.mkdtemp(prefix="quelmo-empty-") if missing else ""
        default = quelmo.config.CONFIG_DIR
        quelmo.config.CONFIG_DIR = Path(stand_in or directory)
        try:
            registry = SystemRegistry()
        finally:
            quelmo.config.CONFIG_DIR = default
            if stand_in:
                os.rmdir(stand_in)
        if missing:
            # The registry reads its file when asked, from _path: it finds
            # none in the missing directory, and messages name that one.
            registry._path = directory / "systems.json"
    store = registry._path
    context = f"cannot read {store}" if reads else f"cannot update {store}"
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
            return _dump(records) if args.json else format_table(records, show_secrets=True)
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
            if args.system_key is not None:
                _stderr(POSITIONAL_KEY_WARNING)
        elif args.command == "remove":
            try:
                _remove_stored(registry, args.alias)
            except _NotStored:
                raise _CommandError(
                    f"system '{args.alias}' is not stored in {store}; nothing removed"
                ) from None
        else:
            context = f"cannot sync {args.file} into {store}"
            registry.sync_from_ops(systems)
        return None
    except (OSError, ValueError, TypeError, KeyError, RecursionError, MemoryError) as exc:
        # A lock timeout and most OSErrors name their file already; the
        # other errors say what is wrong but not where.
        if isinstance(exc, TimeoutError) or (isinstance(exc, OSError) and exc.filename):
            raise
        raise _CommandError(f"{context}: {_describe(exc)}") from exc


def _emit(text: str) -> None:
    """Print ``text``; a reader that went away (``| head``) is an error of
    its own, reported once instead of by the interpreter at exit."""
    try:
        print(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # Nothing more can reach the reader; keep the interpreter's final
        # flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise _CommandError("standard output closed before all output was written") from None
