"""A study's sample sheet: which animal, eye, group and time each volume is.

The sheet (config's `samples`) is a CSV or TSV file with a header. Required
columns: volume (the volume's name as the workflow names it: its file name
without .OCT), animal, eye, group; optional: time (a number, its unit
config's `time_unit`); any other column is a covariate, carried into the
study's tables as it is written.

    sheet = read_sheet(path, cohort_names)   # raises SheetError
    sheet.rows       # one Sample per listed volume, in the sheet's order
    sheet.warnings   # one line per cohort volume the sheet does not name

The whole sheet is checked before anything is computed, and every fault is
one line naming the sheet's line (the header is line 1).
"""

import csv
import math
import os

REQUIRED = ("volume", "animal", "eye", "group")
TIME = "time"

# The eye as a sheet may write it, in any case, and as the study names it.
EYE_SPELLINGS = {"od": "OD", "right": "OD", "r": "OD", "os": "OS", "left": "OS", "l": "OS"}


class SheetError(ValueError):
    """Every fault of a sheet, one line each, in `lines`."""

    def __init__(self, lines):
        super().__init__("\n".join(lines))
        self.lines = lines


class Sample:
    """One row of the sheet, checked: the eye is OD or OS, the time a float
    or None where the sheet has no time column."""

    def __init__(self, line, volume, animal, eye, group, time, covariates):
        self.line = line
        self.volume = volume
        self.animal = animal
        self.eye = eye
        self.group = group
        self.time = time
        self.covariates = covariates  # {column: text}, in the sheet's column order


class Sheet:
    def __init__(self, path, rows, covariate_columns, has_time, warnings, unlisted):
        self.path = path
        self.rows = rows
        self.covariate_columns = covariate_columns
        self.has_time = has_time
        self.warnings = warnings
        self.unlisted = unlisted  # cohort volumes the sheet does not name

    def groups(self):
        """The groups in the order the sheet first names them."""
        return list(dict.fromkeys(row.group for row in self.rows))


def canonical_eye(text):
    """OD or OS for an accepted spelling, else None."""
    return EYE_SPELLINGS.get(text.strip().lower())


def parsed_time(text):
    """The time as a finite float, else None."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def delimiter_of(path, header_line):
    """Tab for a .tsv file or a header with tabs and no commas, else comma."""
    if path.lower().endswith(".tsv") or ("\t" in header_line and "," not in header_line):
        return "\t"
    return ","


def read_table(path):
    """(header, [(line number, {column: text})]) of a CSV or TSV file;
    blank lines skipped."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as text:
            content = text.read()
    except OSError as error:
        raise SheetError(["%s: cannot read the sample sheet: %s" % (path, error.strerror)])
    except UnicodeDecodeError:
        raise SheetError(["%s: the sample sheet is not UTF-8 text" % path])
    lines = content.splitlines()
    if not lines or not lines[0].strip():
        raise SheetError(["%s: the sample sheet is empty; its first line must be the header" % path])
    reader = csv.reader(lines, delimiter=delimiter_of(path, lines[0]))
    header = [column.strip() for column in next(reader)]
    rows = []
    for number, cells in enumerate(reader, start=2):
        if not any(cell.strip() for cell in cells):
            continue
        if len(cells) > len(header):
            raise SheetError(["%s line %d: %d cells under a header of %d columns" % (path, number, len(cells), len(header))])
        cells += [""] * (len(header) - len(cells))
        rows.append((number, {column: cell.strip() for column, cell in zip(header, cells)}))
    return header, rows


def header_faults(path, header):
    lines = []
    missing = [column for column in REQUIRED if column not in header]
    if missing:
        lines.append("%s line 1: the header lacks the column%s %s (required: %s)" % (
            path, "s" if len(missing) > 1 else "", ", ".join(missing), ", ".join(REQUIRED)))
    repeated = sorted({column for column in header if header.count(column) > 1})
    if repeated:
        lines.append("%s line 1: the header names %s more than once" % (path, ", ".join(repeated)))
    return lines


def row_faults(path, number, cells, has_time, cohort):
    """The faults of one row, each a line; none when it is sound."""
    where = "%s line %d" % (path, number)
    lines = ["%s: no %s" % (where, column) for column in REQUIRED if not cells[column]]
    if cells["volume"] and cells["volume"] not in cohort:
        lines.append("%s: volume %s is not in the cohort (its volumes are named after their .OCT files)" % (
            where, cells["volume"]))
    if cells["eye"] and canonical_eye(cells["eye"]) is None:
        lines.append("%s: eye %r is not OD or OS (right, left, R and L are accepted in any case)" % (where, cells["eye"]))
    if has_time and parsed_time(cells[TIME]) is None:
        lines.append("%s: time %r is not a number" % (where, cells[TIME]))
    return lines


def repeated_faults(path, samples):
    """Two rows of one volume, or of one animal, eye and time."""
    lines = []
    first_of_volume, first_of_eye = {}, {}
    for sample in samples:
        earlier = first_of_volume.setdefault(sample.volume, sample.line)
        if earlier != sample.line:
            lines.append("%s line %d: volume %s is already on line %d" % (path, sample.line, sample.volume, earlier))
        key = (sample.animal, sample.eye, sample.time)
        earlier = first_of_eye.setdefault(key, sample.line)
        if earlier != sample.line:
            when = "" if sample.time is None else " at time %s" % format_time(sample.time)
            lines.append("%s line %d: animal %s, eye %s%s is already on line %d" % (
                path, sample.line, sample.animal, sample.eye, when, earlier))
    return lines


def format_time(value):
    """A time as the tables write it: 14 rather than 14.0."""
    return "%d" % value if float(value).is_integer() else repr(float(value))


def read_sheet(path, cohort_names):
    """The checked sheet at `path` for a cohort of the volumes `cohort_names`;
    SheetError with every fault otherwise."""
    header, table = read_table(path)
    faults = header_faults(path, header)
    if faults:
        raise SheetError(faults)
    if not table:
        raise SheetError(["%s: the sample sheet has a header and no rows" % path])
    has_time = TIME in header
    covariate_columns = [column for column in header if column not in REQUIRED and column != TIME]
    cohort = set(cohort_names)
    samples = []
    for number, cells in table:
        faults_of_row = row_faults(path, number, cells, has_time, cohort)
        faults.extend(faults_of_row)
        if not faults_of_row:
            samples.append(Sample(number, cells["volume"], cells["animal"], canonical_eye(cells["eye"]), cells["group"],
                                  parsed_time(cells[TIME]) if has_time else None,
                                  {column: cells[column] for column in covariate_columns}))
    faults.extend(repeated_faults(path, samples))
    if faults:
        raise SheetError(faults)
    listed = {sample.volume for sample in samples}
    unlisted = [name for name in cohort_names if name not in listed]
    warnings = ["%s: volume %s of the cohort is not in the sheet; the study leaves it out" % (
        os.path.basename(path), name) for name in unlisted]
    return Sheet(path, samples, covariate_columns, has_time, warnings, unlisted)
