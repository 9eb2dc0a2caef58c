#!/usr/bin/env python3
"""A synthetic study from strativo_synth: two groups of animals, both eyes
of each seen at three ages. In `degeneration` the outer nuclear layer and
the outer segments thin as a degenerating retina's do (ONL 60 -> 25 -> 10
um, OS 20 -> 12 -> 8 um); in `control` they stay at 60 and 20 um. Animals
differ by seed and by their own offset of the ONL and of the inner retina's
scale; both groups get the same set of offsets, so the designed group
difference is exactly the ONL's 0, -35 and -50 um, and the inner layers
(INL among them) the design leaves equal.

    study_volumes.py BIN_DIR FOLDER --size A B D [--animals N] [--truth]

writes FOLDER/volumes/NAME.OCT (and with --truth NAME.truth.xml),
FOLDER/samples.csv and FOLDER/design.csv (group, time, onl_um, os_um: the
design's thickness). The sheet spells the eyes "right" and "L", as a sheet
may."""

import argparse
import csv
import os
import subprocess

GROUPS = ("control", "degeneration")
AGES = (14, 30, 60)
ONL_UM = {"control": (60, 60, 60), "degeneration": (60, 25, 10)}
OS_UM = {"control": (20, 20, 20), "degeneration": (20, 12, 8)}
ONL_OFFSETS_UM = (-3, 2, -1, 3, -2, 1, 0, 0)  # per animal, the same in each group
INNER_SCALES = (1.04, 0.97, 1.0, 0.96, 1.03, 0.98, 1.01, 0.99)


def animals(count):
    """(group, animal, index within its group) of every animal."""
    return [(group, "%s%02d" % (group[0], i + 1), i) for group in GROUPS for i in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin")
    parser.add_argument("folder")
    parser.add_argument("--size", nargs=3, required=True)
    parser.add_argument("--animals", type=int, default=6, help="per group, at most %d" % len(ONL_OFFSETS_UM))
    parser.add_argument("--truth", action="store_true", help="also the truth of each volume, NAME.truth.xml beside it")
    arguments = parser.parse_args()
    volumes = os.path.join(arguments.folder, "volumes")
    os.makedirs(volumes, exist_ok=True)
    rows = []
    seed = 100
    for group, animal, index in animals(arguments.animals):
        for t, age in enumerate(AGES):
            for eye in ("OD", "OS"):
                seed += 1
                name = "%s_%s_P%d" % (animal, eye, age)
                onl = ONL_UM[group][t] + ONL_OFFSETS_UM[index]
                subprocess.run([os.path.join(arguments.bin, "strativo_synth"), "--size", *arguments.size,
                                "--seed", str(seed), "--onl-um", str(onl), "--os-um", str(OS_UM[group][t]),
                                "--inner-scale", str(INNER_SCALES[index]),
                                "--out", os.path.join(volumes, name + ".OCT")]
                               + (["--truth", os.path.join(volumes, name + ".truth.xml")] if arguments.truth else []),
                               check=True, stdout=subprocess.DEVNULL)
                rows.append((name, animal, "right" if eye == "OD" else "L", group, age, "f" if index % 2 else "m"))
    with open(os.path.join(arguments.folder, "samples.csv"), "w", newline="") as out:
        table = csv.writer(out, lineterminator="\n")
        table.writerow(["volume", "animal", "eye", "group", "time", "sex"])
        table.writerows(rows)
    with open(os.path.join(arguments.folder, "design.csv"), "w", newline="") as out:
        table = csv.writer(out, lineterminator="\n")
        table.writerow(["group", "time", "onl_um", "os_um"])
        for group in GROUPS:
            for t, age in enumerate(AGES):
                table.writerow([group, age, ONL_UM[group][t], OS_UM[group][t]])


if __name__ == "__main__":
    main()
