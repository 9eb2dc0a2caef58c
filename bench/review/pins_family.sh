#!/bin/bash
# The scripted user of the review's re-segmentation on the generator's
# family (bench/rpe_family/members.sh): for every member asked (by default
# the four whose default segmentation fails: a late degeneration and the
# end of the degeneration's course, a thin choroid, a thick epithelium) and
# every key spacing N in KEYS (default "10 20 40"), resegment_bench draws the
# truth of the failing surfaces on every Nth B-scan of Strativo's default
# document (made again by this build) and re-segments.
#
#   bash bench/review/pins_family.sh [member ...]
# Environment: BUILD_DIR, SIZE, SEED, OUT_DIR as run_family.sh; KEYS.
# Prints, per member and N, the strokes, the seconds, the surfaces drawn and
# the mean (p95) error per surface before and after; the full tables are in
# OUT_DIR/<member>..._every<N>.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/rpe_family/members.sh"
family_settings pins_family
require_programs pins_family Strativo strativo_synth resegment_bench
mkdir -p "$out"
keys="${KEYS:-10 20 40}"
# INTERPOLATE=1: the user also interpolates between the drawn B-scans.
interpolate=""
[ "${INTERPOLATE:-0}" = 0 ] || interpolate="--interpolate"

pin_member() {
  local name="$1" stem="$3" every table document="${3}_before_pins.xml"
  # Made here each time: the re-segmentation takes the document for what
  # this Strativo finds, and a document of another build is not that.
  "$bin/Strativo" "$stem.OCT" "$document" > "${stem}_before_pins.log" 2>&1
  for every in $keys; do
    table="${stem}_every${every}${interpolate:+_interpolated}.txt"
    "$bin/resegment_bench" "$stem.OCT" "$document" "$stem.truth.xml" "${stem}_every${every}.xml" \
      --every "$every" $interpolate > "$table" 2> "${stem}_every${every}.log" || { echo "$name N=$every failed: see ${stem}_every${every}.log"; continue; }
    awk -v name="$name" -v every="$every" '
        /^every / { match($0, /[0-9]+ strokes/); strokes = substr($0, RSTART, RLENGTH - 8)
                    split($0, parts, "; "); seconds = parts[2]
                    drawn = parts[1]; sub(/.*surfaces /, "", drawn); gsub(/ /, ",", drawn) }
        $1 ~ /^[1-8]$/ { before = before sprintf(" %.2f(%d)", $2, $3); after = after sprintf(" %.2f(%d)", $5, $6) }
        END { printf "%-24s N=%-3s %4s strokes  %-8s drawn %-9s\n    before%s\n    after %s\n", name, every, strokes, seconds, drawn, before, after }' "$table"
  done
}

if [ $# -eq 0 ]; then set -- late-degeneration course-6 choroid-8 rpe-thick; fi
for_each_member pin_member "$@"
