"""Declares the one C++17 extension; everything else lives in pyproject.toml.

Environment toggles (read at build time):
  QUELMO_DEBUG=1     -O0 -g with assertions on
  QUELMO_SANITIZE=1  AddressSanitizer + UndefinedBehaviorSanitizer (implies QUELMO_DEBUG)
  QUELMO_WERROR=1    warnings are errors (CI)
"""

import os
import sys
from pathlib import Path

from setuptools import Extension, setup

EXT_DIR = Path("src") / "ext"


def _flag(name):
    return os.environ.get(name, "") not in ("", "0")


def _sources():
    skip = "platform_posix.cpp" if sys.platform == "win32" else "platform_win.cpp"
    return sorted(str(p) for p in EXT_DIR.glob("*.cpp") if p.name != skip)


def _compile_args():
    if sys.platform == "win32":
        return ["/std:c++17", "/W4", "/utf-8"], []
    args = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden"]
    link = []
    if _flag("QUELMO_WERROR"):
        args.append("-Werror")
    if _flag("QUELMO_DEBUG") or _flag("QUELMO_SANITIZE"):
        args += ["-O0", "-g", "-UNDEBUG"]
    if _flag("QUELMO_SANITIZE"):
        san = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
               "-fno-omit-frame-pointer"]
        args += san
        link += san
    return args, link


compile_args, link_args = _compile_args()

setup(
    ext_modules=[
        Extension(
            "quelmo.auth.core.system_registry",
            sources=_sources(),
            depends=sorted(str(p) for p in EXT_DIR.glob("*.hpp")),
            include_dirs=[str(EXT_DIR)],
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
)
