#!/usr/bin/env python3
"""Fails when a source file in src/ext includes a file of a higher layer.

The layers are those of the file table in docs/design.md (its first column),
so the table that documents them is also the one the check enforces.  Every
file in src/ext must appear in the table.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
EXT = ROOT / "src" / "ext"
DESIGN = ROOT / "docs" / "design.md"

ROW = re.compile(r"^\|\s*(\d+)\s*\|(.*?)\|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layers():
    table = {}
    for line in DESIGN.read_text(encoding="utf-8").splitlines():
        row = ROW.match(line)
        if row:
            for name in re.findall(r"`([^`]+)`", row.group(2)):
                table[name] = int(row.group(1))
    return table


def main():
    table = layers()
    problems = []
    for path in sorted(EXT.iterdir()):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        if path.name not in table:
            problems.append(f"{path.name}: not in the file table of docs/design.md")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included not in table:
                problems.append(f"{path.name}: includes {included}, which has no layer")
            elif table[included] > table[path.name]:
                problems.append(f"{path.name} (layer {table[path.name]}) includes "
                                f"{included} (layer {table[included]})")
    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
