#!/usr/bin/env bash
# Times one complete Strativo run on a full-size synthetic volume.
#
# Generates a volume of 400 x 400 x 1024 (B-scans of 400 A-scans, the disc
# path of the run) with its ground truth, segments it under /usr/bin/time -v,
# and prints the run's own output, the scorer's table against the truth, and
# the peak memory and wall time measured from outside the process.
#
# Usage: bench/fullrun/run_fullsize.sh [preset] [seed]
#   preset  generator preset (normal, noisy, thin-onl, ...), default normal
#   seed    generator seed, default 7
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build; built here
#              when the programs are missing)
#   OUT_DIR    where the volume, truth, surfaces and logs go
#              (default: $BUILD_DIR/fullrun)
#   SIZE       "A-scans B-scans depth" (default "400 400 1024")
#
# A full-size run needs the memory and time the README gives for one
# (a few GB, minutes): run it alone on the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
preset="${1:-normal}"
seed="${2:-7}"
build="${BUILD_DIR:-$root/build}"
out="${OUT_DIR:-$build/fullrun}"
read -r ascans bscans depth <<< "${SIZE:-400 400 1024}"
bin="$build/bin"

# /usr/bin/time comes from the Debian package "time".
if [ ! -x /usr/bin/time ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends time
fi

if [ ! -x "$bin/Strativo" ] || [ ! -x "$bin/strativo_synth" ] || [ ! -x "$bin/strativo_score" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j "$(nproc)" --target Strativo strativo_synth strativo_score
fi

mkdir -p "$out"
name="${preset}_${ascans}x${bscans}x${depth}_seed${seed}"
volume="$out/$name.OCT"
truth="$out/${name}_truth.xml"
surfaces="$out/${name}_surfaces.xml"

# A volume made before with the same settings is used again.
if [ ! -f "$volume" ] || [ ! -f "$truth" ]; then
  echo "== generating $volume"
  "$bin/strativo_synth" --size "$ascans" "$bscans" "$depth" --seed "$seed" --preset "$preset" \
    --out "$volume" --truth "$truth"
fi

echo "== segmenting: /usr/bin/time -v $bin/Strativo $volume $surfaces"
status=0
/usr/bin/time -v -o "$out/$name.time" "$bin/Strativo" "$volume" "$surfaces" | tee "$out/$name.run" || status=$?
if [ "$status" -ne 0 ]; then
  echo "Strativo ended with status $status"
  cat "$out/$name.time"
  exit "$status"
fi

echo "== scoring: $bin/strativo_score $truth $surfaces"
"$bin/strativo_score" "$truth" "$surfaces" || status=$?

echo "== measured from outside the process"
grep -E "Maximum resident set size|Elapsed \(wall clock\) time" "$out/$name.time"
exit "$status"
