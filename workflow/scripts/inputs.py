"""The volumes of a batch: a folder of .OCT files, or a list of them."""

import glob
import os


class InputError(ValueError):
    pass


def listed_paths(list_file):
    """Paths from a text file, one a line; blank lines and # comments skipped.
    Relative paths are taken from the list's own folder."""
    base = os.path.dirname(os.path.abspath(list_file))
    with open(list_file) as lines:
        entries = [line.strip() for line in lines]
    return [os.path.join(base, e) for e in entries if e and not e.startswith("#")]


def volume_paths(spec):
    """Absolute paths of the volumes `spec` names: a folder (its .OCT files,
    any case of the extension), a text file listing them, or a list."""
    if isinstance(spec, (list, tuple)):
        paths = [str(p) for p in spec]
    elif not spec:
        raise InputError("no input given: set input=FOLDER (of .OCT files) or input=LIST (a file naming them)")
    elif os.path.isdir(spec):
        paths = sorted(p for p in glob.glob(os.path.join(glob.escape(spec), "*")) if p.lower().endswith(".oct"))
        if not paths:
            raise InputError("no .OCT files in %s" % spec)
    elif os.path.isfile(spec):
        paths = listed_paths(spec)
    else:
        raise InputError("input %s is neither a folder of .OCT files nor a file listing them" % spec)
    return [os.path.abspath(p) for p in paths]


def volumes_by_name(paths):
    """{name: path}, a volume's name being its file name without the
    extension; two volumes of one name would share their results."""
    volumes = {}
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        if name in volumes:
            raise InputError("two volumes are named %s: %s and %s" % (name, volumes[name], path))
        volumes[name] = path
    return volumes
