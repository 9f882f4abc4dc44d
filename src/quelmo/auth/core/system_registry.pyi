# Type information for the C++ extension quelmo.auth.core.system_registry.
#
# A system record is a JSON object: "alias", "system_key", "url",
# "token_endpoint" and "source" for the records add_local writes, whatever
# keys the operations back end sent for synchronised ones.  The methods
# accept and return exact lists and dicts (subclasses are rejected at run
# time), hence list[...] and dict[...] rather than the abstract types.  The
# one exception is what sync_from_ops accepts inside its (exact) list: any
# mapping with an "alias", stored as the exact dict that dict() makes of it.

import os
from pathlib import Path
from collections.abc import Mapping
from typing import Any, TypeAlias, TypeVar

from quelmo.auth.exceptions import SystemNotFoundError as SystemNotFoundError

_Record: TypeAlias = dict[str, Any]
# An incoming record of sync_from_ops: a dict, a dict subclass or another
# mapping.  A type variable, so that a list[dict[str, Any]] is accepted as
# well as a list of some other mapping type (list is invariant).
_IncomingRecord = TypeVar("_IncomingRecord", bound=Mapping[str, Any])

# Seconds that add_local, remove and sync_from_ops wait for the writers' lock
# on systems.json.lock before they raise TimeoutError; read at each call.
LOCK_TIMEOUT: float
__test__: dict[str, Any]

class SystemRegistry:
    # systems.json inside the configuration directory.
    _path: Path
    # Built-in systems by alias: the caller's own record objects.
    _builtin: dict[Any, _Record]
    def __init__(
        self,
        base_dir: str | os.PathLike[str] | None = None,
        builtin_systems: list[_Record] | None = None,
    ) -> None: ...
    # None when systems.json holds the JSON value null.
    def _load(self) -> list[_Record] | None: ...
    def _save(self, systems: list[_Record]) -> None: ...
    def list_all(self) -> list[_Record]: ...
    def get(self, alias: str) -> _Record: ...
    def add_local(
        self,
        alias: str,
        system_key: str,
        url: str,
        token_endpoint: str = "/api/auth/cli-token",
    ) -> None: ...
    def remove(self, alias: str) -> None: ...
    def sync_from_ops(self, ops_systems: list[_IncomingRecord]) -> None: ...
