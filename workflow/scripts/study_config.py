"""The study's settings in config/config.yaml, checked when the workflow
starts: no study without `samples`, else the checked sample sheet and how
the study reads it. Light: imports nothing of the statistics, so that a
cohort without a study needs none of them."""

import os

from study_orientation import OrientationError, chosen_orientation
from study_sheet import SheetError, read_sheet

STUDY_DIR = "study"


class StudyConfigError(ValueError):
    pass


class Settings:
    """What the study takes from the config."""

    def __init__(self, reference, time_unit, exclude_flagged, orientation, disc_um, reviewed_folder, covariates=()):
        self.covariates = list(covariates)  # sheet columns every model adjusts for
        self.reference = reference
        self.time_unit = time_unit
        self.exclude_flagged = exclude_flagged
        self.orientation = orientation
        self.disc_um = disc_um
        self.reviewed_folder = reviewed_folder

    def parameters(self):
        """What a change of redoes the study (the sheet itself is an input)."""
        return "reference=%s time_unit=%s exclude_flagged=%s x_plus=%s y_plus=%s disc_um=%g covariates=%s" % (
            self.reference, self.time_unit, self.exclude_flagged, self.orientation["x_plus"],
            self.orientation["y_plus"], self.disc_um, ",".join(self.covariates))


def disc_radius(report_options, default=250.0):
    """The nerve-head disc's radius the reports were made with (their
    --disc-radius, else StrativoReport's default)."""
    words = str(report_options or "").split()
    for i, word in enumerate(words[:-1]):
        if word == "--disc-radius":
            try:
                return float(words[i + 1])
            except ValueError:
                break
    return default


def flag(value, name):
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in ("true", "yes", "1"):
        return True
    if text in ("false", "no", "0", ""):
        return False
    raise StudyConfigError("%s must be true or false, not %r" % (name, value))


def study_of_config(config, cohort_names, reviewed_folder):
    """(sheet, settings) when config names a sample sheet, else None.
    StudyConfigError with every fault, one a line."""
    path = str(config.get("samples") or "")
    if not path:
        return None
    try:
        sheet = read_sheet(path, cohort_names)
        orientation = chosen_orientation(config)
    except (SheetError, OrientationError) as error:
        raise StudyConfigError(str(error))
    reference = str(config.get("reference_group") or "")
    if reference and reference not in sheet.groups():
        raise StudyConfigError("reference_group %s is not a group of %s (its groups: %s)" % (
            reference, path, ", ".join(sheet.groups())))
    covariates = config.get("study_covariates") or []
    if isinstance(covariates, str):
        covariates = [covariates]
    unknown = [str(c) for c in covariates if str(c) not in sheet.covariate_columns]
    if unknown:
        raise StudyConfigError("study_covariates names %s, not a covariate column of %s (its covariates: %s)" % (
            ", ".join(unknown), path, ", ".join(sheet.covariate_columns) or "none"))
    settings = Settings(reference or sheet.groups()[0], str(config.get("time_unit") or "days"),
                        flag(config.get("exclude_flagged", False), "exclude_flagged"), orientation,
                        disc_radius(config.get("report_options")), os.path.abspath(reviewed_folder),
                        [str(c) for c in covariates])
    return sheet, settings
