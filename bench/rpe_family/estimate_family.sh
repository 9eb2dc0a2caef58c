#!/usr/bin/env bash
# Measures the outer anatomy of a family of generated retinas with
# strativo_anatomy (below the true top surface) and prints one row per
# volume: estimate minus truth, in micrometres, of the ellipsoid band's
# depth below the ILM, its thickness, the outer segments, the RPE's
# thickness and the distance from the inner RPE to the choroid's lower edge,
# then the number of tiles that fell back for any quantity.
#
# The truth of the first four is the median over the scored columns of the
# truth document's surfaces. The choroid's lower edge is no truth surface:
# its truth is the median distance from surface 7 to surface 8 (the RPE as
# the image shows it) plus the mean choroid thickness the volume was drawn
# with, so it inherits the choroid's own variation over the field (up to
# 18% of its thickness) only through the median.
#
# Usage: bench/rpe_family/estimate_family.sh [NAME ...]
#   NAME  members of the family to run (default: all; see members.sh)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    where volumes and truths go, shared with run_family.sh
#              (default: $BUILD_DIR/rpe_family)
#   SIZE       "A-scans B-scans depth" (default "200 200 1024")
#   SEED       generator seed (default 7)
#
# Volumes made before with the same settings are used again. A 200 x 200 x
# 1024 member takes a few seconds to generate and about 3 s and 0.8 GB to
# measure (most of it reading and smoothing the volume).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

# The members: bench/rpe_family/members.sh.
source "$root/bench/rpe_family/members.sh"
family_settings

require_programs estimate_family strativo_synth strativo_anatomy
mkdir -p "$out"

# One row: estimate minus truth of each quantity, and the tiles that fell back.
estimate_member() {
  local name="$1" options="$2" stem="$3" choroid
  # The choroid's truth below the epithelium: its band and any gap above it.
  choroid=$(echo "$options" | awk '{ ch = 17; gap = 0
      for (i = 1; i < NF; ++i) { if ($i == "--choroid-um") ch = $(i + 1); if ($i == "--choroid-gap-um") gap = $(i + 1) }
      print ch + gap }')
  if ! "$bin/strativo_anatomy" --truth "$stem.truth.xml" --choroid-um "$choroid" "$stem.OCT" "$stem.truth.xml" \
      > "$stem.anatomy.txt" 2>&1; then
    printf '%-24s failed: see %s\n' "$name" "$stem.anatomy.txt"
    return
  fi
  awk -v name="$name" '
      /^tiles that fell back/ { listing = 1; next }
      listing && /^  tile / { tiles[$2] = 1; next }
      !listing && NF >= 8 && $1 != "quantity" { diff[$1] = $NF; decided[$1] = ($4 == "yes") ? "" : "*" }
      END {
        n = 0; for (t in tiles) ++n
        printf "%-24s", name
        split("ellipsoid-depth ellipsoid-thickness outer-segments rpe-thickness rpe-to-choroid-edge", keys, " ")
        for (k = 1; k <= 5; ++k) printf " %7s%1s", diff[keys[k]], decided[keys[k]]
        printf "  %d\n", n
      }' "$stem.anatomy.txt"
}

printf '%-24s %8s %8s %8s %8s %8s  %s\n' volume "ell-dep" "ell-thk" "os" "rpe" "rpe-ch" "fell back (tiles)"
printf '%-24s %8s %8s %8s %8s %8s\n' "(estimate - truth, um)" "" "" "" "" ""
for_each_member estimate_member "$@"
echo "(* the volume fell back on the default for that quantity)"
