#!/usr/bin/env bash
# Segments a family of generated retinas that covers degeneration (thin outer
# nuclear layer, short outer segments, a weak ellipsoid band), thin and thick
# choroids and noisy scans, and prints one row per volume: the mean unsigned
# error of every surface, the mean signed error of surfaces 7 and 8, and the
# distance from the inner pigment epithelium (surface 7) to the choroid's
# lower edge that the volume was drawn with, the seconds and the peak memory
# of the run.
#
# Usage: bench/rpe_family/run_family.sh [NAME ...]
#   NAME  members of the family to run (default: all; see members.sh)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    where volumes, truths, surfaces and logs go
#              (default: $BUILD_DIR/rpe_family)
#   SIZE       "A-scans B-scans depth" (default "200 200 1024")
#   SEED       generator seed (default 7)
#   MODE       Strativo's outer band, default or adaptive (default: default);
#              an adaptive run's surfaces, log and score carry "_adaptive"
#
# Volumes and surfaces made before with the same settings are used again;
# remove OUT_DIR after a change of Strativo. A 200 x 200 x 1024 member takes
# a peak of 1.9 to 2.4 GB and about a minute on 2 cores (two members run
# side by side with STRATIVO_THREADS=1 in about the same time each); a
# full-size one needs the machine alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

# The members: bench/rpe_family/members.sh.
source "$root/bench/rpe_family/members.sh"
family_settings run_family

require_programs run_family Strativo strativo_synth strativo_score
mkdir -p "$out"

# One row: the member segmented (once) and scored against its truth.
run_member() {
  local name="$1" options="$2" stem="$3" run seconds memory distance start
  run="$stem$run_suffix"
  seconds="-"
  if [ ! -f "$run.xml" ]; then
    start=$(date +%s)
    if ! "$bin/Strativo" --outer-band "$mode" "$stem.OCT" "$run.xml" > "$run.run.log" 2>&1; then
      printf '%-24s failed: see %s\n' "$name" "$run.run.log"
      return
    fi
    seconds=$(( $(date +%s) - start ))
  fi
  memory=$(awk '/^Memory:/ { print $2 }' "$run.run.log")
  "$bin/strativo_score" "$stem.truth.xml" "$run.xml" > "$run.score.txt" || true
  # The distance drawn: RPE plus choroid, from the options (defaults above).
  distance=$(echo "$options" | awk '{
      rpe = 12; ch = 17
      for (i = 1; i < NF; ++i) { if ($i == "--rpe-um") rpe = $(i + 1); if ($i == "--choroid-um") ch = $(i + 1) }
      printf "%d", rpe + ch }')
  awk -v name="$name" -v distance="$distance" -v seconds="$seconds" -v memory="${memory:--}" '
      $1 ~ /^[1-8]$/ && NF >= 5 { mean[$1] = $3; signed[$1] = $4 }
      END {
        line = ""
        for (k = 1; k <= 8; ++k) line = line sprintf(" %5.2f", mean[k])
        printf "%-24s %6s %s   %+5.2f %+5.2f  %s  %s\n", name, distance, line, signed[7], signed[8], seconds, memory
      }' "$run.score.txt"
}

printf '%-24s %6s  %s  %s  %s  %s\n' volume "7-ch um" "mean |err| s1..s8" "signed s7 s8" "seconds" "GB"
for_each_member run_member "$@"
