#!/usr/bin/env bash
# Checks the type information of the package.
#
#   tools/typecheck.sh VENV_PYTHON
#
# VENV_PYTHON is the interpreter of a virtual environment in which the package
# is installed (pip install .).  The script installs mypy into that
# environment, then
#   1. runs stubtest: system_registry.pyi against the installed, built module;
#   2. runs mypy --strict on the stub and the package's Python files in src/;
#   3. type-checks a small client of the installed package, which passes only
#      when pip installed the stub and the py.typed marker.
# Exits non-zero when any step fails.  MYPY_REQUIREMENT overrides the mypy
# version to install.
set -euo pipefail
if [[ $# -ne 1 ]]; then
    echo "usage: tools/typecheck.sh VENV_PYTHON" >&2
    exit 2
fi
py=$1
cd "$(dirname "$0")/.."
ROOT=$PWD
MODULE=quelmo.auth.core.system_registry

"$py" -m pip install -q --disable-pip-version-check "${MYPY_REQUIREMENT:-mypy==2.4.1}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Everything runs outside the source tree, so that the installed package,
# not src/, is what stubtest imports and what the client sees.
cd "$work"

status=0
step() { printf '\n--- %s\n' "$1"; }

step "stubtest $MODULE ($("$py" -c 'import sys; print(sys.version.split()[0])'))"
"$py" -c "import $MODULE as m; print(m.__file__)"
# No allowlist: every name of the module matches its stub.
"$py" -m mypy.stubtest "$MODULE" || status=1

step "mypy --strict on src/quelmo"
MYPYPATH=$ROOT/src "$py" -m mypy --strict --cache-dir "$work/cache-src" -p quelmo || status=1

step "mypy --strict on a client of the installed package"
cat >client.py <<'EOF'
from pathlib import Path
from typing import Any

from quelmo.auth.core import system_registry
from quelmo.auth.core.system_registry import SystemNotFoundError, SystemRegistry

system_registry.LOCK_TIMEOUT = 1.0
registry = SystemRegistry(Path("/nonexistent"), [{"alias": "ops", "url": "https://ops"}])
registry.add_local("dev", "key", "https://dev", token_endpoint="/token")
registry.sync_from_ops([{"alias": "prod"}])
records: list[dict[str, Any]] = registry.list_all()
try:
    record: dict[str, Any] = registry.get("dev")
except SystemNotFoundError:
    pass
registry.remove("dev")
EOF
"$py" -m mypy --strict --cache-dir "$work/cache-client" client.py || status=1

step "mypy rejects wrong calls through the stub"
cat >misuse.py <<'EOF'
from quelmo.auth.core.system_registry import SystemRegistry

SystemRegistry().get(1)
SystemRegistry().add_local("dev", "key")
EOF
if out=$("$py" -m mypy --strict --cache-dir "$work/cache-client" misuse.py); then
    echo "$out"; echo "misuse.py type-checked; the stub is not in force" >&2; status=1
elif [[ $(grep -c 'error:.*\[\(arg-type\|call-arg\)\]' <<<"$out") -ne 2 ]]; then
    echo "$out"; echo "expected one arg-type and one call-arg error" >&2; status=1
else
    echo "rejected as expected"
fi

if ((status)); then
    printf '\ntype checks FAILED\n' >&2
fi
exit $status
