"""Reviewed documents: the surfaces a user has corrected with StrativoReview,
which the report of their volume reads in place of Strativo's own.

A reviewed document lies in the reviewed folder (config's `reviewed`, by
default `reviewed/` in the results folder) as NAME.reviewed.xml, the name
StrativoReview gives a corrected copy of NAME.xml; its companions (the
edits, the review's grade and notes) may lie beside it. The segmentation is
never run again for it: only the volume's report, and so the cohort's
tables, take it up.
"""

import os

from layout import step_dir

REVIEWED_DIR = "reviewed"  # the reviewed folder's default, inside the results folder
REVIEWED_SUFFIX = ".reviewed.xml"

# What the report of a volume read, as its folder records it in
# SURFACES_FILE and the cohort lists it.
SEGMENTED = "segmented"
REVIEWED = "reviewed"
SURFACES_FILE = "surfaces.txt"


def reviewed_folder(results, configured):
    """The reviewed folder: `configured` when given (relative to the folder
    snakemake starts in), else reviewed/ in the results folder."""
    return os.path.normpath(configured) if configured else os.path.join(results, REVIEWED_DIR)


def segmented_document(results, name):
    """Strativo's own document of the volume `name`."""
    return os.path.join(results, step_dir(name, "segment"), name + ".xml")


def reviewed_document(reviewed, name):
    """Where the reviewed document of the volume `name` is looked for."""
    return os.path.join(reviewed, name + REVIEWED_SUFFIX)


def report_surfaces(results, reviewed, name):
    """(SEGMENTED or REVIEWED, path): the document the volume's report reads,
    the reviewed one whenever it is there."""
    document = reviewed_document(reviewed, name)
    if os.path.lexists(document):
        return REVIEWED, document
    return SEGMENTED, segmented_document(results, name)


def reviewed_inputs(reviewed, name):
    """The reviewed document as an input of the volume's report, so that the
    report is made again when it appears or changes: none while there is
    no such file. A link that leads nowhere is no input (Snakemake would
    refuse the whole workflow), but report_surfaces still names it, so that
    the report fails on it with the reason."""
    document = reviewed_document(reviewed, name)
    return [document] if os.path.exists(document) else []


def misplaced_reviews(results, reviewed, names):
    """One line for each reviewed document left where no report looks for it:
    beside Strativo's document in the segment step's folder, where
    StrativoReview saves without --out, and which goes when that step is
    redone."""
    lines = []
    for name in names:
        beside = os.path.join(results, step_dir(name, "segment"), name + REVIEWED_SUFFIX)
        wanted = reviewed_document(reviewed, name)
        if os.path.exists(beside) and not os.path.lexists(wanted):
            lines.append("%s is not used: move it to %s, or save the review with --out %s" % (beside, wanted, wanted))
    return lines


def surfaces_of_report(report_folder):
    """What a report folder says it read: SEGMENTED or REVIEWED. A report
    made before reviewed documents were taken up read Strativo's."""
    record = os.path.join(report_folder, SURFACES_FILE)
    if not os.path.exists(record):
        return SEGMENTED
    with open(record, errors="replace") as text:
        return text.read().strip()
