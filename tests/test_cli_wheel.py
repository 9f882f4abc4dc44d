"""The wheel's metadata must name the console script, or pip installs no
quelmo-systems command: the installed distribution's (whichever wheel it
came from, the Windows one that tools/make_wheel.py packs by hand too), and
that of a wheel make_wheel.py packs here."""

import configparser
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
MAKE_WHEEL = ROOT / "tools" / "make_wheel.py"



def test_installed_distribution_declares_the_console_script():
    from importlib import metadata

    entry_points = metadata.distribution("quelmo-system-registry").entry_points
    scripts = {e.name: e.value for e in entry_points if e.group == "console_scripts"}

    assert scripts == {"quelmo-systems": "quelmo.auth.systems:script"}


@pytest.mark.skipif(not MAKE_WHEEL.is_file(), reason="needs the source tree's tools/")
@pytest.mark.skipif(sys.version_info < (3, 11), reason="make_wheel.py reads TOML (tomllib)")
def test_built_wheel_declares_the_console_script(tmp_path):
    tree = tmp_path / "tree"
    (tree / "quelmo").mkdir(parents=True)
    (tree / "quelmo" / "__init__.py").write_text("")
    (tmp_path / "LICENSE").write_text("licence\n")
    (tmp_path / "PKG-INFO").write_text(
        "Metadata-Version: 2.4\nName: quelmo-system-registry\nVersion: 1.2.3\n"
        "License-File: LICENSE\n")

    result = subprocess.run(
        [sys.executable, str(MAKE_WHEEL), "--pkg-info", str(tmp_path / "PKG-INFO"),
         "--license", str(tmp_path / "LICENSE"), "--pyproject", str(ROOT / "pyproject.toml"),
         "--tag", "cp310-cp310-win32", str(tree), str(tmp_path / "out")],
        capture_output=True, text=True, timeout=120)

    assert result.returncode == 0, result.stderr
    info = "quelmo_system_registry-1.2.3.dist-info"
    with zipfile.ZipFile(result.stdout.strip()) as wheel:
        entry_points = wheel.read(f"{info}/entry_points.txt").decode("utf-8")
        record = wheel.read(f"{info}/RECORD").decode("utf-8")
    parsed = configparser.ConfigParser(delimiters=("=",))
    parsed.read_string(entry_points)
    assert dict(parsed["console_scripts"]) == {"quelmo-systems": "quelmo.auth.systems:script"}
    assert f"\n{info}/entry_points.txt,sha256=" in record
    # The entry point is the one the installed command runs.
    from quelmo.auth.systems import script  # noqa: F401
