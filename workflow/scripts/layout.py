"""Where the workflow keeps each volume's results, relative to the results
folder, and how a step's folder records its outcome (see run_step.py)."""

import os

VOLUMES_DIR = "volumes"

# A step's folder holds the step's products, or one of these files with a
# one-line reason.
ERROR_FILE = "error.txt"  # the program failed
NOT_RUN_FILE = "not_run.txt"  # an earlier step did not succeed


def step_dir(name, step):
    """The folder of one step of the volume `name`."""
    return os.path.join(VOLUMES_DIR, name, step)


def step_log(name, step):
    """The log of one step of the volume `name`: the program's output."""
    return os.path.join(VOLUMES_DIR, name, "logs", step + ".log")
