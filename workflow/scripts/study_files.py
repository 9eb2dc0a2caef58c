"""How the study writes its folder: every file created afresh (O_EXCL) in a
staging folder of its own beside the target, and the whole folder renamed
into place, so that study/ holds one run's files or none.

    with staged_folder(target) as staging:
        with create_new(os.path.join(staging, "eyes.csv")) as out: ...
    # here target holds what staging held

A failure inside the block leaves target as it was and removes the staging
folder. Refused: a target that is a link or not a folder (it is never
replaced), and a target holding an input (`keep`).
"""

import contextlib
import os
import shutil
import tempfile


class StudyFolderError(ValueError):
    pass


def create_new(path, binary=False):
    """A file opened for writing that did not exist before (O_EXCL)."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    return os.fdopen(descriptor, "wb" if binary else "w", **({} if binary else {"encoding": "utf-8", "newline": ""}))


def write_new(path, text):
    with create_new(path) as out:
        out.write(text)


def refuse_unsafe_target(target, keep):
    if os.path.islink(target) or (os.path.lexists(target) and not os.path.isdir(target)):
        raise StudyFolderError("%s is a link or not a folder: the study does not replace it" % target)
    real = os.path.realpath(target)
    for path in keep:
        if os.path.realpath(path).startswith(real + os.sep):
            raise StudyFolderError("%s lies inside %s, which the study replaces: move it elsewhere" % (path, target))


@contextlib.contextmanager
def staged_folder(target, keep=()):
    """A fresh folder beside `target` that replaces it when the block ends."""
    refuse_unsafe_target(target, keep)
    parent = os.path.dirname(os.path.abspath(target))
    staging = tempfile.mkdtemp(prefix="." + os.path.basename(target) + ".", suffix=".partial", dir=parent)
    try:
        yield staging
        os.chmod(staging, 0o755)
        if os.path.isdir(target):
            old = tempfile.mkdtemp(prefix="." + os.path.basename(target) + ".", suffix=".old", dir=parent)
            os.rename(target, os.path.join(old, "previous"))
            os.rename(staging, target)
            shutil.rmtree(old)
        else:
            os.rename(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
