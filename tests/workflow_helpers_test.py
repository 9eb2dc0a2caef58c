"""The batch workflow's pure helpers on folders made here: which volumes an
input names (inputs.py), and what the cohort reads from each volume's step
folders, holding the products, error.txt, not_run.txt or nothing at all
(cohort.py). The workflow itself runs in workflow_local_test.sh.

    python3 -m pytest tests/workflow_helpers_test.py
"""

import csv
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "workflow", "scripts"))
import cohort  # noqa: E402
import inputs  # noqa: E402

STEPS = ["grid", "segment", "upgrade", "report"]

QC_HEADER = "volume,check,value,threshold,flagged,reason\n"
THICKNESS_HEADER = "volume,layer,sector,columns,mean_um,sd_um,min_um,max_um\n"


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    return str(path)


# ---------------------------------------------------------------- inputs.py

def volume_folder(tmp_path):
    for name in ("b.OCT", "a.oct", "c.Oct", "notes.txt", "d.OCT.part"):
        write(tmp_path / "in" / name)
    return str(tmp_path / "in")


def volume_list(tmp_path):
    return write(tmp_path / "lists" / "volumes.txt", "# the cohort\n\nx.OCT\n  /data/y.OCT  \nsub/z.OCT\n")


def folder_without_volumes(tmp_path):
    write(tmp_path / "empty" / "notes.txt")
    return str(tmp_path / "empty")


# name, the input made in tmp_path, the volumes' paths under tmp_path
PATHS_CASES = [
    ("a folder: its .OCT files in any case, sorted", volume_folder,
     ["in/a.oct", "in/b.OCT", "in/c.Oct"]),
    ("a list: comments and blank lines skipped, paths from the list's folder", volume_list,
     ["lists/x.OCT", "/data/y.OCT", "lists/sub/z.OCT"]),
    ("a YAML list: paths from the folder snakemake starts in", lambda tmp_path: ["w.OCT", "/data/v.OCT"],
     ["start/w.OCT", "/data/v.OCT"]),
]


@pytest.mark.parametrize("name, make_spec, expected", PATHS_CASES, ids=[c[0] for c in PATHS_CASES])
def test_volume_paths(tmp_path, monkeypatch, name, make_spec, expected):
    (tmp_path / "start").mkdir()
    monkeypatch.chdir(tmp_path / "start")
    spec = make_spec(tmp_path)
    assert inputs.volume_paths(spec) == [os.path.join(str(tmp_path), p) for p in expected]


# name, the input made in tmp_path, the start of the error's text
REFUSED_CASES = [
    ("nothing given", lambda tmp_path: "", "no input given"),
    ("a folder without volumes", folder_without_volumes, "no .OCT files in"),
    ("a path that is not there", lambda tmp_path: str(tmp_path / "missing"), "input .* is neither a folder"),
]


@pytest.mark.parametrize("name, make_spec, message", REFUSED_CASES, ids=[c[0] for c in REFUSED_CASES])
def test_volume_paths_refused(tmp_path, name, make_spec, message):
    with pytest.raises(inputs.InputError, match=message):
        inputs.volume_paths(make_spec(tmp_path))


def test_volumes_are_named_after_their_files_and_a_name_taken_twice_is_refused():
    assert inputs.volumes_by_name(["/d/eye1.OCT", "/e/eye2.oct"]) == {"eye1": "/d/eye1.OCT", "eye2": "/e/eye2.oct"}
    with pytest.raises(inputs.InputError, match="two volumes are named eye: /d/eye.OCT and /e/eye.oct"):
        inputs.volumes_by_name(["/d/eye.OCT", "/e/eye.oct"])


# ---------------------------------------------------------------- cohort.py

# A volume's step folders, each in one of the states run_step.py leaves:
# "products", "error" (error.txt), "not_run" (not_run.txt) or absent (None).
def make_steps(results, name, states, logs=True, total_map=True):
    for step, state in zip(STEPS, states):
        folder = os.path.join(results, "volumes", name, step)
        if logs:  # a step's log is begun before its folder
            write(os.path.join(results, "volumes", name, "logs", step + ".log"), "$ %s\n" % step)
        if state is None:
            continue
        os.makedirs(folder)
        if state == "error":
            write(os.path.join(folder, "error.txt"), "%s of %s failed (exit status 1)\n" % (step, name))
        elif state == "not_run":
            write(os.path.join(folder, "not_run.txt"), "not run: the segment step did not succeed\n")
        elif step == "report":
            write(os.path.join(folder, "report.html"), "<html></html>")
            write(os.path.join(folder, "qc.csv"), QC_HEADER + "%s,surface order,0.00,0.00,no,in order\n"
                  "%s,too thin: ONL,7.50,5.00,yes,ONL is thinner than 10 um in 7.50%% of the columns\n" % (name, name))
            write(os.path.join(folder, "thickness.csv"), THICKNESS_HEADER + "%s,ONL,all,10,9.00,1.00,8.00,10.00\n" % name)
            if total_map:
                write(os.path.join(folder, "map_total.png"), "png")


OUTCOME_CASES = [
    # name, step states, logs, total map, expected outcome
    ("every step's products", ["products"] * 4, True, True,
     dict(status=cohort.OK, step="", error="", log="", checks=2,
          flags=[("too thin: ONL", "ONL is thinner than 10 um in 7.50% of the columns")],
          report="volumes/eye/report/report.html", thumbnail="volumes/eye/report/map_total.png")),
    ("a report without a total-thickness map", ["products"] * 4, True, False,
     dict(status=cohort.OK, report="volumes/eye/report/report.html", thumbnail="")),
    ("the segmentation failed, the later steps not run",
     ["products", "error", "not_run", "not_run"], True, True,
     dict(status=cohort.FAILED, step="segment", error="segment of eye failed (exit status 1)",
          log="volumes/eye/logs/segment.log", checks=0, flags=[], report="", thumbnail="")),
    ("a failed step without its log", ["error", "not_run", "not_run", "not_run"], False, True,
     dict(status=cohort.FAILED, step="grid", error="grid of eye failed (exit status 1)", log="")),
    ("a step not run", ["products", "products", "not_run", "products"], True, True,
     dict(status=cohort.FAILED, step="upgrade", error="not run: the segment step did not succeed",
          log="volumes/eye/logs/upgrade.log", report="")),
    ("a step stopped from outside: its folder absent", ["products", "products", "products", None], True, True,
     dict(status=cohort.UNFINISHED, step="report", error="the step did not finish: see the workflow's log",
          log="volumes/eye/logs/report.log", report="")),
    ("nothing run yet", [None] * 4, False, True,
     dict(status=cohort.UNFINISHED, step="grid", log="", report="")),
]


@pytest.mark.parametrize("name, states, logs, total_map, expected", OUTCOME_CASES, ids=[c[0] for c in OUTCOME_CASES])
def test_volume_outcome(tmp_path, name, states, logs, total_map, expected):
    results = str(tmp_path)
    make_steps(results, "eye", states, logs, total_map)
    outcome = cohort.volume_outcome(results, "eye", STEPS, "report")
    assert {key: getattr(outcome, key) for key in expected} == expected


def read_rows(path):
    with open(path, newline="") as table:
        return list(csv.reader(table))


def test_write_cohort_lists_every_volume_and_joins_the_reports_tables(tmp_path):
    results = str(tmp_path)
    make_steps(results, "eye1", ["products"] * 4)
    make_steps(results, "eye2", ["products", "error", "not_run", "not_run"])
    make_steps(results, "eye3", ["products", "products", "products", None])
    make_steps(results, "eye4", ["products"] * 4)
    cohort.write_cohort(results, ["eye1", "eye2", "eye3", "eye4"], STEPS, "report")

    assert read_rows(os.path.join(results, "volumes.csv")) == [
        ["volume", "status", "step", "error", "flags", "report", "log"],
        ["eye1", "ok", "", "", "too thin: ONL", "volumes/eye1/report/report.html", ""],
        ["eye2", "failed", "segment", "segment of eye2 failed (exit status 1)", "", "", "volumes/eye2/logs/segment.log"],
        ["eye3", "unfinished", "report", "the step did not finish: see the workflow's log", "", "",
         "volumes/eye3/logs/report.log"],
        ["eye4", "ok", "", "", "too thin: ONL", "volumes/eye4/report/report.html", ""],
    ]
    # Only the volumes with a report, under one header.
    with open(os.path.join(results, "thickness.csv")) as table:
        assert table.read() == (THICKNESS_HEADER + "eye1,ONL,all,10,9.00,1.00,8.00,10.00\n"
                                "eye4,ONL,all,10,9.00,1.00,8.00,10.00\n")
    with open(os.path.join(results, "index.html")) as page:
        text = page.read()
    assert "4 volumes: 2 succeeded, 2 did not." in text
    assert '<td>eye3</td><td>did not finish at report: ' in text
    # Written to temporaries and renamed: none is left.
    assert sorted(n for n in os.listdir(results) if n.endswith(".partial")) == []


def test_reports_tables_of_different_headers_are_refused(tmp_path):
    results = str(tmp_path)
    make_steps(results, "eye1", ["products"] * 4)
    make_steps(results, "eye2", ["products"] * 4)
    write(os.path.join(results, "volumes", "eye2", "report", "thickness.csv"), "volume,layer\neye2,ONL\n")
    with pytest.raises(ValueError, match="thickness.csv of eye2 has another header"):
        cohort.write_cohort(results, ["eye1", "eye2"], STEPS, "report")
