"""Declares the one C++17 extension; everything else lives in pyproject.toml.

Environment toggles (read at build time):
  QUELMO_DEBUG=1     -O0 -g with assertions on
  QUELMO_SANITIZE=1  AddressSanitizer + UndefinedBehaviorSanitizer (implies QUELMO_DEBUG)
  QUELMO_WERROR=1    warnings are errors (CI)

The compiler comes from CC/CXX/LDSHARED as usual (tools/release.sh uses
zig's, to build for an older C library or another architecture); each
toolchain builds under a directory of its own, see _flavour_build.
"""

import hashlib
import os
import re
import shlex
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
    if sys.platform.startswith("linux"):
        # Only PyInit_system_registry leaves the module.
        link.append("-Wl,--version-script=" + os.path.abspath(EXT_DIR / "exports.map"))
    return args, link


compile_args, link_args = _compile_args()


# What, besides the QUELMO_* switches, decides which objects a build makes.
TOOLCHAIN_VARIABLES = ("CC", "CXX", "LDSHARED", "LDCXXSHARED", "CFLAGS", "CXXFLAGS",
                       "CPPFLAGS", "LDFLAGS", "SETUPTOOLS_EXT_SUFFIX", "_PYTHON_HOST_PLATFORM")


def _toolchain():
    """A short name for a compiler set in the environment: "" for the default
    one, else the compiler's name, its target when one is given, and a digest
    of every toolchain variable (so that CC=zig ... -target X never shares
    objects with gcc, nor one zig target with another)."""
    given = [(name, os.environ[name]) for name in TOOLCHAIN_VARIABLES if os.environ.get(name)]
    if not given:
        return ""
    env = dict(given)
    words = shlex.split(env.get("CXX") or env.get("CC") or "")
    if "ziglang" in words or (words and os.path.basename(words[0]).startswith("zig")):
        compiler = "zig"
    else:
        compiler = os.path.basename(words[0]) if words else "cc"
    target = ""
    for variable in ("CXX", "CC", "CXXFLAGS", "CFLAGS"):
        found = re.search(r"(?:^|\s)(?:-target\s+|--target=)(\S+)", env.get(variable, ""))
        if found:
            target = found.group(1)
            break
    digest = hashlib.sha256(repr(given).encode()).hexdigest()[:8]
    name = "-".join(part for part in (compiler, target, digest) if part)
    return re.sub(r"[^A-Za-z0-9._+-]", "_", name)


def _flavour_build():
    """A `build` command whose default build directory is one per build flavour.

    build_ext skips objects and a module that are newer than their sources, so a
    sanitizer or debug build made after a plain one in the same tree would ship
    the plain objects, and so would a build with another compiler or for another
    target.  Every set of QUELMO_* switches and compiler variables therefore
    builds under its own build/<flavour>/ (temporary objects, the built module,
    the wheel tree): build/plain for the default compiler, build/plain-zig-
    x86_64-linux-gnu.2.17-<digest> for zig's; an explicit --build-base is left as
    given.
    """
    try:
        from setuptools.command.build import build
    except ImportError:  # setuptools < 62.4
        from distutils.command.build import build

    on = [name for name in ("QUELMO_DEBUG", "QUELMO_SANITIZE", "QUELMO_WERROR") if _flag(name)]
    flavour = "-".join(name[len("QUELMO_"):].lower() for name in on) or "plain"
    if _toolchain():
        flavour += "-" + _toolchain()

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
            depends=sorted(str(p) for p in [*EXT_DIR.glob("*.hpp"), *EXT_DIR.glob("*.def")])
            + [str(EXT_DIR / "exports.map")],
            include_dirs=[str(EXT_DIR)],
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
)
