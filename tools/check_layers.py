#!/usr/bin/python3
"""Checks the includes of src/ against the layer table in src/layers.txt.

Every quoted include in src/ names a project header. It must name its folder
("core/log.h"; the DAVE library's own files may name their siblings alone),
the header must exist, and the table must allow the includer's folder to reach
the header's folder. Angle-bracket includes are system headers and are not
looked at (<net/if.h> is not our net/).

Prints one line per fault (file:line, the include, the rule it breaks) and
exits 1 when there is any; exits 0 silently otherwise. `--root` points at
another tree (the self-test builds small ones).
"""

import argparse
import fnmatch
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".c", ".cpp", ".h"}
# The one folder whose files include their siblings by name.
SIBLING_FOLDER = "vldave"


def parse_table(path):
    """Returns (rows, exceptions, faults): rows maps a folder to the set of
    folders and headers it may include; exceptions is a list of
    [includer pattern, header pattern, reason, line number, used]."""
    rows, exceptions, faults = {}, [], []
    in_exceptions = False
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{number}"
        if line == "[exceptions]":
            in_exceptions = True
        elif in_exceptions:
            m = re.fullmatch(r"(\S+)\s*->\s*(\S+)\s*(?::\s*(.*))?", line)
            if not m:
                faults.append(f"{where}: not `includer -> header : reason`: {raw.strip()}")
            elif not m.group(3):
                faults.append(f"{where}: exception {m.group(1)} -> {m.group(2)} gives no reason")
            else:
                exceptions.append([m.group(1), m.group(2), m.group(3), number, False])
        else:
            folder, eq, allowed = line.partition("=")
            if not eq:
                faults.append(f"{where}: not `folder = folders`: {raw.strip()}")
                continue
            rows[folder.strip()] = set(allowed.split())
    return rows, exceptions, faults


def layer_of(rel):
    """The table row a file under src/ belongs to: its folder, or its own
    name for a file directly in src/ (main.cpp)."""
    return rel.split("/", 1)[0]


def check(root):
    src = root / "src"
    table = src / "layers.txt"
    rows, exceptions, faults = parse_table(table)
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for folder in sorted(folders | {p.name for p in src.iterdir() if p.suffix in SOURCE_SUFFIXES}):
        if folder not in rows:
            faults.append(f"src/{folder}: has no row in {table.relative_to(root)}")

    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES):
        rel = path.relative_to(src).as_posix()
        layer = layer_of(rel)
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(text)
            if not m:
                continue
            header = m.group(1)
            where = f"src/{rel}:{number}: #include \"{header}\""
            if "/" not in header:
                if layer == SIBLING_FOLDER and (path.parent / header).is_file():
                    continue
                named = sorted(p.relative_to(src).as_posix() for p in src.rglob(header))
                if named:
                    faults.append(f"{where}: name the folder (\"{named[0]}\"); only "
                                  f"src/{SIBLING_FOLDER}/ includes its siblings by name")
                else:
                    faults.append(f"{where}: no such header in src/")
                continue
            target = header.split("/", 1)[0]
            if target not in folders:
                faults.append(f"{where}: {target}/ is not a folder of src/")
                continue
            if not (src / header).is_file():
                faults.append(f"{where}: no such header in src/")
                continue
            allowed = rows.get(layer, set())
            if target == layer or "*" in allowed or target in allowed or header in allowed:
                continue
            exception = next((e for e in exceptions
                              if fnmatch.fnmatchcase(rel, e[0]) and fnmatch.fnmatchcase(header, e[1])),
                             None)
            if exception:
                exception[4] = True
                continue
            may = "only " + ", ".join(sorted(allowed)) if allowed else "no other folder"
            faults.append(f"{where}: {layer} may include {may} "
                          f"({table.relative_to(root)}: {(layer + ' = ' + ' '.join(sorted(allowed))).strip()})")

    for includer, header, reason, number, used in exceptions:
        if not used:
            faults.append(f"{table.relative_to(root)}:{number}: exception {includer} -> {header} "
                          f"matches no include any more; remove it")
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the tree to check (default: this repository)")
    args = parser.parse_args(argv)
    faults = check(args.root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check: {len(faults)} fault(s); the table is src/layers.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
