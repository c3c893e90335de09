#!/usr/bin/env python3
"""Fails when the folders under src/ depend on each other other than declared.

Three descriptions of the folder graph must agree:
  - the includes: `#include "X/..."` in a file under src/Y/ makes Y use X;
  - the build: halvern_X among the libraries that src/Y/CMakeLists.txt links halvern_Y with;
  - the table "Folders and their direction" in docs/architecture.md.
A use must be declared directly (not only through another folder), and a declared use must be
used, and no two folders may use each other (in a ring of any length). Run from anywhere;
prints one line per finding.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
DOC = ROOT / "docs" / "architecture.md"

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)
CMAKE_CALL = re.compile(r"\b(halvern_library|target_link_libraries)\s*\(([^)]*)\)", re.DOTALL)
TABLE_ROW = re.compile(r"^\|\s*`([a-z0-9_]+)`\s*\|([^|]*)\|\s*$")


def folders():
    return sorted(p.name for p in SRC.iterdir() if (p / "CMakeLists.txt").is_file())


def uses_by_include(names):
    """{folder: {used folder: first file and include that uses it}}"""
    uses = {name: {} for name in names}
    for name in names:
        for path in sorted((SRC / name).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                used = match.group(1)
                if used in uses and used != name:
                    line = text.count("\n", 0, match.start()) + 1
                    where = f"{path.relative_to(ROOT)}:{line}: {match.group(0).strip()}"
                    uses[name].setdefault(used, where)
    return uses


def uses_by_build(names):
    """{folder: {declared folder}} from halvern_library(<folder> DEPS ...) and
    target_link_libraries(halvern_<folder> ...) in src/<folder>/CMakeLists.txt."""
    declared = {}
    for name in names:
        text = re.sub(r"#.*", "", (SRC / name / "CMakeLists.txt").read_text(encoding="utf-8"))
        deps = set()
        for call, args in CMAKE_CALL.findall(text):
            words = args.split()
            if not words:
                continue
            target = words[0] if call == "halvern_library" else words[0].removeprefix("halvern_")
            if target != name:
                continue
            deps.update(w.removeprefix("halvern_") for w in words[1:] if w.startswith("halvern_"))
        declared[name] = deps
    return declared


def uses_by_table(names):
    """{folder: {used folder}} from the architecture page's table; None when it has no table."""
    table = {}
    for line in DOC.read_text(encoding="utf-8").splitlines():
        row = TABLE_ROW.match(line)
        if not row or row.group(1) not in names:
            continue
        # What follows a parenthesis is a description, not a folder.
        listed = row.group(2).split("(")[0]
        table[row.group(1)] = {w for w in re.split(r"[\s,]+", listed) if w and w != "nothing"}
    return table or None


def cycle(uses):
    """A list of folders that use each other in a ring, or None."""
    state = {}

    def visit(name, path):
        state[name] = "open"
        for used in sorted(uses[name]):
            if state.get(used) == "open":
                return path[path.index(used):] + [used]
            if used not in state:
                found = visit(used, path + [used])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in sorted(uses):
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


def main():
    names = folders()
    included = uses_by_include(names)
    built = uses_by_build(names)
    table = uses_by_table(names)
    doc = DOC.relative_to(ROOT)
    problems = []
    if table is None:
        problems.append(f"{doc}: no table of the folders under src/ and what each uses")
        table = {}
    for name in names:
        cmake = f"src/{name}/CMakeLists.txt"
        for used, where in sorted(included[name].items()):
            if used not in built[name]:
                problems.append(f"{where}: {name} uses {used}, but {cmake} does not link halvern_{used}")
        for dep in sorted(built[name]):
            if dep not in names:
                problems.append(f"{cmake}: halvern_{dep} is not a folder under src/")
            elif dep not in included[name]:
                problems.append(f"{cmake}: links halvern_{dep}, but nothing under src/{name}/ includes {dep}/")
        if name not in table:
            problems.append(f"{doc}: the folder table has no row for `{name}`")
            continue
        for used in sorted(set(included[name]) - table[name]):
            problems.append(f"{included[name][used]}: {name} uses {used}, but the row of `{name}` in {doc} does not list it")
        for listed in sorted(table[name] - set(included[name])):
            problems.append(f"{doc}: the row of `{name}` lists {listed}, which nothing under src/{name}/ includes")
    for name in sorted(set(table) - set(names)):
        problems.append(f"{doc}: the folder table has a row for `{name}`, which is no library folder under src/")
    ring = cycle(included)
    if ring:
        problems.append("folders use each other in a ring: " + " -> ".join(ring))
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} finding(s); a folder may include only what its CMakeLists.txt"
              f" links and {doc} lists", file=sys.stderr)
        return 1
    print(f"check-layers: {len(names)} folders agree with their CMakeLists.txt and {doc}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
