"""Configuration locations of the quelmo tool."""

from pathlib import Path

#: The user's configuration directory, ``~/.config/quelmo``.
CONFIG_DIR: Path = Path.home() / ".config" / "quelmo"
