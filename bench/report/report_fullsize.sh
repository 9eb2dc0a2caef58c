#!/usr/bin/env bash
# Times StrativoReport on a full-size run and compares the total retinal
# thickness of the truth and of Strativo's surfaces sector by sector.
#
# Usage: bench/report/report_fullsize.sh VOLUME.OCT TRUTH.xml SURFACES.xml
#   (bench/fullrun/run_fullsize.sh makes the three; a full-size Strativo run
#   needs most of the machine, the reports only a second or a few.)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    where the reports go (default: $BUILD_DIR/report_bench)
#
# Prints, for each of three reports (Strativo's surfaces alone, with the
# volume, the truth alone), the command, its wall time and peak memory from
# /usr/bin/time -v, then the table of the total retina: per sector the
# truth's mean, Strativo's mean and their difference, in um.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ $# -ne 3 ]; then
  sed -n '4,6p' "$0"
  exit 2
fi
volume="$1"
truth="$2"
surfaces="$3"
build="${BUILD_DIR:-$root/build}"
out="${OUT_DIR:-$build/report_bench}"
report="$build/bin/StrativoReport"
mkdir -p "$out"

# /usr/bin/time comes from the Debian package "time".
if [ ! -x /usr/bin/time ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends time
fi

timed() {
  local name="$1"
  shift
  echo "== $name: /usr/bin/time -v $*"
  /usr/bin/time -v -o "$out/$name.time" "$@" > "$out/$name.log"
  grep -E "Elapsed \(wall clock\) time|Maximum resident set size" "$out/$name.time"
}

timed surfaces "$report" "$surfaces" "$out/surfaces"
timed surfaces_volume "$report" --volume "$volume" "$surfaces" "$out/surfaces_volume"
timed truth "$report" "$truth" "$out/truth"

echo "== total retina, um: sector, truth, Strativo, difference"
awk -F, '
  FNR == 1 { file++; next }
  $2 == "total" { mean[file, $3] = $5; if (file == 1) order[++n] = $3 }
  END {
    for (i = 1; i <= n; i++) {
      s = order[i]
      d = mean[2, s] - mean[1, s]
      printf "%-10s %8.2f %8.2f %+6.2f\n", s, mean[1, s], mean[2, s], d
      if (d < 0) d = -d
      if (d > worst) worst = d
    }
    printf "largest difference %.2f um\n", worst
  }' "$out/truth/thickness.csv" "$out/surfaces/thickness.csv"
