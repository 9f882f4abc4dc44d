"""README.md against what it describes: its command-line examples run as they
stand, with the installed command; its table of the module's docstrings
matches the module; and it has no link that breaks on the package index,
which shows README.md without the files beside it."""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from support import child_env
from quelmo.auth.core import system_registry

HERE = Path(__file__).resolve().parents[1]
WAIT = 300  # upper bound for one block of commands, seconds


def _source_tree():
    """The tree whose README.md and examples/ the tests read: this checkout,
    or the unpacked sdist that QUELMO_SOURCE_TREE names (the installed-wheel
    runs copy only the tests)."""
    for tree in (HERE, Path(os.environ.get("QUELMO_SOURCE_TREE") or HERE)):
        if (tree / "README.md").is_file() and (tree / "examples").is_dir():
            return tree
    pytest.skip("README.md not found: run from a source tree or set QUELMO_SOURCE_TREE")


@pytest.fixture(scope="module")
def readme():
    tree = _source_tree()
    return tree, (tree / "README.md").read_text(encoding="utf-8")


def _command_blocks(text):
    """The README's ```sh blocks that run the command line."""
    blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)
    return [b for b in blocks if "quelmo-systems" in b or "-m quelmo.auth.systems" in b]


def _installed(name):
    where = Path(sys.executable).parent
    found = [p for p in (where / name, where / (name + ".exe")) if p.exists()]
    assert found, f"{name} is not installed beside {sys.executable}: install the package"
    return str(found[0])


CONFIRMATION = re.compile(r"added .+ \(local\)|removed .+|synchronised \d+: \d+ added, "
                          r"\d+ updated, \d+ kept local")


@pytest.mark.skipif(sys.platform == "win32", reason="the examples are POSIX shell")
def test_readme_command_examples_run_as_written(readme, tmp_path):
    tree, text = readme
    blocks = _command_blocks(text)
    assert blocks, "no command-line example found in README.md"
    home = tmp_path / "home"
    home.mkdir()
    env = child_env(HOME=str(home), TMPDIR=str(tmp_path), PYTHONIOENCODING="utf-8",
                    PYTHONWARNINGS="error")
    env.pop("QUELMO_CONFIG_DIR", None)

    for block in blocks:
        # The examples call the commands of a venv made in the tree; this
        # interpreter's are the installed ones.
        script = (block.replace(".venv/bin/quelmo-systems", shlex.quote(_installed("quelmo-systems")))
                  .replace(".venv/bin/python", shlex.quote(sys.executable)))
        assert ".venv/" not in script, script
        result = subprocess.run(["sh", "-eu", "-c", script], cwd=tree, env=env,
                                capture_output=True, text=True, encoding="utf-8",
                                timeout=WAIT)

        # Commands that change the registry confirm in one line each on
        # standard error; anything else there is a fault.
        other = [line for line in result.stderr.splitlines() if not CONFIRMATION.fullmatch(line)]
        assert (result.returncode, other) == (0, []), (block, result.stderr)
        # The key piped in shows masked only, and the synchronised systems
        # of the sample file are listed.
        for key in re.findall(r"\bk-[0-9a-z-]{8,}", block):
            assert key not in result.stdout
            assert "********" + key[-4:] in result.stdout
        if "sync examples/ops_systems.json" in block:
            assert "staging" in result.stdout and "运营" in result.stdout
    # Nothing reached the user's own registry.
    assert os.listdir(home) == []


def _docstring_rows(text):
    """(where, text) of each row of the README's table of docstrings."""
    section = text.split("### The module's docstrings and messages", 1)[1].split("\n#", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and (cells[0].startswith("`SystemRegistry")
                                or cells[0].startswith("the module")):
            rows.append((cells[0], cells[1]))
    return rows


def test_readme_docstring_table_matches_module(readme):
    _, text = readme
    expected = {"the module `quelmo.auth.core.system_registry`": system_registry.__doc__,
                "`SystemRegistry`": system_registry.SystemRegistry.__doc__}
    for name in ("__init__", "_load", "_save", "list_all", "get", "add_local", "remove",
                 "sync_from_ops"):
        expected[f"`SystemRegistry.{name}`"] = getattr(system_registry.SystemRegistry, name).__doc__

    rows = dict(_docstring_rows(text))

    assert rows == {where: " ".join(doc.split()) for where, doc in expected.items()}


def test_readme_links_work_on_the_package_index(readme):
    # The index shows README.md alone: a relative link (docs/..., examples/...,
    # #anchor) leads nowhere there.
    _, text = readme
    targets = re.findall(r"\]\(([^)\s]+)\)", text)

    assert [t for t in targets if not re.match(r"https?://", t)] == []
