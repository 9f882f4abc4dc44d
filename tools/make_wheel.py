"""Packs a built tree into a wheel: the files under TREE at the wheel's root,
and a .dist-info directory with METADATA (the sdist's PKG-INFO), WHEEL,
entry_points.txt (the console scripts of pyproject.toml, from which pip
makes the commands, Scripts\\quelmo-systems.exe on Windows), the licence and
RECORD (sha256 and size of every file).

    python3 tools/make_wheel.py --pkg-info PKG-INFO --license LICENSE \\
        --pyproject pyproject.toml --tag cp310-cp310-win32 TREE OUT_DIR

Prints the path of the wheel.  Used by tools/release_windows.sh, which
cross-builds the extension with mingw-w64: no setuptools there to do it.
"""

import argparse
import base64
import email.parser
import hashlib
import os
import re
import sys
import zipfile

# A fixed time stamp for every member: the same sources give the same wheel.
STAMP = (2020, 1, 1, 0, 0, 0)


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def console_scripts(pyproject):
    """entry_points.txt of the [project.scripts] of ``pyproject``; a
    project without any is refused, since the wheel would install no
    command."""
    import tomllib

    with open(pyproject, "rb") as f:
        scripts = tomllib.load(f).get("project", {}).get("scripts", {})
    if not scripts:
        sys.exit(f"make_wheel: {pyproject} has no [project.scripts]")
    for name, target in scripts.items():
        if not re.fullmatch(r"[\w.-]+", name) or not re.fullmatch(r"[\w.]+:[\w.]+", target):
            sys.exit(f"make_wheel: {pyproject}: not a console script: {name} = {target}")
    lines = "".join(f"{name} = {target}\n" for name, target in scripts.items())
    return f"[console_scripts]\n{lines}".encode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pkg-info", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--pyproject", required=True,
                        help="the sdist's pyproject.toml: its [project.scripts]")
    parser.add_argument("--tag", required=True, help="e.g. cp310-cp310-win32")
    parser.add_argument("tree")
    parser.add_argument("out")
    args = parser.parse_args()

    with open(args.pkg_info, "rb") as f:
        metadata = f.read()
    fields = email.parser.BytesHeaderParser().parsebytes(metadata)
    name, version = fields["Name"], fields["Version"]
    if not name or not version:
        sys.exit(f"make_wheel: {args.pkg_info} has no Name or Version")
    licence_files = fields.get_all("License-File") or []
    if licence_files != [os.path.basename(args.license)]:
        sys.exit(f"make_wheel: {args.pkg_info} names licence files {licence_files}")
    if not re.fullmatch(r"[a-z0-9]+-[a-z0-9_]+-[a-z0-9_]+", args.tag):
        sys.exit(f"make_wheel: not a wheel tag: {args.tag}")

    # The distribution name as wheel file names spell it.
    dist = re.sub(r"[-_.]+", "_", name).lower()
    info = f"{dist}-{version}.dist-info"
    wheel_text = (
        "Wheel-Version: 1.0\n"
        "Generator: quelmo tools/make_wheel.py\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {args.tag}\n"
    ).encode("ascii")
    with open(args.license, "rb") as f:
        licence = f.read()
    entry_points = console_scripts(args.pyproject)

    members = []
    for top, dirs, files in os.walk(args.tree):
        dirs.sort()
        for file in sorted(files):
            path = os.path.join(top, file)
            arcname = os.path.relpath(path, args.tree).replace(os.sep, "/")
            if arcname.startswith(info + "/") or "__pycache__" in arcname.split("/"):
                sys.exit(f"make_wheel: unexpected file in the tree: {arcname}")
            with open(path, "rb") as f:
                members.append((arcname, f.read()))
    if not members:
        sys.exit(f"make_wheel: {args.tree} is empty")
    members += [
        (f"{info}/METADATA", metadata),
        (f"{info}/WHEEL", wheel_text),
        (f"{info}/entry_points.txt", entry_points),
        (f"{info}/licenses/{os.path.basename(args.license)}", licence),
    ]
    record = "".join(f"{arcname},{record_hash(data)},{len(data)}\n" for arcname, data in members)
    record += f"{info}/RECORD,,\n"
    members.append((f"{info}/RECORD", record.encode("utf-8")))

    os.makedirs(args.out, exist_ok=True)
    wheel = os.path.join(args.out, f"{dist}-{version}-{args.tag}.whl")
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as zf:
        for arcname, data in members:
            member = zipfile.ZipInfo(arcname, STAMP)
            member.external_attr = 0o644 << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(member, data)
    print(wheel)


if __name__ == "__main__":
    main()
