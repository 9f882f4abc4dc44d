#!/usr/bin/env python3
"""Fails when a source file in src/ext includes a file of a higher layer, or
when the modules of benchmarks/ import each other in a circle.

The layers are those of the file table in docs/design.md (its first column),
so the table that documents them is also the one the check enforces.  Every
file in src/ext must appear in the table.
"""

import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
EXT = ROOT / "src" / "ext"
DESIGN = ROOT / "docs" / "design.md"
BENCHMARKS = ROOT / "benchmarks"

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


def imports(path, local):
    """The modules of `local` that the module at `path` imports, anywhere in it
    (a function's own import included)."""
    out = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and not node.level:
            names = [node.module or ""]
        else:
            continue
        out.update(name.split(".")[0] for name in names if name.split(".")[0] in local)
    return out


def benchmark_circles():
    """One problem per circle of imports among benchmarks/*.py."""
    modules = {p.stem: p for p in BENCHMARKS.glob("*.py")}
    graph = {name: imports(path, modules) for name, path in modules.items()}
    problems, done, path = [], set(), []

    def visit(name):
        if name in path:
            circle = path[path.index(name):] + [name]
            problems.append("benchmarks: " + " -> ".join(circle) + " (an import circle)")
            return
        if name in done:
            return
        path.append(name)
        for other in sorted(graph[name]):
            visit(other)
        path.pop()
        done.add(name)

    for name in sorted(graph):
        visit(name)
    return problems


def main():
    table = layers()
    problems = benchmark_circles()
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
