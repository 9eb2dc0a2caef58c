"""StrativoExport --to eye, read back the way eyepy's EyeVolume.load reads a
.eye file (eyepy 0.20.1), with zipfile, NumPy and json only.

The volume and the document are made here, small and of three different
sizes (A-scans, B-scans, depth), so that a swapped axis shows.
"""

import io
import json
import os
import subprocess
import zipfile
from pathlib import Path

import numpy as np
import pytest

BIN = Path(os.environ.get("STRATIVO_BIN_DIR", Path(__file__).resolve().parents[1] / "build" / "bin"))
EXPORT = str(BIN / "StrativoExport")

ASCANS, BSCANS, DEPTH = 9, 6, 40
VOXEL_UM = (3.0, 7.0, 1.5)  # across A-scans, between B-scans, in depth
NAMES = ["vitreous edge", "inner band", "vitreous edge", "outer band"]  # the repeat must stay apart
MISSING = [(0, 0, 0), (1, 2, 5), (3, 5, 8)]  # (surface, B-scan, A-scan)
UNDEFINED = [(4, 1), (0, 3)]  # (A-scan, B-scan)


# ---- inputs -----------------------------------------------------------------


def make_samples(ascans=ASCANS, bscans=BSCANS, depth=DEPTH):
    """Samples as the .OCT file orders them: frame, line, sample. Both ends of
    the range occur, so that the window's clipping is seen."""
    rng = np.random.default_rng(27)
    samples = np.clip(rng.normal(20000, 9000, (bscans, ascans, depth)), 0, 65535).astype(np.uint16)
    samples[0, 0, 0], samples[-1, -1, -1] = 0, 65535
    return samples


def write_oct(path, samples):
    """A Bioptigen .OCT file: header fields at offsets 18, 39, 59 and 80 after
    filler that is not whitespace, frame 0 at byte 160, 130 bytes between
    frames, samples big-endian."""
    bscans, ascans, depth = samples.shape
    header = bytearray(b"B" * 160)
    for offset, value in ((18, 0), (39, bscans), (59, ascans), (80, depth)):
        header[offset : offset + 2] = int(value).to_bytes(2, "little")
    frames = [samples[b].astype(">u2").tobytes() for b in range(bscans)]
    Path(path).write_bytes(bytes(header) + (b"G" * 130).join(frames))


def document_depths():
    """depths[surface, B-scan, A-scan], -1 where the document has none."""
    b, a = np.meshgrid(np.arange(BSCANS), np.arange(ASCANS), indexing="ij")
    depths = np.stack([3 + 8 * s + (a + 2 * b) % 5 for s in range(len(NAMES))]).astype(int)
    for s, bscan, ascan in MISSING:
        depths[s, bscan, ascan] = -1
    return depths


def write_document(path, depths):
    """A version-3 surfaces document with its voxel size in um."""
    x, y, z = VOXEL_UM
    lines = ["<?xml version='1.0'?>", "<surfaces>", "<scan_characteristics>"]
    lines += [f"<size><x>{ASCANS}</x><y>{BSCANS}</y><z>{DEPTH}</z></size>"]
    lines += [f"<voxel_size><unit>um</unit><x>{x}</x><y>{y}</y><z>{z}</z></voxel_size>"]
    lines += ["</scan_characteristics>"]
    for s, name in enumerate(NAMES):
        lines += [f"<surface><label>{s + 1}</label><name>{name}</name>"]
        for row in depths[s]:
            lines += ["<bscan>" + "".join(f"<z>{d}</z>" for d in row) + "</bscan>"]
        lines += ["</surface>"]
    lines += ["<undefined_region>"]
    lines += [f"<ascan><x>{a}</x><y>{b}</y></ascan>" for a, b in UNDEFINED]
    lines += ["</undefined_region>", "</surfaces>"]
    Path(path).write_text("\n".join(lines) + "\n")


def run_export(*args):
    return subprocess.run([EXPORT, "--to", "eye", *map(str, args)], capture_output=True, text=True, timeout=60)


# ---- what eyepy's load reads ---------------------------------------------------


def npy(archive, name):
    with archive.open(name) as f:
        return np.load(io.BytesIO(f.read()), allow_pickle=False)


def load_like_eyepy(path):
    """Opens exactly the entries EyeVolume.load opens and checks what its
    meta classes require; a missing required entry raises KeyError as in
    eyepy."""
    with zipfile.ZipFile(path) as archive:
        eye = {"entries": {i.filename: i for i in archive.infolist()}}
        eye["volume"] = npy(archive, "raw_volume.npy")
        eye["meta"] = json.loads(archive.read("meta.json"))
        eye["heights"] = npy(archive, "annotations/layers/layer_heights.npy")
        eye["layers"] = json.loads(archive.read("annotations/layers/meta.json"))
        eye["localizer"] = npy(archive, "localizer/localizer.npy")
        eye["localizer_meta"] = json.loads(archive.read("localizer/meta.json"))
        eye["transform"] = npy(archive, "localizer/transform_params.npy")
    return eye


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    folder = tmp_path_factory.mktemp("eye")
    samples, depths = make_samples(), document_depths()
    write_oct(folder / "v.OCT", samples)
    write_document(folder / "s.xml", depths)
    result = run_export("--volume", folder / "v.OCT", folder / "s.xml", folder / "s.eye")
    assert result.returncode == 0, result.stderr
    return {"eye": load_like_eyepy(folder / "s.eye"), "samples": samples, "depths": depths}


# ---- the file ------------------------------------------------------------------


def test_arrays_have_eyepys_shapes_and_types(exported):
    eye = exported["eye"]
    expected = {
        "volume": ((BSCANS, DEPTH, ASCANS), np.uint8),
        "heights": ((len(NAMES), BSCANS, ASCANS), np.float32),
        "localizer": ((BSCANS, ASCANS), np.uint8),
        "transform": ((3, 3), np.float64),
    }
    for key, (shape, dtype) in expected.items():
        assert (key, eye[key].shape, eye[key].dtype) == (key, shape, dtype)
        assert eye[key].flags.c_contiguous


def test_entries_are_stored_at_the_archive_root(exported):
    for name, info in exported["eye"]["entries"].items():
        assert info.compress_type == zipfile.ZIP_STORED, name
        assert not name.startswith("/") and "\\" not in name


def test_volume_meta_has_what_eyepy_requires(exported):
    meta = exported["eye"]["meta"]
    for key in ("scale_x", "scale_y", "scale_z", "scale_unit", "bscan_meta", "laterality"):
        assert key in meta
    # An unknown name would leave eyepy without a transform for .data.
    assert meta["intensity_transform"] == "default"
    assert len(meta["bscan_meta"]) == BSCANS
    for entry in meta["bscan_meta"]:
        assert entry["pos_unit"] == "mm"
        assert len(entry["start_pos"]) == 2 and len(entry["end_pos"]) == 2


def test_scales_are_mm_per_voxel_on_eyepys_axes(exported):
    meta, localizer = exported["eye"]["meta"], exported["eye"]["localizer_meta"]
    across, between, depth = (v / 1000 for v in VOXEL_UM)
    # eyepy: x between A-scans, y in depth (rows), z between B-scans.
    assert (meta["scale_x"], meta["scale_y"], meta["scale_z"], meta["scale_unit"]) == pytest.approx(
        (across, depth, between, "mm")
    )
    assert (localizer["scale_x"], localizer["scale_y"], localizer["scale_unit"]) == pytest.approx(
        (across, between, "mm")
    )


def test_heights_are_the_documents_depths_with_nan_where_none(exported):
    heights, depths = exported["eye"]["heights"], exported["depths"]
    undefined = np.zeros((BSCANS, ASCANS), bool)
    for a, b in UNDEFINED:
        undefined[b, a] = True
    absent = (depths == -1) | undefined[None]
    np.testing.assert_array_equal(np.isnan(heights), absent)
    np.testing.assert_array_equal(heights[~absent], depths[~absent])


def test_layer_meta_pairs_each_height_map_with_a_distinct_name(exported):
    layers = exported["eye"]["layers"]
    assert len(layers) == exported["eye"]["heights"].shape[0]
    names = [layer["name"] for layer in layers]
    assert len(set(names)) == len(names)
    assert [names[0], names[1], names[3]] == ["vitreous edge", "inner band", "outer band"]
    assert names[2].startswith("vitreous edge")
    for layer in layers:
        # eyepy turns knots' keys into B-scan numbers: a mapping if present.
        assert isinstance(layer.get("knots", {}), dict)


def grey_levels(samples, low, high):
    """Sample s as grey round(255 (s - low) / (high - low)), clipped."""
    above = np.maximum(samples.astype(np.int64) - low, 0)
    return np.minimum((above * 255 + (high - low) // 2) // (high - low), 255).astype(np.uint8)


def test_volume_is_the_samples_through_the_volumes_window(exported):
    samples, eye = exported["samples"], exported["eye"]
    ordered = np.sort(samples, axis=None)
    n = ordered.size
    low = int(ordered[max(1, (n * 10 + 99) // 100) - 1])
    high = max(low + 1, int(ordered[max(1, (n * 999 + 999) // 1000) - 1]))
    assert eye["meta"]["sample_window"] == [low, high]
    # eyepy's (B-scan, row, column) is the file's (frame, sample, line).
    np.testing.assert_array_equal(eye["volume"], grey_levels(samples, low, high).transpose(0, 2, 1))
    assert eye["volume"].min() == 0 and eye["volume"].max() == 255


def test_localizer_is_the_stretched_mean_of_each_ascan(exported):
    means = exported["samples"].mean(axis=2)
    stretched = 255 * (means - means.min()) / (means.max() - means.min())
    assert np.abs(exported["eye"]["localizer"].astype(float) - stretched).max() <= 0.5 + 1e-9


def affine_from_positions(meta, localizer_meta):
    """The affine eyepy fits when transform_params.npy is absent: the corners
    of its en-face projection (last B-scan in row 0) onto the B-scans'
    positions in localizer pixels."""
    scale = np.array([localizer_meta["scale_x"], localizer_meta["scale_y"]])
    first, last = meta["bscan_meta"][0], meta["bscan_meta"][-1]
    src = np.array([[0, 0], [ASCANS - 1, 0], [0, BSCANS - 1], [ASCANS - 1, BSCANS - 1]], float)
    dst = np.array([last["start_pos"], last["end_pos"], first["start_pos"], first["end_pos"]]) / scale
    solution, *_ = np.linalg.lstsq(np.c_[src, np.ones(4)], dst, rcond=None)
    return np.vstack([solution.T, [0, 0, 1]])


def test_transform_is_the_one_eyepy_fits_from_the_positions(exported):
    eye = exported["eye"]
    np.testing.assert_allclose(eye["transform"], affine_from_positions(eye["meta"], eye["localizer_meta"]), atol=1e-9)


def test_bscan_positions_put_bscan_k_on_localizer_row_k(exported):
    eye = exported["eye"]
    scale = np.array([eye["localizer_meta"]["scale_x"], eye["localizer_meta"]["scale_y"]])
    for k, entry in enumerate(eye["meta"]["bscan_meta"]):
        np.testing.assert_allclose(np.array(entry["start_pos"]) / scale, [0, k], atol=1e-9)
        np.testing.assert_allclose(np.array(entry["end_pos"]) / scale, [ASCANS - 1, k], atol=1e-9)


# ---- bad input -----------------------------------------------------------------


def other_grid(folder):
    write_oct(folder / "v.OCT", make_samples(ascans=ASCANS - 1))
    return ["--volume", folder / "v.OCT"]


def truncated_volume(folder):
    write_oct(folder / "v.OCT", make_samples())
    data = (folder / "v.OCT").read_bytes()
    (folder / "v.OCT").write_bytes(data[:-100])
    return ["--volume", folder / "v.OCT"]


def absent_volume(folder):
    return ["--volume", folder / "none.OCT"]


def no_volume(folder):
    return []


BAD_INPUTS = {
    "no volume": no_volume,
    "volume of another grid": other_grid,
    "truncated volume": truncated_volume,
    "volume that does not exist": absent_volume,
}


@pytest.mark.parametrize("existing_output", [False, True], ids=["no output yet", "output kept"])
@pytest.mark.parametrize("case", list(BAD_INPUTS), ids=list(BAD_INPUTS))
def test_bad_input_writes_nothing(tmp_path, case, existing_output):
    write_document(tmp_path / "s.xml", document_depths())
    volume_args = BAD_INPUTS[case](tmp_path)
    if existing_output:
        (tmp_path / "s.eye").write_bytes(b"earlier")
    before = sorted(os.listdir(tmp_path))
    result = run_export(*volume_args, tmp_path / "s.xml", tmp_path / "s.eye")
    assert result.returncode == 1
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert sorted(os.listdir(tmp_path)) == before
    if existing_output:
        assert (tmp_path / "s.eye").read_bytes() == b"earlier"
