#!/usr/bin/env bash
# Reports the family's segmentations with StrativoReport and prints, per
# member, whether the run failed and which review flags the report raised:
# the share of good runs that a flag would send to review, and of failed
# ones that no flag would. A run fails when the mean unsigned error of a
# surface exceeds that of the same surface on the baseline member (the
# normal retina, same size, seed and band) by FAIL_BY voxels or more: on
# these volumes surfaces 1, 2 and 4 are 1.1 to 1.3 voxels off even on the
# normal retina, the generator's edge convention as much as the searches'.
#
# Usage: bench/rpe_family/flag_family.sh [NAME ...]
#   NAME  members of the family (default: all; see members.sh)
# Environment: BUILD_DIR, OUT_DIR, SIZE, SEED and MODE as run_family.sh,
#   whose surfaces and scores it reads (run it first with the same
#   settings, the baseline member included); FAIL_BY (default 1.0) and
#   BASELINE (default normal) as above.
#
# The report gets the volume (for the intensity-edge checks) and the
# generator's geometry: a 1.4 mm field, 1.53 um axial voxels. Each member
# takes about 2 s. The last lines count the members: good and flagged,
# failed and not flagged.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

source "$root/bench/rpe_family/members.sh"
family_settings flag_family
fail_by="${FAIL_BY:-1.0}"
baseline="${BASELINE:-normal}"
require_programs flag_family StrativoReport

baseline_score="$out/${baseline}_${ascans}x${bscans}x${depth}_seed${seed}$run_suffix.score.txt"
if [ ! -f "$baseline_score" ]; then
  echo "flag_family: $baseline_score is missing: run_family.sh $baseline first" >&2
  exit 1
fi
voxel_size="$(awk -v a="$ascans" -v b="$bscans" 'BEGIN { printf "%.4f %.4f 1.53", 1400 / a, 1400 / b }')"
good=0 good_flagged=0 failed=0 failed_unflagged=0

# One row: the worst surface, and the flags the report raised.
flag_member() {
  local name="$1" stem="$3" run worst flags
  run="$stem$run_suffix"
  if [ ! -f "$run.xml" ] || [ ! -f "$run.score.txt" ]; then
    printf '%-24s no run: run_family.sh first\n' "$name"
    return
  fi
  rm -rf "$run.report"
  # shellcheck disable=SC2086
  if ! "$bin/StrativoReport" --volume "$stem.OCT" --voxel-size $voxel_size "$run.xml" "$run.report" \
      > "$run.report.log" 2>&1; then
    printf '%-24s report failed: see %s\n' "$name" "$run.report.log"
    return
  fi
  # The surface that exceeds the baseline's error most, and by how much.
  worst=$(awk 'NF >= 5 && $1 ~ /^[1-8]$/ {
        if (FNR == NR) { base[$1] = $3; next }
        over = $3 - base[$1]; if (!seen || over > max) { max = over; at = $1; seen = 1 } }
      END { printf "%+.2f s%s", max, at }' "$baseline_score" "$run.score.txt")
  flags=$(awk -F, 'NR > 1 && $5 == "yes" { printf "%s%s", sep, $2; sep = "; " }' "$run.report/qc.csv")
  local worst_value="${worst%% *}"
  if awk -v w="$worst_value" -v f="$fail_by" 'BEGIN { exit !(w >= f) }'; then
    failed=$((failed + 1))
    [ -n "$flags" ] || failed_unflagged=$((failed_unflagged + 1))
    printf '%-24s FAILED %-9s %s\n' "$name" "$worst" "${flags:-(no flag)}"
  else
    good=$((good + 1))
    [ -z "$flags" ] || good_flagged=$((good_flagged + 1))
    printf '%-24s good   %-9s %s\n' "$name" "$worst" "${flags:-(no flag)}"
  fi
}

printf '%-24s %-6s %-9s %s\n' volume run "worst" "flags raised"
printf '%-24s %-6s %-9s\n' "" "" "(error over $baseline's)"
for_each_member flag_member "$@"
echo "good runs: $good, of them flagged: $good_flagged"
echo "failed runs (a surface $fail_by voxel or more worse than on $baseline): $failed, of them not flagged: $failed_unflagged"
