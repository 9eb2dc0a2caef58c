#!/usr/bin/env python3
"""A volume's surfaces in the formats where researchers analyse them, written
by StrativoExport into the volume's export step (config's `exports`).

    exports.py --program STRATIVO_EXPORT --volume F.OCT --surfaces S.xml
               --out FOLDER --name NAME [--options=OPTIONS] FORMAT ...

writes FOLDER/NAME.npz, NAME.csv, NAME.nii.gz or NAME.eye, one for each
FORMAT, in the order given, each by one run of StrativoExport with OPTIONS
(the report's --voxel-size and --disc-radius, so that the exports measure
what the report measures). The first export that fails stops the others:
its standard error is passed on and its exit status is this script's, so
that run_step.py records the program's own reason.

The formats:

  npz         heights, names, voxel size, undefined mask, thickness maps
  npz+volume  the same with the volume (uint16, B-scans x A-scans x depth)
  csv         the depths in long form
  nifti       a label volume for ITK-SNAP, as deep as the volume
  eye         the volume and its surfaces for eyepy
"""

import argparse
import shlex
import subprocess
import sys


class Export:
    def __init__(self, to, suffix, with_volume):
        self.to = to  # StrativoExport's --to
        self.suffix = suffix  # of the file written
        self.with_volume = with_volume  # the volume is given (--volume)


FORMATS = {
    "npz": Export("npz", ".npz", False),
    "npz+volume": Export("npz", ".npz", True),
    "csv": Export("csv", ".csv", False),
    "nifti": Export("nifti", ".nii.gz", True),
    "eye": Export("eye", ".eye", True),
}

DEFAULT = ["npz"]


class ExportsError(Exception):
    pass


def chosen_exports(setting):
    """The formats config's `exports` names, in its order, each once: a YAML
    list, or a text of names separated by commas or spaces (as --config
    gives it); empty for none. Raises ExportsError for a name that is no
    format, and for npz and npz+volume together (both write NAME.npz)."""
    if setting is None:
        return []
    names = setting.replace(",", " ").split() if isinstance(setting, str) else [str(n).strip() for n in setting]
    chosen = []
    for name in names:
        if name not in FORMATS:
            raise ExportsError("exports: %r is not one of %s" % (name, ", ".join(FORMATS)))
        if name not in chosen:
            chosen.append(name)
    if "npz" in chosen and "npz+volume" in chosen:
        raise ExportsError("exports: choose one of npz and npz+volume (both write NAME.npz)")
    return chosen


def export_files(name, chosen):
    """The files the export step of the volume `name` writes."""
    return [name + FORMATS[f].suffix for f in chosen]


def export_command(program, export_format, volume, surfaces, options, folder, name):
    """StrativoExport's command line for one format."""
    export = FORMATS[export_format]
    command = [program, "--to", export.to]
    if export.with_volume:
        command += ["--volume", volume]
    return command + shlex.split(options) + [surfaces, "%s/%s%s" % (folder, name, export.suffix)]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--volume", required=True)
    parser.add_argument("--surfaces", required=True)
    parser.add_argument("--out", required=True, help="the folder the files go to")
    parser.add_argument("--name", required=True, help="the volume's name, the files' stem")
    parser.add_argument("--options", default="", help="StrativoExport's further options, as one text")
    parser.add_argument("formats", nargs="+", choices=list(FORMATS))
    return parser.parse_args(argv)


def main(argv):
    arguments = parse_arguments(argv)
    for export_format in arguments.formats:
        command = export_command(arguments.program, export_format, arguments.volume, arguments.surfaces,
                                 arguments.options, arguments.out, arguments.name)
        print("$ " + " ".join(shlex.quote(part) for part in command), flush=True)
        status = subprocess.run(command).returncode
        if status != 0:
            return status if status > 0 else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
