"""StrativoExport's NIfTI label volumes, read and edited with nibabel as a
researcher would, and imported back, on a small generated volume and its
true surfaces (version 3, and version 4 through StrativoUp).

    STRATIVO_BIN_DIR=build/bin pytest-3 tests/export_nifti_test.py

- nibabel reads .nii and .nii.gz: grid, voxel sizes (zooms and affine),
  the axes ITK-SNAP needs, and labels whose edges are the document's depths;
- beside the labels, the scan (the .OCT's samples, read here from the file
  itself, on the labels' grid and affine) and ITK-SNAP's label descriptions
  naming every label by its layer; a bad volume leaves no file at all;
- an unedited label volume imports to the very bytes of its document,
  including columns whose surfaces cross, are missing or coincide;
- a label edited in one column moves that column's surfaces and no other;
  columns that cannot be read get -1 and are counted, the first five named;
- bad label volumes (one of which no column reads, a header that claims
  more than its file holds) are refused: exit 1, one line, nothing written,
  in little memory.
"""

import functools
import gzip
import os
import re
import resource
import shutil
import struct
import subprocess

import nibabel as nib
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("STRATIVO_BIN_DIR", os.path.join(HERE, os.pardir, "build", "bin"))

ASCANS, BSCANS, DEPTH = 64, 48, 256
SURFACES = 8
VOXEL_UM = (3.5, 3.5, 1.53)  # Strativo's own documents: across A-scans, B-scans, in depth
COLUMN = (20, 17)  # (A-scan, B-scan) of the column the edits touch


def program(name):
    return os.path.join(BIN, name)


def run(*args, **options):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, **options)


def export(document, out, volume, *options):
    result = run(program("StrativoExport"), "--to", "nifti", "--volume", volume, *options, document, out)
    assert result.returncode == 0, result.stderr
    return out


def import_labels(labels, like, out, volume, *options, **run_options):
    return run(program("StrativoExport"), "--from", "nifti", labels, "--volume", volume, *options, "--like", like, out,
               **run_options)


# ---------------------------------------------------------------- documents

def depth_spans(text):
    """Every depth element's text span, [surface][bscan][ascan] -> (start, end),
    of a version-3 (<z>) or version-4 (<y>) document."""
    spans = []
    for surface in re.finditer(r"<surface>.*?</surface>", text, re.S):
        rows = []
        for row in re.finditer(r"<bscan>(.*?)</bscan>", surface.group(0), re.S):
            base = surface.start() + row.start(1)
            rows.append([(base + m.start(2), base + m.end(2))
                         for m in re.finditer(r"<([zy])>([^<]*)</\1>", row.group(1))])
        spans.append(rows)
    return spans


def depths(path):
    """The depths of a document, surfaces x B-scans x A-scans."""
    text = open(path).read()
    return np.array([[[int(text[a:b]) for a, b in row] for row in surface] for surface in depth_spans(text)])


def with_depths(path, out, changes):
    """Writes `path` with the depths {(surface, bscan, ascan): text} replaced."""
    text = open(path).read()
    spans = depth_spans(text)
    for (s, y, x), value in sorted(changes.items(), key=lambda c: -spans[c[0][0]][c[0][1]][c[0][2]][0]):
        start, end = spans[s][y][x]
        text = text[:start] + str(value) + text[end:]
    with open(out, "w") as f:
        f.write(text)
    return out


def expected_labels(surfaces):
    """Labels (A-scans x depth x B-scans) of ordered surfaces: the number of
    surfaces at or above each voxel, 0 from the last surface down."""
    z = np.arange(DEPTH)[None, :, None, None]
    s = surfaces.transpose(2, 1, 0)[:, None, :, :]  # A-scan, -, B-scan, surface
    at_or_below = (z >= s).sum(axis=3)
    return np.where(at_or_below >= SURFACES, 0, at_or_below)


def save_like(image, labels, path, dtype=None):
    """Saves `labels` with `image`'s affine and header, as an editor saves."""
    edited = nib.Nifti1Image(labels.astype(dtype or labels.dtype), image.affine, image.header)
    if dtype is not None:
        edited.set_data_dtype(dtype)
    nib.save(edited, str(path))
    return path


def labels_of(path):
    image = nib.load(str(path))
    return image, np.asarray(image.dataobj).copy()


def changed_places(before, after):
    return sorted(tuple(int(i) for i in p) for p in zip(*np.nonzero(before != after)))


def oct_samples(path):
    """The samples of a .OCT file, B-scans x A-scans x depth, read from its
    bytes: header fields at 18, 39, 59 and 80 (little-endian), frames from
    the data offset + 160 on, 130 bytes apart, samples big-endian."""
    data = open(path, "rb").read()
    offset, = struct.unpack_from("<h", data, 18)
    frames, = struct.unpack_from("<h", data, 39)
    lines, = struct.unpack_from("<H", data, 59)
    samples, = struct.unpack_from("<H", data, 80)
    start, size = max(offset + 160, 0), lines * samples
    volume = np.empty((frames, lines, samples), np.uint16)
    for f in range(frames):
        volume[f] = np.frombuffer(data, ">u2", size, start + f * (2 * size + 130)).reshape(lines, samples)
    return volume


DESCRIPTION = re.compile(r'\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([01])\s+([01])\s+"([^"]*)"\s*')


def label_descriptions(path):
    """ITK-SNAP's label descriptions: {index: (red, green, blue, opacity,
    visible, mesh visible, name)}; '#' starts a comment line."""
    table = {}
    for line in open(path).read().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        m = DESCRIPTION.fullmatch(line)
        assert m, "not a label description: %r" % line
        index, r, g, b, opacity, visible, mesh, name = m.groups()
        assert int(index) not in table
        table[int(index)] = (int(r), int(g), int(b), float(opacity), int(visible), int(mesh), name)
    return table


# ------------------------------------------------------------------ fixtures

@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scan")
    volume, truth, v4 = folder / "scan.OCT", folder / "scan.xml", folder / "scan_v4.xml"
    made = run(program("strativo_synth"), "--size", ASCANS, BSCANS, DEPTH, "--seed", 5,
               "--out", volume, "--truth", truth)
    assert made.returncode == 0, made.stderr
    upgraded = run(program("StrativoUp"), truth, v4)
    assert upgraded.returncode == 0, upgraded.stderr
    return {"volume": volume, "v3": truth, "v4": v4, "labels": export(truth, folder / "scan.nii.gz", volume)}


@pytest.fixture
def work(tmp_path):
    return tmp_path


# ------------------------------------------------------------- nibabel reads

@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_nibabel_reads_the_labels_with_the_documents_depths(scan, work, suffix):
    image, labels = labels_of(export(scan["v3"], work / ("labels" + suffix), scan["volume"]))
    assert labels.shape == (ASCANS, DEPTH, BSCANS)
    assert labels.dtype == np.uint8
    assert np.array_equal(labels, expected_labels(depths(scan["v3"])))
    assert image.header.get_intent()[0] == "label"
    with open(work / ("labels" + suffix), "rb") as f:
        assert (f.read(2) == b"\x1f\x8b") == (suffix == ".nii.gz")


def test_the_affine_gives_voxel_sizes_in_mm_and_itk_snaps_axes(scan, work):
    # Three different sizes, so that an axis given another's size shows.
    image, _ = labels_of(export(scan["v3"], work / "sized.nii", scan["volume"], "--voxel-size", 2.5, 4, 1.5))
    x, y, z = 0.0025, 0.004, 0.0015
    assert np.allclose(image.header.get_zooms(), (x, z, y))
    assert image.header.get_xyzt_units()[0] == "mm"
    # A-scans to the patient's left, depth to posterior, B-scans to inferior:
    # ITK-SNAP's axial view shows B-scans upright, its coronal view en-face.
    assert nib.aff2axcodes(image.affine) == ("L", "P", "I")
    assert np.allclose(image.affine[:3, :3], np.diag([-x, -z, -y]))
    qform, qcode = image.header.get_qform(coded=True)
    sform, scode = image.header.get_sform(coded=True)
    assert qcode == scode == 1 and np.allclose(qform, sform)


def test_the_default_voxel_size_is_strativos(scan):
    image = nib.load(str(scan["labels"]))
    assert np.allclose(image.header.get_zooms(), (VOXEL_UM[0] / 1000, VOXEL_UM[2] / 1000, VOXEL_UM[1] / 1000))


# ------------------------------------------------- the files beside labels

@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_the_scan_lies_under_the_labels_with_the_octs_samples(scan, work, suffix):
    labels = export(scan["v3"], work / ("eye" + suffix), scan["volume"])
    image = nib.load(str(labels))
    scanned = nib.load(str(work / ("eye_scan" + suffix)))
    assert scanned.get_data_dtype() == np.uint16
    assert scanned.shape == image.shape == (ASCANS, DEPTH, BSCANS)
    assert np.array_equal(scanned.affine, image.affine)
    assert np.allclose(scanned.header.get_zooms(), image.header.get_zooms())
    samples = oct_samples(scan["volume"])
    assert samples.std() > 0  # a scan that shows a transposed or byte-swapped copy
    assert np.array_equal(np.asarray(scanned.dataobj), samples.transpose(1, 2, 0))
    with open(work / ("eye_scan" + suffix), "rb") as f:
        assert (f.read(2) == b"\x1f\x8b") == (suffix == ".nii.gz")


LAYERS = ["NFL-GCL-IPL", "INL", "OPL", "ONL", "IS", "OS", "RPE"]


@pytest.mark.parametrize("with_volume", [True, False], ids=["with the volume", "without it"])
def test_the_label_descriptions_name_every_label_by_its_layer(scan, work, with_volume):
    options = ("--volume", scan["volume"]) if with_volume else ()
    result = run(program("StrativoExport"), "--to", "nifti", *options, scan["v3"], work / "eye.nii.gz")
    assert result.returncode == 0, result.stderr
    table = label_descriptions(work / "eye_labels.txt")
    assert [table[k][6] for k in sorted(table)] == ["Clear Label"] + LAYERS
    assert table[0][3:6] == (0, 0, 0)  # clear: transparent, hidden
    for k in range(1, SURFACES):
        red, green, blue, opacity, visible, mesh, _ = table[k]
        assert all(0 <= c <= 255 for c in (red, green, blue)) and opacity == 1 and visible == mesh == 1
    assert len({table[k][:3] for k in table}) == SURFACES  # every label its own colour
    _, labels = labels_of(work / "eye.nii.gz")
    assert set(np.unique(labels)) <= set(table)
    assert (work / "eye_scan.nii.gz").exists() == with_volume


def truncated_volume(scan, work):
    data = open(scan["volume"], "rb").read()
    (work / "bad.OCT").write_bytes(data[:-1000])
    return work / "bad.OCT"


def volume_of_another_grid(scan, work):
    made = run(program("strativo_synth"), "--size", BSCANS, ASCANS, DEPTH, "--seed", 3,
               "--out", work / "bad.OCT", "--truth", work / "bad.xml")
    assert made.returncode == 0, made.stderr
    return work / "bad.OCT"


def folder_as_volume(scan, work):
    (work / "bad.OCT").mkdir()
    return work / "bad.OCT"


def missing_volume(scan, work):
    return work / "bad.OCT"


BAD_VOLUMES = [truncated_volume, volume_of_another_grid, folder_as_volume, missing_volume]


@pytest.mark.parametrize("make", BAD_VOLUMES, ids=[m.__name__.replace("_", " ") for m in BAD_VOLUMES])
def test_a_bad_volume_writes_neither_labels_nor_scan(scan, work, make):
    volume = make(scan, work)
    out = work / "out"
    out.mkdir()
    result = run(program("StrativoExport"), "--to", "nifti", "--volume", volume, scan["v3"], out / "eye.nii.gz")
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert os.listdir(out) == []


@pytest.mark.parametrize("taken", ["eye_scan.nii.gz", "eye_labels.txt"])
def test_a_folder_in_the_place_of_a_file_beside_the_labels_writes_nothing(scan, work, taken):
    (work / taken).mkdir()
    result = run(program("StrativoExport"), "--to", "nifti", "--volume", scan["volume"], scan["v3"],
                 work / "eye.nii.gz")
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and taken in result.stderr, result.stderr
    assert os.listdir(work) == [taken]


def test_an_input_named_as_a_file_beside_the_labels_is_never_written(scan, work):
    document = work / "eye_labels.txt"
    shutil.copyfile(scan["v3"], document)
    before = open(document, "rb").read()
    result = run(program("StrativoExport"), "--to", "nifti", document, work / "eye.nii.gz")
    assert result.returncode == 1
    assert "is an input" in result.stderr, result.stderr
    assert sorted(os.listdir(work)) == ["eye_labels.txt"]
    assert open(document, "rb").read() == before


# ------------------------------------------------------------ round trips

@pytest.mark.parametrize("version", ["v3", "v4"])
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_an_unedited_round_trip_gives_the_same_bytes(scan, work, version, suffix):
    labels = export(scan[version], work / ("labels" + suffix), scan["volume"])
    result = import_labels(labels, scan[version], work / "back.xml", scan["volume"])
    assert result.returncode == 0, result.stderr
    assert "could not be read" not in result.stdout
    assert open(work / "back.xml", "rb").read() == open(scan[version], "rb").read()


def test_columns_labels_cannot_hold_come_back_unchanged(scan, work):
    d = depths(scan["v3"])
    x, y = COLUMN
    changes = {
        # surface 8 above surface 7: drawn at surface 7's depth
        (7, y, x): d[6, y, x] - 3,
        # a missing depth: drawn at the depth of the surface above
        (2, y, x + 1): -1,
        # two surfaces at one depth: label 4 empty
        (4, y, x + 2): d[3, y, x + 2],
        # every surface at one depth: the column is all 0
        **{(s, y + 1, x): d[0, y + 1, x] for s in range(SURFACES)},
        # no depth at all: all 0 too
        **{(s, y + 2, x): -1 for s in range(SURFACES)},
    }
    document = with_depths(scan["v3"], work / "odd.xml", changes)
    _, labels = labels_of(export(document, work / "odd.nii.gz", scan["volume"]))
    drawn = depths(scan["v3"])
    drawn[7, y, x] = drawn[6, y, x]
    drawn[2, y, x + 1] = drawn[1, y, x + 1]
    drawn[4, y, x + 2] = drawn[3, y, x + 2]
    expected = expected_labels(drawn)
    expected[x, :, y + 1] = 0
    expected[x, :, y + 2] = 0
    assert np.array_equal(labels, expected)
    result = import_labels(work / "odd.nii.gz", document, work / "back.xml", scan["volume"])
    assert result.returncode == 0, result.stderr
    assert open(work / "back.xml", "rb").read() == open(document, "rb").read()


# ------------------------------------------------------------------- edits

@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32, np.dtype(">i2")],
                         ids=["uint8", "uint16 (as ITK-SNAP saves)", "int32", "big-endian int16"])
def test_an_edit_in_one_column_moves_that_columns_surface_only(scan, work, dtype):
    image, labels = labels_of(scan["labels"])
    x, y = COLUMN
    top3 = depths(scan["v3"])[2, y, x]
    labels[x, top3:top3 + 4, y] = 2  # label 2 painted over the top of label 3
    edited = save_like(image, labels, work / "edited.nii.gz", dtype)
    result = import_labels(edited, scan["v3"], work / "back.xml", scan["volume"])
    assert result.returncode == 0, result.stderr
    before, after = depths(scan["v3"]), depths(work / "back.xml")
    assert changed_places(before, after) == [(2, y, x)]
    assert after[2, y, x] == top3 + 4


def test_an_emptied_label_puts_its_surface_on_the_next(scan, work):
    image, labels = labels_of(scan["labels"])
    x, y = COLUMN
    column = labels[x, :, y]
    column[column == 4] = 5  # label 4 painted over with label 5
    result = import_labels(save_like(image, labels, work / "edited.nii"), scan["v3"], work / "back.xml",
                           scan["volume"])
    assert result.returncode == 0, result.stderr
    before, after = depths(scan["v3"]), depths(work / "back.xml")
    assert changed_places(before, after) == [(4, y, x)]
    assert after[4, y, x] == before[3, y, x]


def out_of_order(column, top):
    column[top[4] + 1] = 2


def hole(column, top):
    column[top[3]:top[3] + 2] = 0


def no_label(column, top):
    column[column > 7] = 0
    column[column == 7] = 200


def all_zero(column, top):
    column[:] = 0


def reaching_the_bottom(column, top):
    column[top[7]:] = 7


@pytest.mark.parametrize("edit", [out_of_order, hole, no_label, all_zero, reaching_the_bottom],
                         ids=lambda e: e.__name__.replace("_", " "))
def test_a_column_that_cannot_be_read_gets_minus_one(scan, work, edit):
    image, labels = labels_of(scan["labels"])
    x, y = COLUMN
    before = depths(scan["v3"])
    edit(labels[x, :, y], before[:, y, x])
    result = import_labels(save_like(image, labels, work / "edited.nii.gz"), scan["v3"], work / "back.xml",
                           scan["volume"])
    assert result.returncode == 0, result.stderr
    assert "1 column could not be read: B-scan 17 A-scan 20; its surfaces are -1" in result.stdout.splitlines()
    after = depths(work / "back.xml")
    assert (after[:, y, x] == -1).all()
    after[:, y, x] = before[:, y, x]
    assert np.array_equal(before, after)


# Columns (A-scan, B-scan) emptied, and the line that counts them: the first
# five named in reading order (B-scan by B-scan), from 0.
UNREADABLE_COLUMNS = [
    ("one", [(20, 17)], "1 column could not be read: B-scan 17 A-scan 20; its surfaces are -1"),
    ("three over two B-scans", [(21, 17), (3, 18), (20, 17)],
     "3 columns could not be read: B-scan 17 A-scan 20, B-scan 17 A-scan 21, B-scan 18 A-scan 3;"
     " their surfaces are -1"),
    ("seven", [(x, 5) for x in range(10, 17)],
     "7 columns could not be read: B-scan 5 A-scan 10, B-scan 5 A-scan 11, B-scan 5 A-scan 12,"
     " B-scan 5 A-scan 13, B-scan 5 A-scan 14 and 2 more; their surfaces are -1"),
]


@pytest.mark.parametrize("name,columns,line", UNREADABLE_COLUMNS, ids=[c[0] for c in UNREADABLE_COLUMNS])
def test_the_count_of_unreadable_columns_names_the_first_of_them(scan, work, name, columns, line):
    image, labels = labels_of(scan["labels"])
    for x, y in columns:
        labels[x, :, y] = 0
    result = import_labels(save_like(image, labels, work / "edited.nii.gz"), scan["v3"], work / "back.xml",
                           scan["volume"])
    assert result.returncode == 0, result.stderr
    assert line in result.stdout.splitlines(), result.stdout
    after = depths(work / "back.xml")
    assert sorted((x, y) for y, x in zip(*np.nonzero((after == -1).all(axis=0)))) == sorted(columns)


# -------------------------------------------------------------- bad inputs

def other_grid(scan, work):
    made = run(program("strativo_synth"), "--size", BSCANS, ASCANS, DEPTH, "--seed", 2,
               "--out", work / "other.OCT", "--truth", work / "other.xml")
    assert made.returncode == 0, made.stderr
    return export(work / "other.xml", work / "in.nii.gz", work / "other.OCT")


def transposed(scan, work):
    image, labels = labels_of(scan["labels"])
    return save_like(image, labels.transpose(2, 1, 0), work / "in.nii.gz")


def reoriented(scan, work):
    image, labels = labels_of(scan["labels"])
    flipped = image.affine @ np.diag([1, -1, 1, 1])  # depth towards anterior
    nib.save(nib.Nifti1Image(labels, flipped, image.header), str(work / "in.nii.gz"))
    return work / "in.nii.gz"


def other_voxel_size(scan, work):
    return export(scan["v3"], work / "in.nii.gz", scan["volume"], "--voxel-size", 3.5, 3.5, 2)


def no_orientation(scan, work):
    image, labels = labels_of(scan["labels"])
    header = image.header.copy()
    header.set_qform(None, code=0)
    header.set_sform(None, code=0)
    nib.save(nib.Nifti1Image(labels, None, header), str(work / "in.nii"))
    return work / "in.nii"


def float_voxels(scan, work):
    image, labels = labels_of(scan["labels"])
    return save_like(image, labels, work / "in.nii.gz", np.float32)


def truncated_nii(scan, work):
    data = gzip.open(scan["labels"]).read()
    (work / "in.nii").write_bytes(data[:len(data) // 2])
    return work / "in.nii"


def truncated_nii_gz(scan, work):
    data = open(scan["labels"], "rb").read()
    (work / "in.nii.gz").write_bytes(data[:len(data) // 2])
    return work / "in.nii.gz"


def header_alone(scan, vox_offset):
    """The labels' header and empty extensions (356 bytes), its vox_offset
    replaced."""
    header = bytearray(gzip.open(scan["labels"]).read()[:352]) + bytes(4)
    struct.pack_into("<f", header, 108, vox_offset)
    return bytes(header)


def vox_offset_past_the_end(scan, work):
    (work / "in.nii").write_bytes(header_alone(scan, 1e9))
    return work / "in.nii"


def nii_gz_too_small_for_its_vox_offset(scan, work):
    with gzip.open(work / "in.nii.gz", "wb") as f:
        f.write(header_alone(scan, 1e9))
    return work / "in.nii.gz"


def nii_gz_ending_before_its_vox_offset(scan, work):
    # Incompressible bytes, enough for a stream that could hold a vox_offset
    # of 1e9: only reading finds that it ends first.
    with gzip.open(work / "in.nii.gz", "wb") as f:
        f.write(header_alone(scan, 1e9) + np.random.default_rng(7).bytes(1_200_000))
    assert os.path.getsize(work / "in.nii.gz") * 1032 > 1e9
    return work / "in.nii.gz"


def nii_gz_without_its_trailer(scan, work):
    data = open(scan["labels"], "rb").read()
    (work / "in.nii.gz").write_bytes(data[:-6])
    return work / "in.nii.gz"


def not_nifti(scan, work):
    return shutil.copy(scan["v3"], work / "in.nii")


def all_zero_labels(scan, work):
    image, labels = labels_of(scan["labels"])
    return save_like(image, np.zeros_like(labels), work / "in.nii.gz", np.uint16)


def every_column_to_the_bottom(scan, work):
    image, labels = labels_of(scan["labels"])
    labels[:, -1, :] = SURFACES - 1
    return save_like(image, labels, work / "in.nii.gz")


def depth_of_another_volume(scan, work):
    return export(scan["v3"], work / "in.nii.gz", scan["volume"])


BAD_LABELS = [
    (other_grid, "is 48 x 256 x 64 voxels, not 64 x 256 x 48"),
    (transposed, "is 48 x 256 x 64 voxels"),
    (reoriented, "axis j (in depth) of the label volume points (0, 1, 0)"),
    (other_voxel_size, "voxel size along axis j (in depth)"),
    (no_orientation, "gives no orientation"),
    (float_voxels, "are not integer labels"),
    (truncated_nii, "truncated"),
    (truncated_nii_gz, "truncated"),
    (nii_gz_without_its_trailer, "truncated"),
    (vox_offset_past_the_end, "786432 bytes of voxels from byte 1000000000 (vox_offset) on, but it has 356 bytes"),
    (nii_gz_too_small_for_its_vox_offset, "from byte 1000000000 (vox_offset) on, more than its"),
    (nii_gz_ending_before_its_vox_offset, "the file ends in its header extensions: it is truncated"),
    (not_nifti, "not a NIfTI-1 file"),
    (all_zero_labels, "not one of its 3072 columns can be read (every voxel is 0)"),
    (every_column_to_the_bottom, "not one of its 3072 columns can be read (as 0s, labels that never decrease"),
]


# A refusal needs no more memory than an import, whatever the header claims
# (a vox_offset of 1e9 is a gigabyte): refused imports run within this much
# address space, which an import of the test's volume keeps well under.
REFUSAL_ADDRESS_SPACE = 256 << 20


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the programs are built with AddressSanitizer, which reserves
    far more address space than any such limit."""
    with open(program("StrativoExport"), "rb") as f:
        return b"__asan_init" in f.read()


def within_refusal_address_space():
    if not sanitized():
        resource.setrlimit(resource.RLIMIT_AS, (REFUSAL_ADDRESS_SPACE, REFUSAL_ADDRESS_SPACE))


@pytest.mark.parametrize("make,message", BAD_LABELS, ids=[m.__name__.replace("_", " ") for m, _ in BAD_LABELS])
def test_a_bad_label_volume_is_refused_and_nothing_written(scan, work, make, message):
    labels = make(scan, work)
    out = work / "out" / "back.xml"
    out.parent.mkdir()
    result = import_labels(labels, scan["v3"], out, scan["volume"], preexec_fn=within_refusal_address_space)
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and message in result.stderr, result.stderr
    assert os.listdir(out.parent) == []


def test_an_import_without_the_exports_volume_is_refused_with_a_hint(scan, work):
    result = run(program("StrativoExport"), "--from", "nifti", scan["labels"], "--like", scan["v3"], work / "b.xml")
    assert result.returncode == 1
    assert "import with the export's --volume" in result.stderr
    assert not (work / "b.xml").exists()


def test_an_edited_depth_written_as_a_character_reference_is_refused(scan, work):
    x, y = COLUMN
    top3 = depths(scan["v3"])[2, y, x]
    like = with_depths(scan["v3"], work / "like.xml", {(2, y, x): "&#%d;%s" % (ord(str(top3)[0]), str(top3)[1:])})
    image, labels = labels_of(scan["labels"])
    labels[x, top3:top3 + 4, y] = 2
    out = work / "out" / "back.xml"
    out.parent.mkdir()
    result = import_labels(save_like(image, labels, work / "edited.nii.gz"), like, out, scan["volume"])
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and "not plain text" in result.stderr, result.stderr
    assert os.listdir(out.parent) == []


def test_a_label_volume_must_be_named_nii_or_nii_gz(scan, work):
    result = run(program("StrativoExport"), "--to", "nifti", scan["v3"], work / "labels.img")
    assert result.returncode == 1 and ".nii or .nii.gz" in result.stderr
    assert os.listdir(work) == []
