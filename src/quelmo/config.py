"""Configuration locations of the quelmo tool."""

from __future__ import annotations

import os
from pathlib import Path


class _NoHome(os.PathLike[str]):
    """Stands for the default directory where no home directory can be
    found (no HOME and no passwd entry): importing this module still
    works, and so does everything given a directory of its own, while
    using the default directory fails with a RuntimeError that says why."""

    def __fspath__(self) -> str:
        raise RuntimeError("cannot determine the home directory (HOME is not set and the "
                           "user has no passwd entry), so there is no default configuration "
                           "directory ~/.config/quelmo")

    def __str__(self) -> str:
        return "~/.config/quelmo (no home directory found)"

    __repr__ = __str__


def _default() -> Path | _NoHome:
    try:
        return Path.home() / ".config" / "quelmo"
    except (RuntimeError, KeyError):
        return _NoHome()


#: The user's configuration directory, ``~/.config/quelmo``.
CONFIG_DIR: Path | _NoHome = _default()
