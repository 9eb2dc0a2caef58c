#!/usr/bin/env python3
"""Checks that every #include of the project's own headers runs down the
layers: a file may include headers of its own folder and of the folders of
lower layers, never of its own layer's other folders or of a higher layer.

    python3 scripts/check_includes.py [ROOT]

Prints one line per include against the direction and exits 1 if there is
any; a source file in a folder the table does not know is an error too, so
that a new folder gets its place here.
"""
import pathlib
import re
import sys

# Lowest first. The segmentation's common rules come before its two steps,
# and the steps before the segmenter that runs them.
LAYERS = [
    ["parallel"],
    ["octvolume", "imageops", "upgrade", "digest"],
    ["graphsearch"],
    ["segmentation/common"],
    ["segmentation/outer", "segmentation/inner"],
    ["segmentation"],
    ["surfacefile"],
    ["strativo"],
    ["report", "tools"],
    ["review", "export"],
    ["bench", "tests"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
SOURCE_SUFFIXES = {".h", ".cpp"}
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The longest folder of the table that holds `path` (project-relative)."""
    parts = pathlib.PurePosixPath(path).parts[:-1]
    for length in range(len(parts), 0, -1):
        candidate = "/".join(parts[:length])
        if candidate in RANK:
            return candidate
    return None


def violations(root):
    for source in sorted(root.rglob("*")):
        relative = source.relative_to(root).as_posix()
        if source.suffix not in SOURCE_SUFFIXES or relative.startswith(("build", ".")):
            continue
        folder = folder_of(relative)
        if folder is None:
            yield f"{relative}: the folder is not in the layer table of scripts/check_includes.py"
            continue
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            match = OWN_INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue
            target = folder_of(match.group(1))
            if target is None or target == folder:
                continue
            if RANK[target] >= RANK[folder]:
                yield f"{relative}:{number}: {folder}/ includes {match.group(1)}, of {target}/ (not a lower layer)"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layer order")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
