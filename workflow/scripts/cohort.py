"""The cohort's tables and page, from the step folders of every volume.

Each volume's steps leave their folders in the results folder (layout.py):
the step's products, or error.txt, or not_run.txt. From those this writes,
in the results folder:

  volumes.csv    one row per volume: its outcome, the step that failed and
                 why, its review flags, its report, the failed step's log,
                 the segmentation's attempts and the memory of the last (MB),
                 and the surfaces its report read (segmented or reviewed)
  index.html     the same as a page, with a thumbnail of each volume's
                 total-thickness map linked to its report
  thickness.csv  every report's thickness.csv under one header   } with a
  qc.csv         every report's qc.csv under one header          } report step

Every file is written to a temporary name and renamed, so each is complete
or absent. All paths inside are relative to the results folder, and nothing
depends on the date, so that two runs over the same volumes write the same
bytes.
"""

import csv
import html
import io
import os
import tempfile

from layout import ERROR_FILE, NOT_RUN_FILE, step_dir, step_log
from memory_attempts import last_attempt
from reviewed import REVIEWED, surfaces_of_report

OK = "ok"
FAILED = "failed"
UNFINISHED = "unfinished"

# What a report folder holds (the report program's outputs).
REPORT_PAGE = "report.html"
REPORT_TABLES = ("thickness.csv", "qc.csv")
TOTAL_THICKNESS_MAP = "map_total.png"


class VolumeOutcome:
    """How far one volume got and what its report says."""

    def __init__(self, name):
        self.name = name
        self.status = OK
        self.step = ""  # the step that failed or did not finish
        self.error = ""
        self.log = ""  # that step's log, when it has one
        self.flags = []  # (check, reason) of every raised review flag
        self.checks = 0  # review checks made
        self.report = ""  # the report page
        self.thumbnail = ""  # the total-thickness map
        self.surfaces = ""  # with a report: the document it read, segmented or reviewed
        self.attempts = ""  # the segmentation's attempts, when they were noted
        self.memory_mb = ""  # the memory its last attempt was given


def read_line(path):
    with open(path, errors="replace") as text:
        return text.read().strip()


def review_checks(qc_path):
    """(check, reason, flagged) of each row of a report's qc.csv."""
    with open(qc_path, newline="") as table:
        return [(row["check"], row.get("reason", ""), row["flagged"] == "yes") for row in csv.DictReader(table)]


SEGMENT_STEP = "segment"


def volume_outcome(results, name, steps, report_step):
    outcome = VolumeOutcome(name)
    outcome.attempts, outcome.memory_mb = last_attempt(os.path.join(results, step_log(name, SEGMENT_STEP)))
    for step in steps:
        folder = os.path.join(results, step_dir(name, step))
        if not os.path.isdir(folder):
            outcome.status, outcome.error = UNFINISHED, "the step did not finish: see the workflow's log"
        elif os.path.exists(os.path.join(folder, ERROR_FILE)):
            outcome.status, outcome.error = FAILED, read_line(os.path.join(folder, ERROR_FILE))
        elif os.path.exists(os.path.join(folder, NOT_RUN_FILE)):
            outcome.status, outcome.error = FAILED, read_line(os.path.join(folder, NOT_RUN_FILE))
        else:
            continue
        outcome.step = step
        log = step_log(name, step)
        outcome.log = log if os.path.exists(os.path.join(results, log)) else ""
        return outcome
    if report_step:
        report = step_dir(name, report_step)
        outcome.report = os.path.join(report, REPORT_PAGE)
        outcome.surfaces = surfaces_of_report(os.path.join(results, report))
        checks = review_checks(os.path.join(results, report, "qc.csv"))
        outcome.checks = len(checks)
        outcome.flags = [(check, reason) for check, reason, flagged in checks if flagged]
        if os.path.exists(os.path.join(results, report, TOTAL_THICKNESS_MAP)):
            outcome.thumbnail = os.path.join(report, TOTAL_THICKNESS_MAP)
    return outcome


def volumes_table(outcomes):
    text = io.StringIO()
    table = csv.writer(text, lineterminator="\n")
    table.writerow(["volume", "status", "step", "error", "flags", "report", "log", "attempts", "memory_mb",
                    "surfaces"])
    for o in outcomes:
        table.writerow([o.name, o.status, o.step, o.error, ";".join(c for c, _ in o.flags), o.report, o.log,
                        o.attempts, o.memory_mb, o.surfaces])
    return text.getvalue()


def joined_tables(results, outcomes, report_step, table_name):
    """One report table of every volume that has a report, under one header."""
    header, rows = None, []
    for o in outcomes:
        if o.status != OK:
            continue
        with open(os.path.join(results, step_dir(o.name, report_step), table_name)) as table:
            lines = table.read().splitlines(keepends=True)
        if header is None:
            header = lines[0]
        elif lines[0] != header:
            raise ValueError("%s of %s has another header than the others' %s" % (table_name, o.name, header.strip()))
        rows.extend(lines[1:])
    return (header or "") + "".join(rows)


def page_row(o):
    name = html.escape(o.name)
    if o.status == OK:
        outcome = "succeeded" + (" (reviewed surfaces)" if o.surfaces == REVIEWED else "")
    else:
        outcome = "%s at %s: %s" % ("failed" if o.status == FAILED else "did not finish", o.step, html.escape(o.error))
        if o.log:
            outcome += ' <a href="%s">log</a>' % html.escape(o.log)
    flags = ""
    if o.report:
        flags = "%s of %d checks" % (len(o.flags) or "none", o.checks)
        flags += "".join('<span class="flag" title="%s">%s</span>' % (html.escape(reason), html.escape(check))
                         for check, reason in o.flags)
    picture = ""
    if o.thumbnail:
        picture = '<a href="%s"><img src="%s" alt="total thickness of %s" width="200"></a>' % (
            html.escape(o.report), html.escape(o.thumbnail), name)
    report = '<a href="%s">report</a>' % html.escape(o.report) if o.report else ""
    css_class = "ok" if o.status == OK else "failed"
    return '<tr class="%s"><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n' % (
        css_class, name, outcome, flags, picture, report)


def study_link(study_page):
    """The paragraph that opens the study's page; none without a study."""
    if not study_page:
        return ""
    return '<p>The study over these volumes: <a href="%s">its page</a>.</p>\n' % html.escape(study_page)


def cohort_page(outcomes, tables, study_page=None):
    succeeded = sum(o.status == OK for o in outcomes)
    rows = "".join(page_row(o) for o in outcomes)
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Strativo cohort</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.4em 0.6em; text-align: left; vertical-align: top; }
tr.failed td:nth-child(2) { color: #a00; }
td:nth-child(3) { max-width: 24em; }
.flag { display: inline-block; margin: 0.2em 0.3em 0 0; padding: 0 0.3em; background: #fde8c8; border-radius: 0.2em; font-size: 0.9em; }
</style>
</head>
<body>
<h1>Strativo cohort</h1>
<p>%d volumes: %d succeeded, %d did not. Tables: <a href="volumes.csv">volumes.csv</a>%s.</p>
%s<p>Every thumbnail colours the total thickness over the same fixed range (its report's map_total.png), so that eyes compare at a glance.</p>
<table>
<tr><th>volume</th><th>outcome</th><th>review flags</th><th>total thickness</th><th>report</th></tr>
%s</table>
</body>
</html>
""" % (len(outcomes), succeeded, len(outcomes) - succeeded,
       "".join(', <a href="%s">%s</a>' % (t, t) for t in tables), study_link(study_page), rows)


def write_atomically(path, text):
    """Writes `text` to a file created afresh (O_EXCL, a name of its own)
    beside `path` and renames it over `path`, so that `path` is whole or as
    it was. Refuses (OSError) to replace anything but a regular file."""
    if os.path.lexists(path) and (os.path.islink(path) or not os.path.isfile(path)):
        raise OSError("%s is not a regular file; the cohort does not replace it" % path)
    descriptor, partial = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                                           dir=os.path.dirname(path) or ".")
    try:
        with os.fdopen(descriptor, "w") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(partial, 0o644)
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise


def volume_outcomes(results, names, steps, report_step=None):
    """The outcome of every volume, in the order of `names`."""
    return [volume_outcome(results, name, steps, report_step) for name in names]


def write_cohort(results, names, steps, report_step=None, study_page=None):
    """Writes the cohort's files into the results folder; its page links
    `study_page` (relative to the results folder) when given."""
    outcomes = volume_outcomes(results, names, steps, report_step)
    if report_step:
        for table_name in REPORT_TABLES:
            write_atomically(os.path.join(results, table_name), joined_tables(results, outcomes, report_step, table_name))
    write_atomically(os.path.join(results, "volumes.csv"), volumes_table(outcomes))
    write_atomically(os.path.join(results, "index.html"), cohort_page(outcomes, REPORT_TABLES if report_step else (),
                                                                         study_page))
    return outcomes
