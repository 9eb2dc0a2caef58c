#!/usr/bin/env bash
# Where a memory limit stops a Strativo run, with and without its check of
# each graph: shows that the check refuses (status 3) only runs that could
# not have completed under the limit, and how much earlier than the limit
# itself it stops them.
#
# Usage: bench/memory/limit_check.sh GRID [GRID ...]   (e.g. 128x64x512 200x200x1024)
# Environment: BUILD_DIR (default <repo>/build), OUT_DIR (default
# $BUILD_DIR/memory_limits), CPUS (taskset, default 0-3), STEPS (default 16).
#
# For each grid, the generator's normal volume (seed 7) is run once without
# a limit (its peak P, MB), then under address-space limits (ulimit -v) of
# P x (1 + k/4), k = 0..STEPS, first with the check off
# (STRATIVO_MEMORY_CHECK=off: what the limit alone does), then with it; and
# under --memory-limit of P x (k/10), k = 3..12 (a resident limit, which
# nothing but the check enforces: a run "fits" when its peak is within it).
# One line per limit: the statuses without and with the check. A run
# refused by the check (3) that completed without it (0) would be a wrong
# refusal; the script counts them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${OUT_DIR:-$build/memory_limits}"
bin="$build/bin"
cpus="${CPUS:-0-3}"
steps="${STEPS:-16}"
threads="$(taskset -c "$cpus" nproc)"
[ $# -gt 0 ] || { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
mkdir -p "$out"

# status LIMIT_KIB CHECK VOLUME SURFACES [OPTION...]: the run's exit status.
status() {
  local kib="$1" check="$2" volume="$3" surfaces="$4"
  shift 4
  ( [ "$kib" = none ] || ulimit -v "$kib"
    STRATIVO_MEMORY_CHECK="$check" STRATIVO_THREADS="$threads" taskset -c "$cpus" \
      "$bin/Strativo" "$@" "$volume" "$surfaces" > "$surfaces.out" 2> "$surfaces.err" ) && echo 0 || echo $?
}

wrong=0
for grid in "$@"; do
  IFS=x read -r ascans bscans depth <<< "$grid"
  volume="$out/normal_${grid}_seed7.OCT"
  [ -f "$volume" ] || "$bin/strativo_synth" --size "$ascans" "$bscans" "$depth" --seed 7 --out "$volume" > /dev/null
  [ "$(status none on "$volume" "$out/free.xml")" = 0 ] || { echo "limit_check.sh: $grid does not run" >&2; exit 1; }
  peak="$(awk '/^Memory: / { printf "%d\n", $2 * 1073.741824 + 0.999 }' "$out/free.xml.out")"
  echo "$grid: peak $peak MB without a limit, $threads threads"
  echo "  ulimit -v MB | without the check | with it"
  for k in $(seq 0 "$steps"); do
    mb=$(( peak * (4 + k) / 4 ))
    kib=$(( mb * 1000000 / 1024 ))
    alone="$(status "$kib" off "$volume" "$out/off.xml")"
    checked="$(status "$kib" on "$volume" "$out/on.xml")"
    [ "$alone" = 0 ] && [ "$checked" = 3 ] && wrong=$((wrong + 1))
    echo "  $mb | $alone | $checked $(grep -o 'the search for .* needs at least [0-9.]* GB' "$out/on.xml.err" || true)"
  done
  echo "  --memory-limit MB | fits (peak within) | with the check"
  for k in $(seq 3 12); do
    mb=$(( peak * k / 10 ))
    gb="$(awk -v mb="$mb" 'BEGIN { printf "%.3f", mb / 1000 }')"
    checked="$(status none on "$volume" "$out/on.xml" --memory-limit "$gb")"
    fits=no
    [ "$mb" -ge "$peak" ] && fits=yes
    [ "$fits" = yes ] && [ "$checked" = 3 ] && wrong=$((wrong + 1))
    echo "  $mb | $fits | $checked $(grep -o 'the search for .* needs at least [0-9.]* GB' "$out/on.xml.err" || true)"
  done
done
echo "refusals of runs that fitted: $wrong"
[ "$wrong" = 0 ]
