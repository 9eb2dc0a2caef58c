#!/usr/bin/env bash
# A re-segmentation side by side with the whole Strativo run it saves: on
# one generated volume (full size by default), Strativo's default run, then
# resegment_bench drawing the truth of the failing surfaces on every Nth
# B-scan, each under /usr/bin/time -v, on the same processors.
#
# Usage: bench/review/resegment_fullsize.sh [N ...]   (default: 20)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    where the volume, documents and logs go (default: $BUILD_DIR/review_fullsize)
#   SIZE       "A-scans B-scans depth" (default "400 400 1024")
#   SEED       generator seed (default 7)
#   OPTIONS    generator options (default: a late degeneration, whose
#              default band is lost: --onl-um 11 --os-um 8 --ellipsoid-gain 0.4)
#   CPUS       processors for taskset (default 0,1: the product's two cores)
#   SURFACES   what resegment_bench draws (default failing)
# Prints per run the wall seconds and the peak resident memory, and the
# ratio of each re-segmentation to the Strativo run. Run it alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bin="$build/bin"
out="${OUT_DIR:-$build/review_fullsize}"
read -r ascans bscans depth <<< "${SIZE:-400 400 1024}"
seed="${SEED:-7}"
options="${OPTIONS:---onl-um 11 --os-um 8 --ellipsoid-gain 0.4}"
cpus="${CPUS:-0,1}"
surfaces="${SURFACES:-failing}"
[ $# -gt 0 ] || set -- 20
for program in Strativo strativo_synth resegment_bench; do
  [ -x "$bin/$program" ] || { echo "resegment_fullsize: $bin/$program is missing: build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "resegment_fullsize: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
mkdir -p "$out"
stem="$out/volume_${ascans}x${bscans}x${depth}_seed${seed}"
if [ ! -f "$stem.OCT" ]; then
  # shellcheck disable=SC2086
  "$bin/strativo_synth" --size "$ascans" "$bscans" "$depth" --seed "$seed" $options \
    --out "$stem.OCT" --truth "$stem.truth.xml" > "$stem.synth.log"
fi

# Wall seconds and peak GB of a /usr/bin/time -v log.
figures() {
  awk '/Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i] }
       /Maximum resident set size/ { kb = $NF }
       END { printf "%.1f %.2f", s, kb / 1e6 }' "$1"
}

/usr/bin/time -v taskset -c "$cpus" "$bin/Strativo" "$stem.OCT" "$stem.xml" > "$stem.run.log" 2> "$stem.run.time"
read -r run_seconds run_gb <<< "$(figures "$stem.run.time")"
printf '%-28s %7s s %6s GB\n' "Strativo" "$run_seconds" "$run_gb"
for every in "$@"; do
  log="${stem}_every${every}"
  /usr/bin/time -v taskset -c "$cpus" "$bin/resegment_bench" "$stem.OCT" "$stem.xml" "$stem.truth.xml" "$log.xml" \
    --every "$every" --surfaces "$surfaces" > "$log.txt" 2> "$log.time"
  read -r seconds gb <<< "$(figures "$log.time")"
  printf '%-28s %7s s %6s GB   %.2f of the run\n' "re-segment, every $every" "$seconds" "$gb" \
    "$(echo "$seconds $run_seconds" | awk '{ print $1 / $2 }')"
  grep -E '^every|^ *[0-9]|^surface' "$log.txt" | sed 's/^/    /'
done
