#!/usr/bin/env bash
# Times StrativoExport's formats on a full-size run.
#
# Usage: bench/export/export_fullsize.sh VOLUME.OCT SURFACES.xml
#   (bench/fullrun/run_fullsize.sh makes both; each export takes seconds.)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    where the exports go (default: $BUILD_DIR/export_bench)
#
# Prints, for each export (npz without and with the volume, csv, nifti as
# .nii.gz, eye), the command, its wall time and peak memory from
# /usr/bin/time -v, the size of what it wrote, and the volume's size to
# compare the peaks with. An export that fails says so and the others go on;
# the exit status is then 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ $# -ne 2 ]; then
  sed -n '4,5p' "$0"
  exit 2
fi
volume="$1"
surfaces="$2"
build="${BUILD_DIR:-$root/build}"
out="${OUT_DIR:-$build/export_bench}"
export_program="$build/bin/StrativoExport"
mkdir -p "$out"

# /usr/bin/time comes from the Debian package "time".
if [ ! -x /usr/bin/time ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends time
fi

failed=0

# timed NAME OUTPUT COMMAND...: runs the command under /usr/bin/time -v.
timed() {
  local name="$1" output="$2"
  shift 2
  rm -f "$output"
  echo "== $name: /usr/bin/time -v $*"
  if ! /usr/bin/time -v -o "$out/$name.time" "$@" > "$out/$name.log" 2>&1; then
    echo "   failed: $(tail -n 1 "$out/$name.log")"
    failed=1
  fi
  grep -E "Elapsed \(wall clock\) time|Maximum resident set size" "$out/$name.time"
  [ -e "$output" ] && echo "   wrote $(stat -c %s "$output") bytes"
  return 0
}

echo "volume: $(stat -c %s "$volume") bytes ($volume)"
timed npz "$out/surfaces.npz" "$export_program" --to npz "$surfaces" "$out/surfaces.npz"
timed npz_volume "$out/volume.npz" "$export_program" --to npz --volume "$volume" "$surfaces" "$out/volume.npz"
timed csv "$out/surfaces.csv" "$export_program" --to csv "$surfaces" "$out/surfaces.csv"
timed nifti "$out/labels.nii.gz" "$export_program" --to nifti --volume "$volume" "$surfaces" "$out/labels.nii.gz"
timed eye "$out/surfaces.eye" "$export_program" --to eye --volume "$volume" "$surfaces" "$out/surfaces.eye"
exit "$failed"
