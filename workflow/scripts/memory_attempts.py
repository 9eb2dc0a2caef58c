"""The memory a segmentation asks for on each attempt, and the notes its
attempts leave beside its log.

The first attempt asks for strativo_volume_info's request (mem_mb: the usual
peak of a run on the volume's grid with a margin). An attempt that ends for
its memory (Slurm's OUT_OF_MEMORY or the kernel's kill, both a SIGKILL,
exit status 137 through a shell; or Strativo's own refusal, status 3, which
names the least the run needs) is followed by one that asks for that need,
never less than GROWTH times the last request, never more than the bound
(bound_mb, what no run on the grid can exceed), nor more than the memory
the workflow may give all jobs together (one machine).

Every attempt notes what it asked for when it starts, and when it ends for
its memory what it was told it needs, in logs/segment.attempts.json:

    {"attempts": [{"attempt": 1, "mem_mb": 9661, "need_mb": 10480}, {"attempt": 2, "mem_mb": 14492}]}

An attempt killed from outside (Slurm) notes nothing at its end: the next
request then follows from the last one alone. The cohort's volumes.csv
takes the number of attempts and the memory of the last from the notes.
"""

import json
import math
import os
import re
import signal
import tempfile

GROWTH = 1.5
REFUSAL_STATUS = 3  # Strativo: a graph, or the run, cannot fit under its memory limit
KILLED_STATUS = 128 + signal.SIGKILL  # a SIGKILL reported through a shell
NOTES_SUFFIX = ".attempts.json"

_NEED = re.compile(r"needs at least ([0-9]+(?:\.[0-9]+)?) GB")


def notes_path(log_path):
    """The notes beside a step's log (logs/segment.log -> logs/segment.attempts.json)."""
    stem, _ = os.path.splitext(log_path)
    return stem + NOTES_SUFFIX


def read_notes(path):
    """The attempts noted at `path`, oldest first; [] when there are none or
    the file cannot be read (the requests then follow from the volume's
    figures alone)."""
    try:
        with open(path) as text:
            attempts = json.load(text).get("attempts", [])
    except (OSError, ValueError, AttributeError):
        return []
    return [a for a in attempts if isinstance(a, dict) and isinstance(a.get("attempt"), int)]


def write_notes(path, attempts):
    """Replaces the notes whole: a temporary beside them, renamed."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    descriptor, partial = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(descriptor, "w") as out:
            json.dump({"attempts": attempts}, out)
            out.write("\n")
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise


def note_start(path, attempt, mem_mb):
    """Attempt `attempt` starts with `mem_mb`; a first attempt begins the notes anew."""
    attempts = [] if attempt <= 1 else [a for a in read_notes(path) if a["attempt"] < attempt]
    attempts.append({"attempt": attempt, "mem_mb": mem_mb})
    write_notes(path, attempts)


def note_memory_end(path, attempt, need_mb):
    """Attempt `attempt` ended for its memory; `need_mb` what Strativo named, or None."""
    attempts = read_notes(path)
    for entry in attempts:
        if entry["attempt"] == attempt and need_mb is not None:
            entry["need_mb"] = need_mb
    write_notes(path, attempts)


def ended_for_memory(status):
    """Whether a program's exit status (subprocess's: negative for a signal)
    says it ended for its memory: Strativo's refusal, or a SIGKILL, which is
    how the kernel's out-of-memory killer and Slurm's memory enforcement stop
    a process."""
    return status in (REFUSAL_STATUS, KILLED_STATUS, -signal.SIGKILL)


def named_need_mb(text):
    """The need in MB (10^6 bytes) in Strativo's refusal ("needs at least
    12.34 GB"), or None."""
    found = _NEED.findall(text or "")
    return math.ceil(float(found[-1]) * 1000) if found else None


def next_request_mb(last_mb, need_mb, bound_mb):
    """The request after one that ended for its memory."""
    wanted = max(math.ceil(last_mb * GROWTH), need_mb or 0)
    return max(last_mb, min(wanted, bound_mb))


def request_mb(first_mb, bound_mb, attempts, attempt, limit_mb=None):
    """The request of attempt `attempt` (1, 2, ...) of a volume whose first
    request is `first_mb` and bound `bound_mb`, from the notes `attempts` of
    the earlier ones; at most `limit_mb` when given."""
    by_number = {a["attempt"]: a for a in attempts}
    cap = lambda mb: min(mb, limit_mb) if limit_mb else mb
    request = cap(first_mb)
    for earlier in range(1, attempt):
        noted = by_number.get(earlier, {})
        last = noted.get("mem_mb", request)
        request = cap(next_request_mb(last, noted.get("need_mb"), max(bound_mb, first_mb)))
    return request


def last_attempt(log_path):
    """(attempts, mem_mb of the last) from the notes beside a log, or ("", "")."""
    attempts = read_notes(notes_path(log_path))
    if not attempts:
        return "", ""
    last = max(attempts, key=lambda a: a["attempt"])
    return last["attempt"], last.get("mem_mb", "")
