#!/usr/bin/env python3
"""Tells Snakemake (the profile's "cluster-status" command) whether a Slurm
job is running, succeeded or failed: one of "running", "success", "failed".

The job's state comes from Slurm's accounting (sacct) where the cluster
keeps it, and otherwise from the controller (scontrol), which remembers a
finished job for a few minutes (MinJobAge).
"""

import subprocess
import sys

RUNNING_STATES = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "REQUEUE_HOLD",
                  "REQUEUE_FED", "RESIZING", "SIGNALING", "STAGE_OUT", "RESV_DEL_HOLD", "SPECIAL_EXIT"}


def command_output(command):
    """Standard output of `command`, or "" when it fails."""
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True)
    except OSError:
        return ""
    return done.stdout if done.returncode == 0 else ""


def accounted_state(jobid):
    lines = command_output(["sacct", "--jobs", jobid, "--allocations", "--noheader", "--parsable2",
                            "--format=State"]).split()
    return lines[0] if lines else ""  # "CANCELLED by 0" splits into words


def controller_state(jobid):
    for field in command_output(["scontrol", "--oneliner", "show", "job", jobid]).split():
        if field.startswith("JobState="):
            return field[len("JobState="):]
    return ""


def snakemake_status(state):
    if state == "COMPLETED":
        return "success"
    if state in RUNNING_STATES:
        return "running"
    if state:
        return "failed"  # FAILED, CANCELLED, TIMEOUT, OUT_OF_MEMORY, NODE_FAIL, ...
    # Slurm no longer knows the job (no accounting, and the controller has
    # forgotten it): whether its outputs exist decides, as Snakemake checks
    # them after a success.
    return "success"


def main(jobid):
    print(snakemake_status(accounted_state(jobid) or controller_state(jobid)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
