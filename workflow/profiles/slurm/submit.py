#!/usr/bin/env python3
"""Submits one Snakemake job script to Slurm and prints the job's id.

Snakemake (the profile's "cluster" command) calls it with the job script's
path. The job's rule, wildcards, log, threads and resources are in the
script's "# properties = {...}" line; they become sbatch's options: the
job's name, its memory (mem_mb, given to Slurm in MiB), cores (threads),
time limit (runtime, minutes), partition and account when set, and
slurm_extra. Slurm's own output of the job goes beside the step's log.
"""

import json
import os
import shlex
import subprocess
import sys

PROPERTIES_PREFIX = "# properties = "


def job_properties(jobscript):
    with open(jobscript) as script:
        for line in script:
            if line.startswith(PROPERTIES_PREFIX):
                return json.loads(line[len(PROPERTIES_PREFIX):])
    raise SystemExit("submit.py: no job properties in " + jobscript)


def mem_mib(resources):
    if "mem_mib" in resources:
        return int(resources["mem_mib"])
    return -(-int(resources["mem_mb"]) * 10**6 // 2**20)  # rounded up


def job_name(properties):
    wildcards = properties.get("wildcards", {})
    return "-".join(["strativo", properties["rule"]] + [str(v) for v in wildcards.values()])


def slurm_output(properties):
    """Beside the step's log, or Slurm's default place without one."""
    logs = properties.get("log", [])
    if not logs:
        return []
    return ["--output=" + os.path.splitext(logs[0])[0] + ".slurm-%j.log"]


def sbatch_arguments(properties):
    resources = properties.get("resources", {})
    arguments = ["--parsable", "--job-name=" + job_name(properties), "--nodes=1", "--ntasks=1",
                 "--cpus-per-task=%d" % int(properties.get("threads", 1))]
    if "mem_mb" in resources or "mem_mib" in resources:
        arguments.append("--mem=%dM" % mem_mib(resources))
    if resources.get("runtime"):
        arguments.append("--time=%d" % int(resources["runtime"]))
    for option, resource in (("--partition", "slurm_partition"), ("--account", "slurm_account")):
        if resources.get(resource):
            arguments.append("%s=%s" % (option, resources[resource]))
    arguments += slurm_output(properties)
    arguments += shlex.split(resources.get("slurm_extra") or "")
    return arguments


def main(jobscript):
    command = ["sbatch"] + sbatch_arguments(job_properties(jobscript)) + [jobscript]
    submitted = subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True)
    if submitted.returncode != 0:
        return submitted.returncode  # sbatch has said why on standard error
    print(submitted.stdout.strip().split(";")[0])  # "id" or "id;cluster"
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[-1]))
