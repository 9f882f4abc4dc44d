"""README.md against what it describes: its command-line examples run as they
stand, with the installed command, and print the output it shows; its Python
example prints what its comments say; the table of the module's docstrings in
docs/python.md matches the module; every file of docs/ it names exists (the
sdist ships docs/); and it has no link that breaks on the package index,
which shows README.md without the files beside it."""

import json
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
#: The fields the command line shows in full; every other one is a secret.
PUBLIC = {"alias", "url", "token_endpoint", "source"}


def _source_tree():
    """The tree whose README.md, docs/ and examples/ the tests read: this
    checkout, or the unpacked sdist that QUELMO_SOURCE_TREE names (the
    installed-wheel runs copy only the tests)."""
    for tree in (HERE, Path(os.environ.get("QUELMO_SOURCE_TREE") or HERE)):
        if (tree / "README.md").is_file() and (tree / "examples").is_dir():
            return tree
    pytest.skip("README.md not found: run from a source tree or set QUELMO_SOURCE_TREE")


@pytest.fixture(scope="module")
def readme():
    tree = _source_tree()
    return tree, (tree / "README.md").read_text(encoding="utf-8")


def _fenced_blocks(text):
    """(language, body) of each fenced block, in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)


def _command_examples(text):
    """(block, expected output) of each ```sh block that runs the command
    line; the output is the ```text block that follows it, or None."""
    blocks = _fenced_blocks(text)
    examples = []
    for i, (language, body) in enumerate(blocks):
        if language == "sh" and ("quelmo-systems" in body or "-m quelmo.auth.systems" in body):
            following = blocks[i + 1] if i + 1 < len(blocks) else ("", "")
            examples.append((body, following[1] if following[0] == "text" else None))
    return examples


def _installed(name):
    where = Path(sys.executable).parent
    found = [p for p in (where / name, where / (name + ".exe")) if p.exists()]
    assert found, f"{name} is not installed beside {sys.executable}: install the package"
    return str(found[0])


def _secrets_of_block(tree, block):
    """The secrets an example hands the command line: keys written in the
    block, the keys of files it redirects into standard input, and every
    secret field of the sync files it names.  Yields (secret, shown), shown
    telling whether the output must show its masked form."""
    for key in re.findall(r"\bk-[0-9a-z-]{8,}", block):
        yield key, True
    for name in re.findall(r"<\s*(\S+)", block):
        key = (tree / name).read_text(encoding="utf-8").splitlines()[0]
        assert len(key) >= 8, (name, "too short to show masked")
        yield key, True
    for name in re.findall(r"\bsync\s+(\S+)", block):
        for record in json.loads((tree / name).read_text(encoding="utf-8")):
            for field, value in record.items():
                if field not in PUBLIC and isinstance(value, str) and len(value) >= 8:
                    yield value, False


@pytest.mark.skipif(sys.platform == "win32", reason="the examples are POSIX shell")
def test_readme_command_examples_print_what_it_shows(readme, tmp_path):
    tree, text = readme
    examples = _command_examples(text)
    assert examples, "no command-line example found in README.md"
    home = tmp_path / "home"
    home.mkdir()
    env = child_env(HOME=str(home), TMPDIR=str(tmp_path), PYTHONIOENCODING="utf-8",
                    PYTHONWARNINGS="error")
    env.pop("QUELMO_CONFIG_DIR", None)

    for block, expected in examples:
        assert expected is not None, ("no ```text block of its output follows", block)
        # The examples call the commands of a venv made in the tree; this
        # interpreter's are the installed ones.
        script = (block.replace(".venv/bin/quelmo-systems", shlex.quote(_installed("quelmo-systems")))
                  .replace(".venv/bin/python", shlex.quote(sys.executable)))
        assert ".venv/" not in script, script
        # Both streams in one, as a terminal shows them.
        result = subprocess.run(["sh", "-eu", "-c", script], cwd=tree, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, encoding="utf-8", timeout=WAIT)

        assert (result.returncode, result.stdout) == (0, expected), block
        # The keys handed in show masked only, and the synchronised systems
        # of the sample file are listed.
        for secret, shown in _secrets_of_block(tree, block):
            assert secret not in result.stdout
            if shown:
                assert "********" + secret[-4:] in result.stdout
        if "sync examples/ops_systems.json" in block:
            assert "staging" in result.stdout and "运营" in result.stdout
    # Nothing reached the user's own registry.
    assert os.listdir(home) == []


def _printed_in_comments(code):
    """What the example's comments say its print() calls print, in order:
    the comment on the print's line, or on the line after it."""
    lines = code.splitlines()
    expected = []
    for i, line in enumerate(lines):
        if line.lstrip().startswith("print("):
            comment = re.search(r"\s#\s(.*)$", line)
            if comment is None:
                comment = re.fullmatch(r"\s*#\s(.*)", lines[i + 1])
            assert comment, ("no comment says what this prints", line)
            expected.append(comment[1].strip())
    return expected


def test_readme_python_example_prints_what_its_comments_say(readme, tmp_path):
    _, text = readme
    code = [body for language, body in _fenced_blocks(text) if language == "python"]
    assert len(code) == 1, "README.md has one Python example"
    expected = _printed_in_comments(code[0])
    assert len(expected) >= 3
    env = child_env(HOME=str(tmp_path), TMPDIR=str(tmp_path), PYTHONIOENCODING="utf-8",
                    PYTHONWARNINGS="error")

    result = subprocess.run([sys.executable, "-c", code[0]], cwd=tmp_path, env=env,
                            capture_output=True, text=True, encoding="utf-8", timeout=WAIT)

    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == expected


def _docstring_rows(text):
    """(where, text) of each row of the table of docstrings."""
    section = text.split("## The module's docstrings and messages", 1)[1].split("\n#", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and (cells[0].startswith("`SystemRegistry")
                                or cells[0].startswith("the module")):
            rows.append((cells[0], cells[1]))
    return rows


def test_docstring_table_matches_module(readme):
    tree, _ = readme
    text = (tree / "docs" / "python.md").read_text(encoding="utf-8")
    expected = {"the module `quelmo.auth.core.system_registry`": system_registry.__doc__,
                "`SystemRegistry`": system_registry.SystemRegistry.__doc__}
    for name in ("__init__", "_load", "_save", "list_all", "get", "add_local", "remove",
                 "sync_from_ops"):
        expected[f"`SystemRegistry.{name}`"] = getattr(system_registry.SystemRegistry, name).__doc__

    rows = dict(_docstring_rows(text))

    assert rows == {where: " ".join(doc.split()) for where, doc in expected.items()}


def test_readme_names_only_files_that_exist(readme):
    # The index shows README.md alone, so it names the files of the source
    # distribution as paths; each must be there (MANIFEST.in ships them).
    tree, text = readme
    named = set(re.findall(r"`((?:docs|examples)/[^`\s]+)`", text))
    named |= set(re.findall(r"<\s*((?:docs|examples)/\S+)", text))

    assert {"docs/cli.md", "docs/store.md", "docs/development.md"} <= named
    assert sorted(n for n in named if not (tree / n).is_file()) == []


def test_readme_links_work_on_the_package_index(readme):
    # The index shows README.md alone: a relative link (docs/..., examples/...,
    # #anchor) leads nowhere there.
    _, text = readme
    targets = re.findall(r"\]\(([^)\s]+)\)", text)

    assert [t for t in targets if not re.match(r"https?://", t)] == []
