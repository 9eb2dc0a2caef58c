"""The study's pure parts on small tables made here: the sample sheet's
checks (study_sheet.py), the scan's axes in the eye's terms and the maps
turned to a right eye (study_orientation.py), the summaries and the
models' fallbacks (study_stats.py), the study folder's replacement
(study_files.py) and the cohort page's link to the study (cohort.py). The
study end to end, on generated volumes: workflow_study_test.py.

    python3 -m pytest tests/study_test.py
"""

import os
import sys

import numpy
import pandas
import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "workflow", "scripts")
sys.path.insert(0, SCRIPTS)
import cohort  # noqa: E402
import study_config  # noqa: E402
import study_files  # noqa: E402
import study_orientation  # noqa: E402
import study_sheet  # noqa: E402
import study_stats  # noqa: E402

COHORT = ["m1_OD", "m1_OS", "m2_OD", "m2_OS", "m3_OD"]
HEADER = "volume,animal,eye,group,time,sex\n"
GOOD_ROWS = ("m1_OD,m1,OD,wt,14,f\n"
             "m1_OS,m1,os,wt,14,f\n"
             "m2_OD,m2,Right,rd,14,m\n"
             "m2_OS,m2,l,rd,14,m\n"
             "m3_OD,m3,R,rd,14,m\n")


def sheet_file(tmp_path, text, name="samples.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


# ---------------------------------------------------------------- the sheet

def test_a_sound_sheet_names_each_volume_its_eye_in_any_spelling_and_its_covariates(tmp_path):
    sheet = study_sheet.read_sheet(sheet_file(tmp_path, HEADER + GOOD_ROWS), COHORT)
    assert [(s.volume, s.animal, s.eye, s.group, s.time) for s in sheet.rows] == [
        ("m1_OD", "m1", "OD", "wt", 14.0), ("m1_OS", "m1", "OS", "wt", 14.0), ("m2_OD", "m2", "OD", "rd", 14.0),
        ("m2_OS", "m2", "OS", "rd", 14.0), ("m3_OD", "m3", "OD", "rd", 14.0)]
    assert sheet.covariate_columns == ["sex"] and sheet.rows[2].covariates == {"sex": "m"}
    assert sheet.groups() == ["wt", "rd"] and sheet.warnings == [] and sheet.has_time


def test_a_tsv_sheet_without_times_is_read_alike(tmp_path):
    text = "volume\tanimal\teye\tgroup\n" + "".join("\t".join(r.split(",")[:4]) + "\n" for r in GOOD_ROWS.splitlines())
    sheet = study_sheet.read_sheet(sheet_file(tmp_path, text, "samples.tsv"), COHORT)
    assert [s.eye for s in sheet.rows] == ["OD", "OS", "OD", "OS", "OD"]
    assert not sheet.has_time and {s.time for s in sheet.rows} == {None}


def test_a_cohort_volume_the_sheet_does_not_name_is_a_warning_and_left_out(tmp_path):
    path = sheet_file(tmp_path, HEADER + GOOD_ROWS.replace("m3_OD,m3,R,rd,14,m\n", ""))
    sheet = study_sheet.read_sheet(path, COHORT)
    assert sheet.unlisted == ["m3_OD"]
    assert sheet.warnings == ["samples.csv: volume m3_OD of the cohort is not in the sheet; the study leaves it out"]
    assert "m3_OD" not in [s.volume for s in sheet.rows]


# name, the sheet's text, the one line of its fault (after the path)
SHEET_FAULTS = [
    ("a volume the cohort does not hold", HEADER + GOOD_ROWS + "m9_OD,m9,OD,wt,14,f\n",
     " line 7: volume m9_OD is not in the cohort (its volumes are named after their .OCT files)"),
    ("an eye that is not accepted", HEADER + GOOD_ROWS.replace("m2,l,", "m2,left eye,"),
     " line 5: eye 'left eye' is not OD or OS (right, left, R and L are accepted in any case)"),
    ("two rows of one animal, eye and time", HEADER + GOOD_ROWS.replace("m1_OS,m1,os", "m1_OS,m1,OD"),
     " line 3: animal m1, eye OD at time 14 is already on line 2"),
    ("a time that is not a number", HEADER + GOOD_ROWS.replace("m2,Right,rd,14", "m2,Right,rd,P14"),
     " line 4: time 'P14' is not a number"),
    ("a time that is not finite", HEADER + GOOD_ROWS.replace("m2,Right,rd,14", "m2,Right,rd,nan"),
     " line 4: time 'nan' is not a number"),
    ("a volume on two rows", HEADER + GOOD_ROWS + "m1_OD,m1,OD,wt,30,f\n", " line 7: volume m1_OD is already on line 2"),
    ("an empty required cell", HEADER + GOOD_ROWS.replace("m3_OD,m3,R,rd", "m3_OD,,R,rd"), " line 6: no animal"),
    ("a header without a required column", HEADER.replace("eye,", "side,") + GOOD_ROWS,
     " line 1: the header lacks the column eye (required: volume, animal, eye, group)"),
    ("a column named twice", HEADER.replace("sex", "group") + GOOD_ROWS, " line 1: the header names group more than once"),
    ("a row longer than the header", HEADER + GOOD_ROWS + "m3_OD,m3,R,rd,14,m,extra\n",
     " line 7: 7 cells under a header of 6 columns"),
    ("a header alone", HEADER, ": the sample sheet has a header and no rows"),
    ("an empty file", "", ": the sample sheet is empty; its first line must be the header"),
]


@pytest.mark.parametrize("name, text, fault", SHEET_FAULTS, ids=[c[0] for c in SHEET_FAULTS])
def test_a_faulty_sheet_is_refused_with_one_line_naming_the_row(tmp_path, name, text, fault):
    path = sheet_file(tmp_path, text)
    with pytest.raises(study_sheet.SheetError) as refused:
        study_sheet.read_sheet(path, COHORT)
    assert refused.value.lines == [path + fault]


def test_every_fault_of_a_sheet_is_listed_before_anything_is_computed(tmp_path):
    text = HEADER + GOOD_ROWS.replace("m1,os", "m1,X").replace("m2,l,rd,14", "m2,l,rd,late")
    path = sheet_file(tmp_path, text)
    with pytest.raises(study_sheet.SheetError) as refused:
        study_sheet.read_sheet(path, COHORT)
    assert [line[len(path):].split(":")[0] for line in refused.value.lines] == [" line 3", " line 5"]


def test_a_missing_sheet_is_named(tmp_path):
    with pytest.raises(study_sheet.SheetError, match="cannot read the sample sheet"):
        study_sheet.read_sheet(str(tmp_path / "none.csv"), COHORT)


# name, config, the fault
STUDY_CONFIG_FAULTS = [
    ("a reference group the sheet lacks", {"reference_group": "ko"}, "reference_group ko is not a group of"),
    ("exclude_flagged neither true nor false", {"exclude_flagged": "sometimes"}, "exclude_flagged must be true or false"),
    ("an orientation of one axis", {"scan_orientation": {"x_plus": "left", "y_plus": "right"}}, "lie on one axis"),
    ("an orientation of no direction", {"scan_orientation": {"x_plus": "nasal"}}, "must be right, left, superior"),
    ("an orientation's unknown setting", {"scan_orientation": {"z_plus": "up"}}, "has no setting z_plus"),
    ("a covariate the sheet lacks", {"study_covariates": ["litter"]}, "study_covariates names litter, not a covariate"),
]


@pytest.mark.parametrize("name, settings, fault", STUDY_CONFIG_FAULTS, ids=[c[0] for c in STUDY_CONFIG_FAULTS])
def test_study_settings_refused(tmp_path, name, settings, fault):
    config = dict(samples=sheet_file(tmp_path, HEADER + GOOD_ROWS), **settings)
    with pytest.raises(study_config.StudyConfigError, match=fault):
        study_config.study_of_config(config, COHORT, str(tmp_path / "reviewed"))


def test_no_sheet_no_study_and_a_sheet_gives_its_settings(tmp_path):
    assert study_config.study_of_config({"samples": ""}, COHORT, "r") is None
    config = {"samples": sheet_file(tmp_path, HEADER + GOOD_ROWS), "report_options": "--disc-radius 40"}
    _, settings = study_config.study_of_config(config, COHORT, "r")
    assert (settings.reference, settings.time_unit, settings.exclude_flagged, settings.disc_um) == ("wt", "days", False,
                                                                                                   40.0)
    assert settings.orientation == {"x_plus": "right", "y_plus": "inferior"}


# ---------------------------------------------------------------- orientation

DEFAULT = study_orientation.DEFAULT
ROTATED = {"x_plus": "superior", "y_plus": "right"}  # vertical B-scans, stepped left to right

# name, orientation, eye, scan direction, the eye's direction
ORIENTATION_CASES = [
    ("OD x+", DEFAULT, "OD", "x+", "nasal"), ("OD x-", DEFAULT, "OD", "x-", "temporal"),
    ("OD y+", DEFAULT, "OD", "y+", "inferior"), ("OD y-", DEFAULT, "OD", "y-", "superior"),
    ("OS x+", DEFAULT, "OS", "x+", "temporal"), ("OS x-", DEFAULT, "OS", "x-", "nasal"),
    ("OS y+", DEFAULT, "OS", "y+", "inferior"), ("OS y-", DEFAULT, "OS", "y-", "superior"),
    ("rotated OD x+", ROTATED, "OD", "x+", "superior"), ("rotated OD y+", ROTATED, "OD", "y+", "nasal"),
    ("rotated OS y+", ROTATED, "OS", "y+", "temporal"), ("rotated OS x-", ROTATED, "OS", "x-", "inferior"),
]


@pytest.mark.parametrize("name, orientation, eye, direction, expected", ORIENTATION_CASES,
                         ids=[c[0] for c in ORIENTATION_CASES])
def test_the_scans_quadrants_in_the_eyes_terms(name, orientation, eye, direction, expected):
    assert study_orientation.anatomical_direction(eye, direction, orientation) == expected
    assert study_orientation.anatomical_region("middle " + direction, eye, orientation) == "middle " + expected


def test_the_whole_area_and_the_rings_keep_their_names():
    assert [study_orientation.anatomical_region(s, "OS", DEFAULT) for s in ("all", "inner", "outer")] == [
        "all", "inner", "outer"]


# name, orientation, eye, the profile's direction and distance, (axis, signed distance)
PROFILE_CASES = [
    ("OD nasal is positive", DEFAULT, "OD", "x+", ("nasal-temporal", 75.0)),
    ("OS temporal is negative", DEFAULT, "OS", "x+", ("nasal-temporal", -75.0)),
    ("superior is positive", DEFAULT, "OS", "y-", ("superior-inferior", 75.0)),
    ("inferior is negative", DEFAULT, "OD", "y+", ("superior-inferior", -75.0)),
]


@pytest.mark.parametrize("name, orientation, eye, direction, expected", PROFILE_CASES, ids=[c[0] for c in PROFILE_CASES])
def test_profile_bins_lie_on_the_eyes_axes(name, orientation, eye, direction, expected):
    assert study_orientation.signed_axis_position(eye, direction, 75.0, orientation) == expected


SCAN = numpy.array([[0, 1, 2], [3, 4, 5]])  # [y, x]: B-scan 0 holds 0 1 2

# name, orientation, eye, the map as a right eye (rows superior to inferior,
# columns temporal to nasal), worked by hand
MAP_CASES = [
    ("OD as scanned", DEFAULT, "OD", [[0, 1, 2], [3, 4, 5]]),
    ("OS mirrored", DEFAULT, "OS", [[2, 1, 0], [5, 4, 3]]),
    ("rotated OD: x+ superior, y+ nasal", ROTATED, "OD", [[2, 5], [1, 4], [0, 3]]),
    ("rotated OS: x+ superior, y+ temporal", ROTATED, "OS", [[5, 2], [4, 1], [3, 0]]),
]


@pytest.mark.parametrize("name, orientation, eye, expected", MAP_CASES, ids=[c[0] for c in MAP_CASES])
def test_maps_are_shown_as_a_right_eye(name, orientation, eye, expected):
    assert study_orientation.as_right_eye(SCAN, eye, orientation).tolist() == expected


# ---------------------------------------------------------------- statistics

def eyes_table(rows):
    """rows: (animal, eye, group, time, thickness) of one layer and region."""
    return pandas.DataFrame([dict(volume="%s_%s_%s" % (a, e, t), animal=a, eye=e, group=g, time=t, layer="ONL",
                                  region="all", thickness_um=v) for a, e, g, t, v in rows])


def test_group_summaries_take_animals_as_the_unit():
    eyes = eyes_table([("a", "OD", "wt", 14.0, 10.0), ("a", "OS", "wt", 14.0, 12.0), ("b", "OD", "wt", 14.0, 14.0),
                       ("b", "OS", "wt", 14.0, 14.0), ("c", "OD", "wt", 14.0, 14.0)])
    row = study_stats.group_summary(eyes).iloc[0]
    # Animal means 11, 14, 14: mean 13, SD sqrt(3), t(2) = 4.303 for 95%.
    assert (row["n_animals"], row["n_eyes"]) == (3, 5)
    assert row["mean_um"] == pytest.approx(13.0)
    assert row["sd_um"] == pytest.approx(numpy.sqrt(3.0))
    assert row["sem_um"] == pytest.approx(1.0)
    assert (row["ci_low_um"], row["ci_high_um"]) == pytest.approx((13 - 4.3027, 13 + 4.3027), abs=1e-3)


def two_groups(eyes_per_animal, animals_per_group, shift=5.0):
    rng = numpy.random.default_rng(3)
    rows = []
    for group, offset in (("wt", 0.0), ("rd", -shift)):
        for i in range(animals_per_group):
            animal = rng.normal(0, 1)
            for eye in ("OD", "OS")[:eyes_per_animal]:
                rows.append(("%s%d" % (group, i), eye, group, 14.0, 60 + offset + animal + rng.normal(0, 0.5)))
    return eyes_table(rows)


# name, eyes per animal, animals per group, the model's name starts with
MODEL_CASES = [
    ("both eyes: the mixed model", 2, 6, study_stats.MIXED),
    ("one eye per animal: OLS on animal means", 1, 6, "OLS on animal means (one observation per animal)"),
    ("one animal per group: no model", 1, 1, "none: too few animals for any model"),
]


@pytest.mark.parametrize("name, eyes_per_animal, animals, model", MODEL_CASES, ids=[c[0] for c in MODEL_CASES])
def test_the_comparison_names_the_model_it_could_fit(name, eyes_per_animal, animals, model):
    comparisons, _, _ = study_stats.compare_groups(two_groups(eyes_per_animal, animals), "wt", "days")
    row = comparisons.iloc[0]
    assert row["contrast"] == "rd - wt" and row["model"].startswith(model)
    if not model.startswith("none"):
        assert row["ci_low_um"] < -5.0 < row["ci_high_um"] and row["p_adjusted"] < 0.05


def test_the_slope_of_time_compares_the_courses():
    rows = []
    for group, slope in (("wt", 0.0), ("rd", -0.5)):
        for i in range(5):
            for t in (14.0, 30.0, 60.0):
                for eye, noise in (("OD", 0.3), ("OS", -0.2)):
                    rows.append(("%s%d" % (group, i), eye, group, t, 60 + i * 0.7 + slope * (t - 14) + noise))
    comparisons, _, _ = study_stats.compare_groups(eyes_table(rows), "wt", "days")
    slope = comparisons[comparisons["contrast"].str.contains("slope")].iloc[0]
    assert slope["contrast"] == "rd - wt: slope in um/days (group x time)"
    assert slope["estimate_um"] == pytest.approx(-0.5, abs=0.01)
    at_60 = comparisons[comparisons["time"] == 60.0].iloc[0]
    assert at_60["estimate_um"] == pytest.approx(-23.0, abs=0.1)


def test_a_covariate_the_models_adjust_for_removes_its_confounding():
    # Males are 4 um thicker; the wild types are mostly male, the rd mice
    # mostly female, and the groups do not differ otherwise.
    rows = []
    for group, sexes in (("wt", "mmmmf"), ("rd", "mffff")):
        for i, sex in enumerate(sexes):
            for eye, noise in (("OD", 0.2), ("OS", -0.2)):
                rows.append(("%s%d" % (group, i), eye, group, 14.0, 60 + (4 if sex == "m" else 0) + noise))
    eyes = eyes_table(rows)
    eyes["sex"] = [("mmmmf" if r[2] == "wt" else "mffff")[int(r[0][-1])] for r in rows]
    plain, _, _ = study_stats.compare_groups(eyes, "wt", "days")
    adjusted, _, _ = study_stats.compare_groups(eyes, "wt", "days", covariates=["sex"])
    assert plain.iloc[0]["estimate_um"] == pytest.approx(-2.4, abs=0.01)
    assert adjusted.iloc[0]["estimate_um"] == pytest.approx(0.0, abs=0.01)
    assert adjusted.iloc[0]["model"].endswith(", adjusted for sex")


def test_wide_tables_hold_one_column_per_animal_of_its_eyes_mean():
    eyes = eyes_table([("a", "OD", "wt", 14.0, 10.0), ("a", "OS", "wt", 14.0, 12.0), ("b", "OD", "rd", 14.0, 8.0),
                       ("a", "OD", "wt", 30.0, 9.0)])
    table = study_stats.wide_table(eyes, "ONL")
    assert list(table.columns) == ["time", "wt:a", "rd:b"]
    assert table.fillna(-1).values.tolist() == [[14.0, 11.0, 8.0], [30.0, 9.0, -1]]


# ---------------------------------------------------------------- the study's folder

def test_the_study_folder_is_replaced_whole_or_left_as_it_was(tmp_path):
    target = tmp_path / "study"
    target.mkdir()
    (target / "old.csv").write_text("old")
    with pytest.raises(RuntimeError):
        with study_files.staged_folder(str(target)) as staging:
            study_files.write_new(os.path.join(staging, "new.csv"), "new")
            raise RuntimeError("a figure failed")
    assert os.listdir(target) == ["old.csv"] and os.listdir(tmp_path) == ["study"]
    with study_files.staged_folder(str(target)) as staging:
        study_files.write_new(os.path.join(staging, "new.csv"), "new")
    assert os.listdir(target) == ["new.csv"] and os.listdir(tmp_path) == ["study"]


def test_a_study_folder_that_is_a_link_or_holds_the_sheet_is_not_replaced(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", tmp_path / "study")
    with pytest.raises(study_files.StudyFolderError, match="is a link or not a folder"):
        with study_files.staged_folder(str(tmp_path / "study")):
            pass
    (tmp_path / "results" / "study").mkdir(parents=True)
    sheet = sheet_file(tmp_path / "results" / "study", HEADER)
    with pytest.raises(study_files.StudyFolderError, match="lies inside"):
        with study_files.staged_folder(str(tmp_path / "results" / "study"), keep=[sheet]):
            pass
    assert os.listdir(tmp_path / "results" / "study") == ["samples.csv"]


def test_a_file_is_never_written_over():
    with pytest.raises(FileExistsError):
        study_files.create_new(__file__)


def test_the_cohort_page_links_a_study_only_when_there_is_one(tmp_path):
    outcomes = [cohort.VolumeOutcome("eye")]
    without = cohort.cohort_page(outcomes, ())
    assert "study" not in without
    linked = cohort.cohort_page(outcomes, (), "study/study.html")
    assert linked.replace('<p>The study over these volumes: <a href="study/study.html">its page</a>.</p>\n', "") == without


# ---------------------------------------------------------------- the study over report folders

STEPS = ["grid", "segment", "upgrade", "report"]
SECTORS = ["all", "inner", "middle", "outer"] + ["%s %s" % (r, q) for r in ("inner", "middle", "outer")
                                                 for q in ("x+", "y+", "x-", "y-")]


def make_report(results, name, onl_um, flagged=False, failed=False):
    """A volume's step folders as the workflow leaves them, its report
    holding an ONL of onl_um everywhere but 5 um more in the x+ sectors."""
    for step in STEPS:
        folder = os.path.join(results, "volumes", name, step)
        os.makedirs(folder)
        if failed and step == "segment":
            sheet_file_at(folder, "error.txt", "Strativo: the volume is cut short (exit status 1)\n")
            return  # the later steps' folders are left absent
    report = os.path.join(results, "volumes", name, "report")
    sheet_file_at(report, "report.html", "<html></html>")
    sheet_file_at(report, "surfaces.txt", "segmented\n")
    sheet_file_at(report, "qc.csv", "volume,check,value,threshold,flagged,reason\n%s,too thin: ONL,1,0,%s,r\n" % (
        name, "yes" if flagged else "no"))
    rows = "".join("%s,ONL,%s,10,%.2f,1.00,0,0\n" % (name, s, onl_um + (5 if s.endswith("x+") else 0)) for s in SECTORS)
    sheet_file_at(report, "thickness.csv", "volume,layer,sector,columns,mean_um,sd_um,min_um,max_um\n" + rows)
    profile = "".join("%s,ONL,%s,40.00,90.00,10,%.2f\n" % (name, d, onl_um) for d in ("x+", "y+", "x-", "y-"))
    sheet_file_at(report, "profile.csv", "volume,layer,direction,from_um,to_um,columns,mean_um\n" + profile)


def sheet_file_at(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as out:
        out.write(text)


def test_the_study_leaves_out_what_failed_was_excluded_or_is_unlisted_and_says_why(tmp_path):
    import study

    results = str(tmp_path / "results")
    volumes = {}
    rows = []
    for group, onl in (("wt", 60.0), ("rd", 30.0)):
        for i in range(3):
            for eye in ("OD", "OS"):
                name = "%s%d_%s" % (group, i, eye)
                make_report(results, name, onl + i, flagged=(name == "wt1_OS"), failed=(name == "rd2_OS"))
                volumes[name] = "/data/%s.OCT" % name
                rows.append("%s,%s%d,%s,%s\n" % (name, group, i, eye, group))
    make_report(results, "spare", 45.0)
    volumes["spare"] = "/data/spare.OCT"
    sheet = sheet_file(tmp_path, "volume,animal,eye,group\n" + "".join(rows))
    config = {"samples": sheet, "exclude_flagged": True}
    parsed, settings = study_config.study_of_config(config, list(volumes), str(tmp_path / "reviewed"))
    page = study.write_study(results, volumes, parsed, settings, STEPS, "report", None, progress=lambda text: None)

    listed = {r["volume"]: r for r in pandas.read_csv(os.path.join(results, "study", "volumes.csv"),
                                                       keep_default_na=False).to_dict("records")}
    assert listed["rd2_OS"]["reason"] == "failed at segment: Strativo: the volume is cut short (exit status 1)"
    assert listed["wt1_OS"]["reason"] == "flagged (too thin: ONL) and exclude_flagged is set"
    assert listed["spare"]["reason"] == "not in the sample sheet"
    assert {v for v, r in listed.items() if r["status"] == "included"} == set(volumes) - {"rd2_OS", "wt1_OS", "spare"}
    eyes = pandas.read_csv(os.path.join(results, "study", "eyes.csv"))
    # x+ is nasal in right eyes and temporal in left ones.
    nasal = eyes[eyes["region"] == "inner nasal"].set_index("volume")["thickness_um"]
    assert nasal["wt0_OD"] == 65.0 and nasal["wt0_OS"] == 60.0
    groups = pandas.read_csv(os.path.join(results, "study", "groups.csv"))
    rd_all = groups[(groups["group"] == "rd") & (groups["region"] == "all")].iloc[0]
    assert (rd_all["n_animals"], rd_all["n_eyes"], rd_all["mean_um"]) == (3, 5, 31.0)
    with open(page) as text:
        html_text = text.read()
    for shown in ("left out: failed at segment", "left out: flagged (too thin: ONL)", "left out: not in the sample sheet",
                  "No maps: the export step wrote no NAME.npz", "StrativoReview --out "):
        assert shown in html_text
    assert sorted(os.listdir(tmp_path / "results")) == ["study", "volumes"]


def test_a_study_where_every_volume_failed_says_so_and_lists_them(tmp_path):
    import study

    results = str(tmp_path / "results")
    for name in ("a_OD", "b_OD"):
        make_report(results, name, 50.0, failed=True)
    sheet = sheet_file(tmp_path, "volume,animal,eye,group\na_OD,a,OD,wt\nb_OD,b,OD,rd\n")
    parsed, settings = study_config.study_of_config({"samples": sheet}, ["a_OD", "b_OD"], str(tmp_path))
    page = study.write_study(results, {}, parsed, settings, STEPS, "report", None, progress=lambda text: None)
    with open(page) as text:
        shown = text.read()
    assert "No volume of the sheet has a report to study" in shown and shown.count("left out: failed at segment") == 2
