"""The batch workflow's pure helpers on folders made here: which volumes an
input names (inputs.py), which document a volume's report reads and the
reviewed documents left where none is read (reviewed.py), what a step's
folder records beside the products (run_step.py), the memory of each
attempt of a segmentation and which ends try again (memory_attempts.py,
run_step.py), the exports config
chooses and how they are run (exports.py), the outer band config chooses
and how it reaches the segment step (outer_band.py), and what the cohort
reads from each volume's step folders, holding the products, error.txt,
not_run.txt or nothing at all (cohort.py). The workflow itself runs in
workflow_local_test.sh.

    python3 -m pytest tests/workflow_helpers_test.py
"""

import csv
import os
import subprocess
import sys

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "workflow", "scripts")
sys.path.insert(0, SCRIPTS)
import cohort  # noqa: E402
import exports  # noqa: E402
import inputs  # noqa: E402
import memory_attempts  # noqa: E402
import outer_band  # noqa: E402
import reviewed  # noqa: E402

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


# ---------------------------------------------------------------- reviewed.py

def segmented(results, name):
    return write(os.path.join(results, "volumes", name, "segment", name + ".xml"), "<surfaces/>")


# name, the files made under the results folder (REVIEWED: the reviewed
# folder given in config, or None for the default reviewed/ in results),
# what the report of eye reads and whether that document is an input of the
# report
SURFACES_CASES = [
    ("no reviewed document: Strativo's", [], None,
     (reviewed.SEGMENTED, "volumes/eye/segment/eye.xml"), False),
    ("a reviewed document in the default folder", ["reviewed/eye.reviewed.xml"], None,
     (reviewed.REVIEWED, "reviewed/eye.reviewed.xml"), True),
    ("a reviewed document in the folder config names", ["corrected/eye.reviewed.xml"], "corrected",
     (reviewed.REVIEWED, "corrected/eye.reviewed.xml"), True),
    ("the default folder's document when config names another", ["reviewed/eye.reviewed.xml"], "corrected",
     (reviewed.SEGMENTED, "volumes/eye/segment/eye.xml"), False),
    ("another volume's reviewed document: not this one's", ["reviewed/eye2.reviewed.xml", "reviewed/eye.xml"], None,
     (reviewed.SEGMENTED, "volumes/eye/segment/eye.xml"), False),
    ("a review saved beside Strativo's document: not read", ["volumes/eye/segment/eye.reviewed.xml"], None,
     (reviewed.SEGMENTED, "volumes/eye/segment/eye.xml"), False),
    ("a link to nothing: read, so that the report fails on it, but no input", ["link:reviewed/eye.reviewed.xml"],
     None, (reviewed.REVIEWED, "reviewed/eye.reviewed.xml"), False),
]


@pytest.mark.parametrize("name, files, configured, expected, is_input", SURFACES_CASES,
                         ids=[c[0] for c in SURFACES_CASES])
def test_report_surfaces(tmp_path, name, files, configured, expected, is_input):
    results = str(tmp_path)
    segmented(results, "eye")
    for file in files:
        if file.startswith("link:"):
            os.makedirs(os.path.dirname(os.path.join(results, file[5:])), exist_ok=True)
            os.symlink(os.path.join(results, "gone.xml"), os.path.join(results, file[5:]))
        else:
            write(os.path.join(results, file), "<surfaces/>")
    folder = reviewed.reviewed_folder(results, configured and os.path.join(results, configured))
    kind, path = reviewed.report_surfaces(results, folder, "eye")
    assert (kind, os.path.relpath(path, results)) == expected
    assert reviewed.reviewed_inputs(folder, "eye") == ([path] if is_input else [])


def test_a_review_saved_beside_strativos_document_is_named_with_where_it_belongs(tmp_path):
    results = str(tmp_path)
    folder = reviewed.reviewed_folder(results, "")
    for name in ("eye1", "eye2", "eye3"):
        segmented(results, name)
    write(os.path.join(results, "volumes", "eye1", "segment", "eye1.reviewed.xml"))  # misplaced
    write(os.path.join(results, "volumes", "eye2", "segment", "eye2.reviewed.xml"))  # and also in place
    write(os.path.join(folder, "eye2.reviewed.xml"))
    expected = os.path.join(folder, "eye1.reviewed.xml")
    assert reviewed.misplaced_reviews(results, folder, ["eye1", "eye2", "eye3"]) == [
        "%s/volumes/eye1/segment/eye1.reviewed.xml is not used: move it to %s, or save the review with --out %s"
        % (results, expected, expected)]


# ---------------------------------------------------------------- run_step.py

RUN_STEP = os.path.join(SCRIPTS, "run_step.py")
WRITES_PRODUCT = [sys.executable, "-c", "import sys; open(sys.argv[1], 'w').write('made')", "{out}/product.txt"]
FAILS = [sys.executable, "-c", "import sys; sys.exit('cannot read the document')"]

# name, the program, what the step's folder then holds
RECORD_CASES = [
    ("a success: the products and the records", WRITES_PRODUCT,
     {"product.txt": "made", "surfaces.txt": "reviewed\n", "note.txt": "a=b\n"}),
    ("a failure: the reason alone", FAILS,
     {"error.txt": "cannot read the document (exit status 1)\n"}),
]


@pytest.mark.parametrize("name, program, expected", RECORD_CASES, ids=[c[0] for c in RECORD_CASES])
def test_a_step_records_what_it_read_beside_its_products_only(tmp_path, name, program, expected):
    out = tmp_path / "report"
    subprocess.run([sys.executable, RUN_STEP, "--out", str(out), "--log", str(tmp_path / "report.log"),
                    "--expect", "product.txt", "--record", "surfaces.txt=reviewed", "--record", "note.txt=a=b",
                    "--"] + program, check=True, capture_output=True)
    assert {n: (out / n).read_text() for n in os.listdir(out)} == expected


@pytest.mark.parametrize("record", ["surfaces.txt", "=reviewed", "../surfaces.txt=reviewed", "..=x"])
def test_a_record_outside_the_steps_folder_or_without_text_is_refused(tmp_path, record):
    completed = subprocess.run([sys.executable, RUN_STEP, "--out", str(tmp_path / "step"), "--log",
                                str(tmp_path / "step.log"), "--record", record, "--", "true"], capture_output=True)
    assert completed.returncode == 2 and b"not FILE=TEXT" in completed.stderr
    assert not (tmp_path / "step").exists()


# ---------------------------------------------------------------- memory_attempts.py

# name, notes of the earlier attempts, the attempt, a limit, its request:
# first 1000 MB, bound 4000 MB.
REQUEST_CASES = [
    ("the first attempt asks for the first request", [], 1, None, 1000),
    ("after a kill: 1.5 times the last", [{"attempt": 1, "mem_mb": 1000}], 2, None, 1500),
    ("after a refusal: the need named", [{"attempt": 1, "mem_mb": 1000, "need_mb": 2600}], 2, None, 2600),
    ("a need below 1.5 times the last: 1.5 times", [{"attempt": 1, "mem_mb": 1000, "need_mb": 1100}], 2, None, 1500),
    ("never above the bound", [{"attempt": 1, "mem_mb": 1000, "need_mb": 9000}], 2, None, 4000),
    ("nothing noted (a scheduler's kills): from the first alone", [], 3, None, 2250),
    ("the third after a refusal and a kill",
     [{"attempt": 1, "mem_mb": 1000, "need_mb": 2000}, {"attempt": 2, "mem_mb": 2000}], 3, None, 3000),
    ("at the bound it stays there", [{"attempt": 1, "mem_mb": 4000}], 2, None, 4000),
    ("never above the workflow's limit", [{"attempt": 1, "mem_mb": 1000}], 2, 1200, 1200),
]


@pytest.mark.parametrize("name, notes, attempt, limit, expected", REQUEST_CASES, ids=[c[0] for c in REQUEST_CASES])
def test_each_attempt_asks_for_more(name, notes, attempt, limit, expected):
    assert memory_attempts.request_mb(1000, 4000, notes, attempt, limit) == expected


def test_what_ends_for_memory_and_the_need_named():
    assert [memory_attempts.ended_for_memory(s) for s in (3, 137, -9, 0, 1, 2, -15)] == [True] * 3 + [False] * 4
    refusal = ("Strativo: the search for the inner surfaces at full resolution needs at least 12.34 GB of memory "
               "with its graph, and --memory-limit allows this process 9.66 GB; no surfaces file is written\n")
    assert memory_attempts.named_need_mb(refusal) == 12340
    assert memory_attempts.named_need_mb("killed by SIGKILL (out of memory?)") is None


REFUSES = [sys.executable, "-c", "import sys; sys.stderr.write('Strativo: the search for the band needs at least 2.5 "
           "GB of memory with its graph, and --memory-limit allows this process {mem_gb} GB'); sys.exit(3)"]
KILLED = [sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"]

# name, the program, the attempt of 3, its exit status, whether the step's
# folder exists, what the notes then say
ATTEMPT_CASES = [
    ("a refusal with attempts left: no folder, the need noted", REFUSES, 1, 1, False,
     [{"attempt": 1, "mem_mb": 1000, "need_mb": 2500}]),
    ("a kill with attempts left: no folder", KILLED, 1, 1, False, [{"attempt": 1, "mem_mb": 1000}]),
    ("a refusal on the last attempt: its reason", REFUSES, 3, 0, True,
     [{"attempt": 3, "mem_mb": 1000, "need_mb": 2500}]),
    ("another failure: its reason at once", FAILS, 1, 0, True, [{"attempt": 1, "mem_mb": 1000}]),
    ("a success", WRITES_PRODUCT, 1, 0, True, [{"attempt": 1, "mem_mb": 1000}]),
]


@pytest.mark.parametrize("name, program, attempt, status, made, notes", ATTEMPT_CASES,
                         ids=[c[0] for c in ATTEMPT_CASES])
def test_an_attempt_that_ends_for_its_memory_leaves_the_step_to_the_next(tmp_path, name, program, attempt, status,
                                                                         made, notes):
    out, log = tmp_path / "segment", tmp_path / "logs" / "segment.log"
    completed = subprocess.run([sys.executable, RUN_STEP, "--out", str(out), "--log", str(log), "--attempt",
                                str(attempt), "--attempts", "3", "--mem-mb", "1000", "--"] + program,
                               capture_output=True)
    assert completed.returncode == status, completed.stderr
    assert out.exists() == made
    assert not (tmp_path / ".segment.partial").exists()
    if attempt == 3 and made:
        assert (out / "error.txt").read_text() == ("Strativo: the search for the band needs at least 2.5 GB of memory "
                                                   "with its graph, and --memory-limit allows this process 1.000 GB "
                                                   "(exit status 3)\n")
    assert memory_attempts.read_notes(str(tmp_path / "logs" / "segment.attempts.json")) == notes
    assert memory_attempts.last_attempt(str(log)) == (attempt, 1000)


# ---------------------------------------------------------------- cohort.py

# A volume's step folders, each in one of the states run_step.py leaves:
# "products", "error" (error.txt), "not_run" (not_run.txt) or absent (None).
def make_steps(results, name, states, logs=True, total_map=True, surfaces=None):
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
            if surfaces:  # None: a report made before reports recorded their document
                write(os.path.join(folder, "surfaces.txt"), surfaces + "\n")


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
    make_steps(results, "eye4", ["products"] * 4, surfaces="reviewed")
    memory_attempts.write_notes(os.path.join(results, "volumes/eye1/logs/segment.attempts.json"),
                                [{"attempt": 1, "mem_mb": 3858, "need_mb": 4500}, {"attempt": 2, "mem_mb": 5787}])
    memory_attempts.write_notes(os.path.join(results, "volumes/eye2/logs/segment.attempts.json"),
                                [{"attempt": 1, "mem_mb": 3858}])
    cohort.write_cohort(results, ["eye1", "eye2", "eye3", "eye4"], STEPS, "report")

    assert read_rows(os.path.join(results, "volumes.csv")) == [
        ["volume", "status", "step", "error", "flags", "report", "log", "attempts", "memory_mb", "surfaces"],
        ["eye1", "ok", "", "", "too thin: ONL", "volumes/eye1/report/report.html", "", "2", "5787", "segmented"],
        ["eye2", "failed", "segment", "segment of eye2 failed (exit status 1)", "", "", "volumes/eye2/logs/segment.log",
         "1", "3858", ""],
        ["eye3", "unfinished", "report", "the step did not finish: see the workflow's log", "", "",
         "volumes/eye3/logs/report.log", "", "", ""],
        ["eye4", "ok", "", "", "too thin: ONL", "volumes/eye4/report/report.html", "", "", "", "reviewed"],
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
    assert sorted(n for n in os.listdir(results) if n.startswith(".")) == []


@pytest.mark.parametrize("make", [
    lambda path: os.mkdir(path),
    lambda path: os.symlink("elsewhere.csv", path),
    lambda path: os.mkfifo(path),
], ids=["a folder", "a symbolic link", "a pipe"])
def test_cohort_tables_never_replace_what_is_not_a_regular_file(tmp_path, make):
    target = tmp_path / "volumes.csv"
    make(str(target))
    with pytest.raises(OSError, match="not a regular file"):
        cohort.write_atomically(str(target), "volume\n")
    assert not target.is_file() or target.is_symlink()
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


# name, step states, what the report's folder records it read, the cohort's
# surfaces column and the start of the outcome on its page
DOCUMENT_CASES = [
    ("a report of the reviewed document", ["products"] * 4, "reviewed", "reviewed", "succeeded (reviewed surfaces)"),
    ("a report of Strativo's document", ["products"] * 4, "segmented", "segmented", "succeeded</td>"),
    ("a report made before reports recorded their document", ["products"] * 4, None, "segmented", "succeeded</td>"),
    ("a failed report: no document", ["products"] * 3 + ["error"], None, "", "failed at report: "),
]


@pytest.mark.parametrize("name, states, record, surfaces, page", DOCUMENT_CASES, ids=[c[0] for c in DOCUMENT_CASES])
def test_the_cohort_says_which_document_each_report_read(tmp_path, name, states, record, surfaces, page):
    results = str(tmp_path)
    make_steps(results, "eye", states, surfaces=record)
    cohort.write_cohort(results, ["eye"], STEPS, "report")
    rows = read_rows(os.path.join(results, "volumes.csv"))
    assert dict(zip(rows[0], rows[1]))["surfaces"] == surfaces
    with open(os.path.join(results, "index.html")) as text:
        assert "<td>eye</td><td>" + page in text.read()


def test_reports_tables_of_different_headers_are_refused(tmp_path):
    results = str(tmp_path)
    make_steps(results, "eye1", ["products"] * 4)
    make_steps(results, "eye2", ["products"] * 4)
    write(os.path.join(results, "volumes", "eye2", "report", "thickness.csv"), "volume,layer\neye2,ONL\n")
    with pytest.raises(ValueError, match="thickness.csv of eye2 has another header"):
        cohort.write_cohort(results, ["eye1", "eye2"], STEPS, "report")


# ---------------------------------------------------------------- exports.py

# name, config's `exports` as YAML or --config gives it, the formats chosen
CHOSEN_CASES = [
    ("the default", ["npz"], ["npz"]),
    ("a list, in its order, each once", ["eye", "csv", "eye", "npz+volume"], ["eye", "csv", "npz+volume"]),
    ("a text of names", "npz, csv nifti", ["npz", "csv", "nifti"]),
    ("none", [], []),
    ("an empty text", "", []),
    ("nothing at all", None, []),
]


@pytest.mark.parametrize("name, setting, expected", CHOSEN_CASES, ids=[c[0] for c in CHOSEN_CASES])
def test_chosen_exports(name, setting, expected):
    assert exports.chosen_exports(setting) == expected


@pytest.mark.parametrize("setting, message", [
    (["npz", "pdf"], "'pdf' is not one of npz, npz\\+volume, csv, nifti, eye"),
    ("NPZ", "'NPZ' is not one of"),
    (["npz", "npz+volume"], "choose one of npz and npz\\+volume"),
])
def test_chosen_exports_refused(setting, message):
    with pytest.raises(exports.ExportsError, match=message):
        exports.chosen_exports(setting)


# name, format, StrativoExport's arguments after the program
COMMAND_CASES = [
    ("npz without the volume", "npz", ["--to", "npz", "--voxel-size", "2", "3", "4", "s.xml", "out/eye.npz"]),
    ("npz with it", "npz+volume",
     ["--to", "npz", "--volume", "eye.OCT", "--voxel-size", "2", "3", "4", "s.xml", "out/eye.npz"]),
    ("csv", "csv", ["--to", "csv", "--voxel-size", "2", "3", "4", "s.xml", "out/eye.csv"]),
    ("nifti, as deep as the volume", "nifti",
     ["--to", "nifti", "--volume", "eye.OCT", "--voxel-size", "2", "3", "4", "s.xml", "out/eye.nii.gz"]),
    ("eye", "eye", ["--to", "eye", "--volume", "eye.OCT", "--voxel-size", "2", "3", "4", "s.xml", "out/eye.eye"]),
]


@pytest.mark.parametrize("name, export_format, expected", COMMAND_CASES, ids=[c[0] for c in COMMAND_CASES])
def test_export_command(name, export_format, expected):
    command = exports.export_command("X", export_format, "eye.OCT", "s.xml", "--voxel-size 2 3 4", "out", "eye")
    assert command == ["X"] + expected


EXPORTS_SCRIPT = os.path.join(SCRIPTS, "exports.py")
# Stands in for StrativoExport: writes its arguments into its output, and
# fails as it does for --to eye.
FAKE_EXPORT = """#!/bin/sh
for last; do :; done
if [ "$2" = eye ]; then echo "StrativoExport: --to eye failed here" >&2; exit 1; fi
echo "$@" > "$last"
"""


def run_export_step(tmp_path, formats):
    program = write(tmp_path / "bin" / "fake_export", FAKE_EXPORT)
    os.chmod(program, 0o755)
    out = tmp_path / "export"
    expect = [a for f in formats for a in ("--expect", "eye" + exports.FORMATS[f].suffix)]
    subprocess.run([sys.executable, RUN_STEP, "--out", str(out), "--log", str(tmp_path / "export.log"), *expect,
                    "--", sys.executable, EXPORTS_SCRIPT, "--program", program, "--volume", "eye.OCT",
                    "--surfaces", "s.xml", "--out", "{out}", "--name", "eye", "--options=--disc-radius 40", *formats],
                   check=True, capture_output=True)
    return {n: (out / n).read_text() for n in os.listdir(out)}


def test_the_export_step_writes_every_chosen_format(tmp_path):
    files = run_export_step(tmp_path, ["npz", "csv"])
    assert sorted(files) == ["eye.csv", "eye.npz"]
    assert files["eye.npz"].startswith("--to npz --disc-radius 40 s.xml ")


def test_a_failed_export_fails_the_step_with_the_programs_reason(tmp_path):
    files = run_export_step(tmp_path, ["csv", "eye", "npz"])
    assert files == {"error.txt": "StrativoExport: --to eye failed here (exit status 1)\n"}
    assert "--to npz" not in (tmp_path / "export.log").read_text()


# ---------------------------------------------------------------- outer_band.py

# name, the settings, the band, Strativo's options, the segment step's parameters
BAND_CASES = [
    ("settings without the band: adaptive", {}, "adaptive", "--outer-band adaptive", {"outer_band": "adaptive"}),
    ("adaptive", {"outer_band": "adaptive"}, "adaptive", "--outer-band adaptive", {"outer_band": "adaptive"}),
    ("default: Strativo's own band, no option, no parameter", {"outer_band": "default"}, "default", "", {}),
]


@pytest.mark.parametrize("name, config, band, options, parameters", BAND_CASES, ids=[c[0] for c in BAND_CASES])
def test_outer_band(name, config, band, options, parameters):
    assert outer_band.chosen_band(config) == band
    assert outer_band.strativo_options(band) == options
    assert outer_band.segment_parameters(band) == parameters


# name, config's `outer_band`, the message
BAND_REFUSED_CASES = [
    ("an unknown band", "sideways", "outer_band: 'sideways' is neither default nor adaptive"),
    ("another spelling", "Adaptive", "outer_band: 'Adaptive' is neither"),
    ("an empty setting", None, "outer_band: '' is neither"),
    ("not a word", 1, "outer_band: '1' is neither"),
]


@pytest.mark.parametrize("name, setting, message", BAND_REFUSED_CASES, ids=[c[0] for c in BAND_REFUSED_CASES])
def test_outer_band_refused(name, setting, message):
    with pytest.raises(outer_band.OuterBandError, match=message):
        outer_band.chosen_band({"outer_band": setting})
