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


def _flavour_build():
    """A `build` command whose default build directory is one per build flavour.

    build_ext skips objects and a module that are newer than their sources, so a
    sanitizer or debug build made after a plain one in the same tree would ship
    the plain objects.  Every set of QUELMO_* switches therefore builds under its
    own build/<flavour>/ (temporary objects, the built module, the wheel tree); an
    explicit --build-base is left as given.
    """
    try:
        from setuptools.command.build import build
    except ImportError:  # setuptools < 62.4
        from distutils.command.build import build

    on = [name for name in ("QUELMO_DEBUG", "QUELMO_SANITIZE", "QUELMO_WERROR") if _flag(name)]
    flavour = "-".join(name[len("QUELMO_"):].lower() for name in on) or "plain"

    class FlavourBuild(build):
        def finalize_options(self):
            if self.build_base == "build":
                self.build_base = os.path.join("build", flavour)
            super().finalize_options()

    return FlavourBuild

setup(
    cmdclass={"build": _flavour_build()},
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
