"""A cohort's study: from its reports and a sample sheet to the study's
tables, figures and page in RESULTS/study/.

    write_study(results, volumes, sheet, settings, steps, report_step, export_step)

reads each listed volume's report (thickness.csv, profile.csv, qc.csv) and,
where the export step wrote NAME.npz, its thickness maps; turns the scan's
quadrants into the eye's (study_orientation.py); leaves out the volumes that
failed, and the flagged ones when settings say exclude_flagged; computes the
statistics (study_stats.py) and writes, through one staging folder that
replaces study/ whole (study_files.py):

  volumes.csv       every volume of the sheet or the cohort: included or why not
  eyes.csv          one row per volume, layer and region
  groups.csv        per group, time, layer and region: mean over animals
  comparisons.csv   each group against the reference, per time and over time
  variance.csv      per layer: the mixed model's animal, eye and residual SD
  wide/LAYER.csv    rows the times, one column per animal (Prism, R)
  plots/            time courses, spider plots, maps, residuals (PNG, SVG)
  study.html        the page (study_page.py)

Nothing depends on the date: two runs over the same reports write the same
bytes. Cost: the model fits, a few seconds to a minute for a few hundred
layer-region pairs, and some tenths of a second a figure.
"""

import csv
import io
import math
import os
import sys
import warnings

import numpy
import pandas

import study_page
import study_plots
import study_stats
from cohort import OK, volume_outcomes
from layout import step_dir
from study_files import staged_folder, write_new
from study_orientation import QUADRANTS, anatomical_region, as_right_eye, axis_of, signed_axis_position
from study_config import STUDY_DIR
from study_sheet import format_time

PAGE = "study.html"
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
RINGS = ("inner", "middle", "outer")
REGIONS = ["all", *RINGS] + ["%s %s" % (ring, quadrant) for ring in RINGS for quadrant in QUADRANTS]


def safe_text(value):
    """A text cell as the report's tables write it: a leading ' where a
    spreadsheet would run it as a formula."""
    text = str(value)
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def read_rows(path):
    with open(path, newline="", encoding="utf-8", errors="replace") as table:
        return list(csv.DictReader(table))


def number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return math.nan
    return value


class Volume:
    """One volume of the sheet and what the study makes of it."""

    def __init__(self, sample, outcome):
        self.sample = sample
        self.outcome = outcome
        self.flags = len(outcome.flags)
        self.reason = ""  # why it is left out; empty when included


def chosen_volumes(sheet, outcomes, exclude_flagged):
    volumes = []
    for sample in sheet.rows:
        volume = Volume(sample, outcomes[sample.volume])
        o = volume.outcome
        if o.status != OK:
            volume.reason = "%s at %s: %s" % ("failed" if o.status == "failed" else "did not finish", o.step, o.error)
        elif exclude_flagged and o.flags:
            volume.reason = "flagged (%s) and exclude_flagged is set" % ", ".join(check for check, _ in o.flags)
        volumes.append(volume)
    return volumes


def sample_columns(sample, covariate_columns):
    columns = {"volume": sample.volume, "animal": sample.animal, "eye": sample.eye, "group": sample.group,
               "time": sample.time if sample.time is not None else math.nan}
    columns.update({c: sample.covariates[c] for c in covariate_columns})
    return columns


def eye_rows(results, volume, covariate_columns, orientation, report_step):
    """eyes.csv's rows of one included volume, from its report."""
    report = os.path.join(results, step_dir(volume.sample.volume, report_step))
    sample = volume.sample
    rows = []
    for row in read_rows(os.path.join(report, "thickness.csv")):
        rows.append(dict(sample_columns(sample, covariate_columns), layer=row["layer"],
                         region=anatomical_region(row["sector"], sample.eye, orientation),
                         thickness_um=number(row["mean_um"]), columns=int(row["columns"]),
                         surfaces=volume.outcome.surfaces, flags=volume.flags))
    return rows


def profile_rows(results, volume, orientation, report_step):
    """The report's profile bins as signed positions along the eye's axes."""
    report = os.path.join(results, step_dir(volume.sample.volume, report_step))
    sample = volume.sample
    rows = []
    for row in read_rows(os.path.join(report, "profile.csv")):
        middle = (number(row["from_um"]) + number(row["to_um"])) / 2
        axis, position = signed_axis_position(sample.eye, row["direction"], middle, orientation)
        rows.append(dict(animal=sample.animal, group=sample.group,
                         time=sample.time if sample.time is not None else math.nan, layer=row["layer"], axis=axis,
                         position_um=round(position, 1), thickness_um=number(row["mean_um"])))
    return rows


def group_profile(profile):
    """Per group, time, layer, axis and position: mean and SEM of animals
    (each animal's eyes averaged first)."""
    keys = ["group", "time", "layer", "axis", "position_um"]
    animals = profile.dropna(subset=["thickness_um"]).groupby(keys + ["animal"], dropna=False)["thickness_um"].mean()
    summary = animals.groupby(keys, dropna=False).agg(["mean", "std", "count"]).reset_index()
    summary["sem_um"] = summary["std"] / numpy.sqrt(summary["count"])
    return summary.rename(columns={"mean": "mean_um"})


def map_of(results, volume, layer, orientation, export_step):
    """The layer's thickness map of one volume as a right eye, or None
    where its export holds none."""
    name = volume.sample.volume
    path = os.path.join(results, step_dir(name, export_step), name + ".npz") if export_step else ""
    if not path or not os.path.exists(path):
        return None, None
    with numpy.load(path) as arrays:
        key = "thickness_" + layer
        if key not in arrays.files:
            return None, None
        picture = numpy.array(arrays[key], dtype=float)
        if "undefined" in arrays.files:
            picture[arrays["undefined"]] = numpy.nan
        voxel = arrays["voxel_size_um"]
    spacing = (voxel[1], voxel[0])
    if axis_of(orientation["x_plus"]) == "vertical":
        spacing = spacing[::-1]
    return as_right_eye(picture, volume.sample.eye, orientation), spacing


def nanmean(pictures):
    """The mean map of `pictures`, column by column, of the columns that
    have a value; NaN where none has."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a column no picture has
        return numpy.nanmean(numpy.stack(pictures), axis=0)


def group_maps(results, included, layer, orientation, export_step, times):
    """({(group, time): mean map over animals}, spacing), or (None, reason)."""
    by_animal, spacing = {}, None
    for volume in included:
        picture, volume_spacing = map_of(results, volume, layer, orientation, export_step)
        if picture is None:
            return None, "the export step wrote no NAME.npz for %s (add npz to exports)" % volume.sample.volume
        key = (volume.sample.group, volume.sample.time, volume.sample.animal)
        by_animal.setdefault(key, []).append(picture)
        spacing = spacing or volume_spacing
    shapes = {p.shape for pictures in by_animal.values() for p in pictures}
    if len(shapes) != 1:
        return None, "the volumes' grids differ (%s)" % ", ".join("%d x %d" % s[::-1] for s in sorted(shapes))
    animals = {key: nanmean(pictures) for key, pictures in by_animal.items()}
    means = {}
    for (group, time, _), picture in animals.items():
        means.setdefault((group, time), []).append(picture)
    return {key: nanmean(pictures) for key, pictures in means.items()}, spacing


def formatted(table):
    """A table's text: thickness and estimates to 0.01 um, p to three
    significant digits, text guarded against spreadsheets, NaN empty."""
    out = io.StringIO()
    frame = table.copy()
    for column in frame.columns:
        if column in ("p", "p_adjusted"):
            frame[column] = [("%.3g" % v) if pandas.notna(v) else "" for v in frame[column]]
        elif column == "time":
            frame[column] = [format_time(v) if isinstance(v, float) and pandas.notna(v) else
                             ("" if isinstance(v, float) else safe_text(v)) for v in frame[column]]
        elif frame[column].dtype.kind == "f":
            frame[column] = [("%.2f" % v) if pandas.notna(v) else "" for v in frame[column]]
        elif frame[column].dtype.kind == "O":
            frame[column] = [safe_text(v) for v in frame[column]]
    frame.to_csv(out, index=False, lineterminator="\n")
    return out.getvalue()


def safe_file_name(layer):
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in layer)


def volume_table(volumes, unlisted, report_step):
    rows = [dict(volume=v.sample.volume, animal=v.sample.animal, eye=v.sample.eye, group=v.sample.group,
                 time=v.sample.time if v.sample.time is not None else math.nan,
                 status="left out" if v.reason else "included", reason=v.reason, flags=v.flags,
                 report=os.path.join("..", v.outcome.report) if v.outcome.report else "") for v in volumes]
    rows += [dict(volume=name, animal="", eye="", group="", time=math.nan, status="left out",
                  reason="not in the sample sheet", flags="", report="") for name in unlisted]
    return pandas.DataFrame(rows, columns=["volume", "animal", "eye", "group", "time", "status", "reason", "flags",
                                           "report"])


def ordered_eyes(rows, columns, groups):
    eyes = pandas.DataFrame(rows, columns=columns)
    eyes["region_order"] = eyes["region"].map({r: i for i, r in enumerate(REGIONS)}).fillna(len(REGIONS))
    eyes["group_order"] = eyes["group"].map({g: i for i, g in enumerate(groups)})
    eyes = eyes.sort_values(["group_order", "time", "animal", "eye", "region_order"], kind="stable")
    return eyes.drop(columns=["region_order", "group_order"]).reset_index(drop=True)


def write_study(results, volumes_by_name, sheet, settings, steps, report_step, export_step, progress=None):
    """Writes RESULTS/study/ whole; returns its page's path."""
    say = progress or (lambda text: print("study: " + text, file=sys.stderr))
    outcomes = {o.name: o for o in volume_outcomes(results, [s.volume for s in sheet.rows], steps, report_step)}
    volumes = chosen_volumes(sheet, outcomes, settings.exclude_flagged)
    included = [v for v in volumes if not v.reason]
    groups = sheet.groups()
    reference = settings.reference or groups[0]
    if reference not in groups:
        raise ValueError("the reference group %s is not in the sample sheet (its groups: %s)" % (
            reference, ", ".join(groups)))
    groups = [reference] + [g for g in groups if g != reference]
    say("%d of %d volumes of the sheet included" % (len(included), len(volumes)))

    columns = ["volume", "animal", "eye", "group", "time", *sheet.covariate_columns, "layer", "region",
               "thickness_um", "columns", "surfaces", "flags"]
    rows, profile = [], []
    for volume in included:
        rows.extend(eye_rows(results, volume, sheet.covariate_columns, settings.orientation, report_step))
        profile.extend(profile_rows(results, volume, settings.orientation, report_step))
    eyes = ordered_eyes(rows, columns, groups)
    layers = list(dict.fromkeys(eyes["layer"]))
    times = sorted(eyes["time"].dropna().unique()) or [math.nan]

    summary = study_stats.group_summary(eyes)
    animals = study_stats.animal_means(eyes)
    comparisons, variance, diagnostics = study_stats.compare_groups(
        eyes, reference, settings.time_unit,
        lambda done, total, layer, region: done % 16 == 0 and say("models: %d of %d layer-regions" % (done, total)),
        settings.covariates)
    profiles = group_profile(pandas.DataFrame(profile, columns=["animal", "group", "time", "layer", "axis",
                                                                "position_um", "thickness_um"]))

    def time_label(time):
        return "" if pandas.isna(time) else "%s %s" % (format_time(time), settings.time_unit)

    target = os.path.join(results, STUDY_DIR)
    with staged_folder(target, keep=[sheet.path]) as staging:
        tables = {"volumes.csv": volume_table(volumes, sheet.unlisted, report_step), "eyes.csv": eyes,
                  "groups.csv": summary, "comparisons.csv": comparisons, "variance.csv": variance}
        for name, table in tables.items():
            write_new(os.path.join(staging, name), formatted(table))
        os.mkdir(os.path.join(staging, "wide"))
        for layer in layers:
            write_new(os.path.join(staging, "wide", safe_file_name(layer) + ".csv"),
                      formatted(study_stats.wide_table(eyes, layer)))
        plots = os.path.join(staging, "plots")
        os.mkdir(plots)
        figures = {}
        for i, layer in enumerate(layers, start=1):
            say("figures of %s (%d of %d layers)" % (layer, i, len(layers)))
            figures[layer] = layer_figures(plots, layer, groups, times, summary, animals, profiles, comparisons,
                                           diagnostics, results, included, settings, export_step, time_label)
        page = study_page.study_page(study_page.PageContext(
            sheet=sheet, settings=settings, reference=reference, groups=groups, times=times, layers=layers,
            volumes=volumes, summary=summary, comparisons=comparisons, variance=variance, figures=figures,
            volumes_by_name=volumes_by_name, results=results, time_label=time_label))
        write_new(os.path.join(staging, PAGE), page)
    say("written: " + os.path.join(target, PAGE))
    return os.path.join(target, PAGE)


def layer_figures(plots, layer, groups, times, summary, animals, profiles, comparisons, diagnostics, results,
                  included, settings, export_step, time_label):
    """The figures of one layer: {kind: file stem or a reason there is none}."""
    stem = safe_file_name(layer)
    made = {}
    at_all = summary[(summary["layer"] == layer) & (summary["region"] == "all")]
    if len(times) > 1:
        study_plots.time_course(plots, "time_" + stem, layer, groups, at_all,
                                animals[(animals["layer"] == layer) & (animals["region"] == "all")],
                                settings.time_unit)
        made["time"] = "time_" + stem
    layer_profile = profiles[profiles["layer"] == layer]
    if not layer_profile.empty:
        study_plots.spider(plots, "spider_" + stem, layer, groups, layer_profile, times, time_label)
        made["spider"] = "spider_" + stem
    means, spacing = group_maps(results, included, layer, settings.orientation, export_step, times)
    if means is None:
        made["maps_missing"] = spacing
    else:
        columns = [(group, {time: (means[(group, time)], ()) for time in times if (group, time) in means}, False)
                   for group in groups]
        for group in groups[1:]:
            by_time = {}
            for time in times:
                if (group, time) in means and (groups[0], time) in means:
                    by_time[time] = (means[(group, time)] - means[(groups[0], time)],
                                     held_regions(comparisons, layer, group, groups[0], time))
            columns.append(("%s - %s" % (group, groups[0]), by_time, True))
        study_plots.maps(plots, "maps_" + stem, layer, columns, times, spacing, settings.disc_um, time_label)
        made["maps"] = "maps_" + stem
    if layer in diagnostics:
        fitted, residual, model = diagnostics[layer]
        study_plots.residuals(plots, "residuals_" + stem, layer, fitted, residual, model)
        made["residuals"] = "residuals_" + stem
    return made


def held_regions(comparisons, layer, group, reference, time, alpha=0.05):
    """The regions whose difference at `time` holds after adjustment."""
    rows = comparisons[(comparisons["layer"] == layer) & (comparisons["contrast"] == "%s - %s" % (group, reference))]
    rows = rows[rows["time"].isna()] if pandas.isna(time) else rows[rows["time"] == time]
    return set(rows[rows["p_adjusted"] < alpha]["region"])
