#!/usr/bin/env bash
# The main job on a fresh machine: installs the dependencies, builds, makes a
# synthetic mouse-retina volume with known surfaces, segments it with
# Strativo and scores the result against the truth.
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
