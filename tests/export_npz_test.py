"""StrativoExport's npz archive and csv table, read back the way researchers
read them: numpy.load and Python's csv module, against the document's own
XML, the .OCT file's samples and StrativoReport's tables.

The programs are found in STRATIVO_BIN_DIR. A small generated volume and
its true surfaces are made once for the module; a copy of the surfaces gets
some depths missing (-1) and an undefined region, so that both kinds of
unusable depth are exercised.
"""

import csv
import math
import os
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

import numpy
import pytest

BIN = os.environ.get("STRATIVO_BIN_DIR", "build/bin")
WIDTH, HEIGHT, DEPTH = 64, 48, 256
STRATIVO_VOXEL_UM = (3.5, 3.5, 1.53)
# The generated scan spans 224 x 168 um: a smaller nerve-head disc than the
# report's default leaves a valid area.
DISC = ["--disc-radius", "40"]

MISSING = [(0, 0, 0), (3, 10, 20), (7, 47, 63)]  # (surface, B-scan, A-scan) given as -1
UNDEFINED = [(5, 6), (6, 6), (63, 0)]  # (A-scan, B-scan) of undefined_region


def run(program, *arguments):
    return subprocess.run([os.path.join(BIN, program), *arguments], capture_output=True, text=True, check=True)


def document_depths(path):
    """The depths of a Strativo-form version-3 document, [surface][B-scan][A-scan]."""
    root = ElementTree.parse(path).getroot()
    return [[[int(z.text) for z in bscan.findall("z")] for bscan in surface.findall("bscan")]
            for surface in root.findall("surface")]


def with_missing_and_undefined(source, target):
    """A copy of the document at `source` with the MISSING depths -1 and the
    UNDEFINED columns declared undefined."""
    tree = ElementTree.parse(source)
    root = tree.getroot()
    surfaces = root.findall("surface")
    for s, b, a in MISSING:
        surfaces[s].findall("bscan")[b].findall("z")[a].text = "-1"
    region = ElementTree.SubElement(root, "undefined_region")
    for x, y in UNDEFINED:
        ascan = ElementTree.SubElement(region, "ascan")
        ElementTree.SubElement(ascan, "x").text = str(x)
        ElementTree.SubElement(ascan, "y").text = str(y)
    tree.write(target)


def oct_samples(path):
    """The samples of a .OCT file read as its layout says: header fields at
    offsets 18, 39, 59 and 80, frames from data offset + 160 on with
    130-byte gaps, big-endian samples; [B-scan, A-scan, depth]."""
    with open(path, "rb") as f:
        data = f.read()
    offset, frames, lines, samples = (struct.unpack_from("<h", data, at)[0] for at in (18, 39, 59, 80))
    start = offset + 160
    frame_bytes = lines * samples * 2
    volume = numpy.empty((frames, lines, samples), dtype=numpy.uint16)
    for f in range(frames):
        at = start + f * (frame_bytes + 130)
        volume[f] = numpy.frombuffer(data, dtype=">u2", count=lines * samples, offset=at).reshape(lines, samples)
    return volume


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    folder = tmp_path_factory.mktemp("export_npz")
    volume, truth, surfaces = folder / "eye.OCT", folder / "truth.xml", folder / "eye.xml"
    run("strativo_synth", "--size", str(WIDTH), str(HEIGHT), str(DEPTH), "--seed", "4", "--out", str(volume),
        "--truth", str(truth))
    with_missing_and_undefined(truth, surfaces)
    npz = folder / "eye.npz"
    run("StrativoExport", "--to", "npz", "--volume", str(volume), *DISC, str(surfaces), str(npz))
    table = folder / "eye.csv"
    run("StrativoExport", "--to", "csv", str(surfaces), str(table))
    run("StrativoReport", *DISC, str(surfaces), str(folder / "report"))
    return {"folder": folder, "volume": volume, "surfaces": surfaces, "npz": npz, "csv": table,
            "report": folder / "report"}


@pytest.fixture(scope="module")
def archive(made):
    # numpy.load refuses pickled objects by default: every entry must be a
    # plain array.
    with numpy.load(made["npz"]) as loaded:
        return {name: loaded[name] for name in loaded.files}


def usable_mask(depths):
    """True where a depth counts: given, and the column not undefined."""
    usable = numpy.asarray(depths) >= 0
    for x, y in UNDEFINED:
        usable[:, y, x] = False
    return usable


def test_heights_are_the_documents_depths_and_nan_exactly_where_none_is_usable(made, archive):
    depths = numpy.asarray(document_depths(made["surfaces"]), dtype=numpy.float64)
    heights = archive["heights"]
    assert heights.dtype == numpy.float32
    assert heights.shape == (8, HEIGHT, WIDTH)
    usable = usable_mask(depths)
    assert not usable.all() and usable.sum() == depths.size - len(MISSING) - 8 * len(UNDEFINED)
    numpy.testing.assert_array_equal(numpy.isnan(heights), ~usable)
    numpy.testing.assert_array_equal(heights[usable], depths[usable])


def test_names_mask_and_voxel_size(archive):
    assert archive["names"].dtype.kind == "U"
    assert list(archive["names"]) == ["ILM", "IPL-INL", "INL-OPL", "OPL-HFL", "BMEIS", "IS/OSJ", "IB_RPE", "OB_RPE"]
    undefined = archive["undefined"]
    assert undefined.dtype == numpy.bool_ and undefined.shape == (HEIGHT, WIDTH)
    assert sorted(zip(*numpy.nonzero(undefined.T))) == sorted(UNDEFINED)
    assert archive["voxel_size_um"].dtype == numpy.float64
    numpy.testing.assert_array_equal(archive["voxel_size_um"], STRATIVO_VOXEL_UM)


def report_rows(report, table):
    with open(report / table, newline="") as text:
        return list(csv.DictReader(text))


def test_one_thickness_map_per_report_layer_named_as_its_map_file(made, archive):
    maps = {name[len("thickness_"):] for name in archive if name.startswith("thickness_")}
    pictures = {name[len("map_"):-len(".png")] for name in os.listdir(made["report"]) if name.startswith("map_")}
    assert maps == pictures
    layers = [row["layer"] for row in report_rows(made["report"], "thickness.csv") if row["sector"] == "all"]
    assert len(layers) == len(maps) == 8


def test_each_thickness_map_agrees_with_the_reports_whole_area(made, archive):
    for row in report_rows(made["report"], "thickness.csv"):
        if row["sector"] != "all":
            continue
        thickness = archive["thickness_" + row["layer"]]
        assert thickness.dtype == numpy.float32 and thickness.shape == (HEIGHT, WIDTH)
        counted = ~numpy.isnan(thickness)
        assert counted.sum() == int(row["columns"]), row["layer"]
        assert "%.2f" % thickness[counted].astype(numpy.float64).mean() == row["mean_um"], row["layer"]
        for x, y in UNDEFINED:
            assert math.isnan(thickness[y, x])


def test_thickness_is_the_difference_of_heights_in_micrometres(archive):
    heights = archive["heights"].astype(numpy.float64)
    onl = archive["thickness_ONL"]
    counted = ~numpy.isnan(onl)
    expected = (heights[4] - heights[3]) * STRATIVO_VOXEL_UM[2]
    numpy.testing.assert_allclose(onl[counted], expected[counted], rtol=1e-6)


def test_the_volume_is_the_files_samples(made, archive):
    volume = archive["volume"]
    assert volume.dtype == numpy.uint16
    numpy.testing.assert_array_equal(volume, oct_samples(made["volume"]))


def test_without_a_volume_and_with_a_voxel_size(made):
    out = made["folder"] / "plain.npz"
    run("StrativoExport", "--to", "npz", "--voxel-size", "2", "3", "4", str(made["surfaces"]), str(out))
    with numpy.load(out) as loaded:
        assert "volume" not in loaded.files
        numpy.testing.assert_array_equal(loaded["voxel_size_um"], [2, 3, 4])
        onl = loaded["thickness_ONL"]
        heights = loaded["heights"].astype(numpy.float64)
        counted = ~numpy.isnan(onl)
        numpy.testing.assert_allclose(onl[counted], ((heights[4] - heights[3]) * 4)[counted], rtol=1e-6)


def test_csv_rows_are_the_heights_in_long_form(made, archive):
    with open(made["csv"], newline="") as text:
        rows = list(csv.reader(text))
    assert rows[0] == ["surface", "bscan", "ascan", "depth_voxels", "depth_um"]
    heights, names = archive["heights"], list(archive["names"])
    assert len(rows) == 1 + heights.size
    for row in rows[1:]:
        s, b, a = names.index(row[0]), int(row[1]), int(row[2])
        height = heights[s, b, a]
        if numpy.isnan(height):
            assert row[3:] == ["NA", "NA"], row
        else:
            assert row[3:] == [str(int(height)), "%.3f" % (int(height) * STRATIVO_VOXEL_UM[2])], row
    ordered = [(names.index(r[0]), int(r[1]), int(r[2])) for r in rows[1:]]
    assert ordered == sorted(ordered)


def test_surface_names_reach_numpy_and_csv_intact(made):
    """Names a document may hold: non-ASCII, a comma, a spreadsheet formula."""
    names = ["Bruch’s µm", "a,b", "=SUM(A1)"]
    document = made["folder"] / "named.xml"
    surfaces = "".join(
        "<surface><label>%d</label><name>%s</name>%s</surface>" % (
            s + 1, name.replace("&", "&amp;"), "<bscan><z>%d</z><z>%d</z></bscan>" % (10 + s, 20 + s) * 2)
        for s, name in enumerate(names))
    document.write_text("<?xml version=\"1.0\" ?><surfaces>%s</surfaces>" % surfaces, encoding="utf-8")
    npz, table = made["folder"] / "named.npz", made["folder"] / "named.csv"
    run("StrativoExport", "--to", "npz", str(document), str(npz))
    run("StrativoExport", "--to", "csv", str(document), str(table))
    with numpy.load(npz) as loaded:
        assert list(loaded["names"]) == names
    with open(table, newline="", encoding="utf-8") as text:
        first_fields = [row[0] for row in csv.reader(text)][1:]
    assert first_fields == [name for name in ["Bruch’s µm", "a,b", "'=SUM(A1)"] for _ in range(4)]
