#!/usr/bin/env bash
# The main job on a fresh machine: installs the dependencies, builds, makes a
# synthetic mouse-retina volume with known surfaces, segments it with
# Strativo, scores the result against the truth and writes its report.
#
# Size of the sample: SAMPLE_SIZE="A-scans B-scans depth" (default below).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"

bin="$root/build/bin"
out="$root/sample"
mkdir -p "$out"
read -r ascans bscans depth <<< "${SAMPLE_SIZE:-128 64 512}"

"$bin/strativo_synth" --size "$ascans" "$bscans" "$depth" --seed 7 --preset normal \
  --out "$out/sample.OCT" --truth "$out/sample_truth.xml"
"$bin/Strativo" "$out/sample.OCT" "$out/sample_surfaces.xml"
"$bin/strativo_score" "$out/sample_truth.xml" "$out/sample_surfaces.xml"

# The generator's field is 1.4 mm square whatever the grid, and its axial
# voxel 1.53 um from 512 samples deep (the anatomy is scaled into shallower
# volumes); Strativo's documents carry no voxel size, so the report is told.
voxel="$(awk -v a="$ascans" -v b="$bscans" -v d="$depth" \
  'BEGIN { printf "%g %g %g", 1400 / a, 1400 / b, (d < 512 ? 1.53 * 512 / d : 1.53) }')"
# shellcheck disable=SC2086  # three numbers
"$bin/StrativoReport" --voxel-size $voxel --volume "$out/sample.OCT" \
  "$out/sample_surfaces.xml" "$out/report"
echo "The sample's report: $out/report/report.html"
