#!/usr/bin/env python3
"""Runs one program for one step of one volume and records its outcome.

    run_step.py --out STEP_DIR --log LOG [--after DIR ...] [--stdout FILE]
                [--expect FILE ...] [--record FILE=TEXT ...]
                [--attempt N --attempts MAX --mem-mb MB] -- PROGRAM ARGUMENT ...

The step's folder STEP_DIR appears complete or not at all: the program
writes into a fresh temporary folder beside it ("{out}" in an argument
stands for that folder), which is renamed to STEP_DIR at the end. The folder
then holds either

  - the program's products (it exited with status 0 and wrote every
    --expect file; with --stdout, its standard output is that file), with
    each --record FILE holding its TEXT (what the step read, say), or
  - error.txt: one line saying why the step failed, or
  - not_run.txt: one line naming the earlier step (an --after folder) that
    did not succeed, in which case the program is not started.

A failed volume is a result, not an error of the workflow: this script exits
0 in all three cases, so that the other volumes and the cohort go on. It
exits non-zero only when it cannot record an outcome at all.

With --attempt, the step is attempt N of at most MAX, given MB megabytes of
memory ("{mem_gb}" in an argument stands for them in gigabytes, for
Strativo's --memory-limit). Each attempt is noted beside the log
(memory_attempts.py). One that ends for its memory while attempts remain
records no outcome: it leaves no step folder and exits 1, so that Snakemake
runs the step again with a larger request, and the log keeps every
attempt's output. The last attempt records its outcome as above.

The log gets the command line, the program's standard output (unless it is
the product) and then its standard error.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys

import memory_attempts
from layout import ERROR_FILE, NOT_RUN_FILE

OUT_PLACEHOLDER = "{out}"
MEMORY_PLACEHOLDER = "{mem_gb}"


def record_argument(text):
    """(FILE, TEXT) from FILE=TEXT; FILE a plain name inside the step's folder."""
    name, equals, value = text.partition("=")
    if not equals or not name or os.sep in name or name in (os.curdir, os.pardir):
        raise argparse.ArgumentTypeError("not FILE=TEXT with a plain file name: %r" % text)
    return name, value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, help="the step's folder")
    parser.add_argument("--log", required=True, help="the step's log file")
    parser.add_argument("--after", action="append", default=[], help="an earlier step's folder")
    parser.add_argument("--stdout", help="file in the step's folder that receives standard output")
    parser.add_argument("--expect", action="append", default=[], help="file the program must write")
    parser.add_argument("--record", action="append", default=[], type=record_argument,
                        help="FILE=TEXT: a file of one line the step's folder gets beside the products")
    parser.add_argument("--attempt", type=int, help="this attempt's number, from 1")
    parser.add_argument("--attempts", type=int, default=1, help="the most attempts the step gets")
    parser.add_argument("--mem-mb", type=int, help="the memory this attempt was given, megabytes")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- PROGRAM ARGUMENT ...")
    arguments = parser.parse_args(argv)
    if arguments.attempt is not None and (arguments.attempt < 1 or arguments.mem_mb is None):
        parser.error("--attempt takes a number from 1 and needs --mem-mb")
    if arguments.command[:1] == ["--"]:
        arguments.command = arguments.command[1:]
    if not arguments.command:
        parser.error("no program given after --")
    return arguments


def unsuccessful_step(step_dirs):
    """The name of the first earlier step that failed or did not run."""
    for step_dir in step_dirs:
        if any(os.path.exists(os.path.join(step_dir, name)) for name in (ERROR_FILE, NOT_RUN_FILE)):
            return os.path.basename(os.path.normpath(step_dir))
    return None


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def describe_status(returncode):
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "signal %d" % -returncode
        hint = " (out of memory?)" if -returncode == signal.SIGKILL else ""
        return "killed by %s%s" % (name, hint)
    return "exit status %d" % returncode


def run_program(command, stdout_path, log):
    """Runs the command; returns (status, standard output, standard error).

    Standard output goes to stdout_path when given, else into the log after
    the command line; standard error is returned and logged by the caller.
    """
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    try:
        if stdout_path:
            with open(stdout_path, "wb") as product:
                completed = subprocess.run(command, stdout=product, stderr=subprocess.PIPE)
            output = ""
        else:
            completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            output = completed.stdout.decode(errors="replace")
            log.write(output)
    except OSError as error:
        return None, "", "cannot start %s: %s" % (command[0], error.strerror)
    return completed.returncode, output, completed.stderr.decode(errors="replace")


def failure_message(status, output, errors, missing):
    """One line: what the program said last, and how it ended."""
    if status is None:
        return errors
    if status == 0:
        return "exited without writing " + ", ".join(missing)
    said = last_line(errors) or last_line(output)
    return "%s (%s)" % (said, describe_status(status)) if said else describe_status(status)


def write_line(path, text):
    with open(path, "w") as out:
        out.write(text + "\n")


def program_command(arguments, staging):
    command = [part.replace(OUT_PLACEHOLDER, staging) for part in arguments.command]
    if arguments.mem_mb is not None:
        gigabytes = "%d.%03d" % divmod(arguments.mem_mb, 1000)  # exact: never above the request
        command = [part.replace(MEMORY_PLACEHOLDER, gigabytes) for part in command]
    return command


def tries_again(arguments, status, errors, log):
    """Whether this attempt ended for its memory with attempts left; it is
    then noted with the need the program named, for the next request."""
    if arguments.attempt is None or not memory_attempts.ended_for_memory(status):
        return False
    notes = memory_attempts.notes_path(arguments.log)
    need = memory_attempts.named_need_mb(errors)
    memory_attempts.note_memory_end(notes, arguments.attempt, need)
    if arguments.attempt >= arguments.attempts:
        return False
    log.write("attempt %d of %d ended for its memory with %d MB (%s); the next asks for more\n"
              % (arguments.attempt, arguments.attempts, arguments.mem_mb,
                 "needs %d MB" % need if need else describe_status(status)))
    return True


def run_step(arguments):
    out = os.path.normpath(arguments.out)
    staging = os.path.join(os.path.dirname(out) or ".", "." + os.path.basename(out) + ".partial")
    shutil.rmtree(staging, ignore_errors=True)  # left by a run that was stopped
    os.makedirs(staging)
    os.makedirs(os.path.dirname(arguments.log) or ".", exist_ok=True)
    later_attempt = arguments.attempt is not None and arguments.attempt > 1

    with open(arguments.log, "a" if later_attempt else "w") as log:
        earlier = unsuccessful_step(arguments.after)
        if earlier:
            message = "not run: the %s step did not succeed" % earlier
            log.write(message + "\n")
            write_line(os.path.join(staging, NOT_RUN_FILE), message)
        else:
            if arguments.attempt is not None:
                memory_attempts.note_start(memory_attempts.notes_path(arguments.log), arguments.attempt,
                                           arguments.mem_mb)
            command = program_command(arguments, staging)
            stdout_path = os.path.join(staging, arguments.stdout) if arguments.stdout else None
            status, output, errors = run_program(command, stdout_path, log)
            if errors:
                log.write(errors if errors.endswith("\n") else errors + "\n")
            missing = [name for name in arguments.expect if not os.path.exists(os.path.join(staging, name))]
            if status != 0 and tries_again(arguments, status, errors, log):
                shutil.rmtree(staging)
                return 1
            if status != 0 or missing:
                message = failure_message(status, output, errors, missing)
                log.write("step failed: " + message + "\n")
                # Whatever the program left half-written goes: the folder
                # holds the reason alone.
                shutil.rmtree(staging)
                os.makedirs(staging)
                write_line(os.path.join(staging, ERROR_FILE), message)
            else:
                for name, text in arguments.record:
                    write_line(os.path.join(staging, name), text)

    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)
    return 0


def main(argv):
    return run_step(parse_arguments(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
