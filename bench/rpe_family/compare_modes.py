#!/usr/bin/env python3
"""Prints the family's default and adaptive runs side by side, one Markdown
row per member: the mean unsigned error of surfaces 1 to 8 in each mode and
the 95th percentile of surfaces 5 to 8 in each, read from the score
files run_family.sh leaves in its OUT_DIR (both modes run first).

Usage: bench/rpe_family/compare_modes.py OUT_DIR [SIZE_AND_SEED]
  SIZE_AND_SEED  the files' middle part (default 200x200x1024_seed7)
"""
import os
import re
import sys

MEMBERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "members.sh")


def members():
    """(name, generator options) of every member, in the list's order."""
    rows = []
    with open(MEMBERS) as listing:
        for line in listing:
            match = re.match(r"^([a-z0-9-]+)\s*\|\s*(.*)$", line.strip())
            if match:
                rows.append((match.group(1), match.group(2).strip()))
    return rows


def scores(path):
    """{surface: (mean |err|, p95 |err|)} from a scorer's table, or None."""
    if not os.path.exists(path):
        return None
    table = {}
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[1-8]", fields[0]):
                table[int(fields[0])] = (float(fields[2]), float(fields[4]))
    return table if len(table) == 8 else None


def means(table):
    return " ".join("%.2f" % table[s][0] for s in range(1, 9)) if table else "-"


def p95(table):
    return " ".join("%g" % table[s][1] for s in range(5, 9)) if table else "-"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    folder = sys.argv[1]
    middle = sys.argv[2] if len(sys.argv) == 3 else "200x200x1024_seed7"
    print("| member | options | default s1..s8 | adaptive s1..s8 | default p95 s5..s8 | adaptive p95 s5..s8 |")
    print("|---|---|---|---|---|---|")
    for name, options in members():
        stem = os.path.join(folder, f"{name}_{middle}")
        default, adaptive = scores(stem + ".score.txt"), scores(stem + "_adaptive.score.txt")
        print(f"| {name} | `{options}` | {means(default)} | {means(adaptive)} | {p95(default)} | {p95(adaptive)} |")


if __name__ == "__main__":
    main()
