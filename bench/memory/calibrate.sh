#!/usr/bin/env bash
# Measures the peak memory of Strativo runs on generated retinas and sets it
# beside the memory a batch job asks for (strativo_volume_info's mem_mb),
# the model's usual peak (peak_mb) and the bound no content can exceed
# (bound_mb), one row per run, with the share of runs whose first request
# held them.
#
# Usage: bench/memory/calibrate.sh GRID [GRID ...]
#        bench/memory/calibrate.sh --table   (the table again, no runs)
#   GRID  A-scans x B-scans x depth, e.g. 200x200x1024 or 1000x40x1024
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    volumes, logs and the table (default: $BUILD_DIR/memory)
#   CASES      names from the list below to run (default: all of them)
#   SEEDS      generator seeds (default: "7 11 23")
#   BANDS      outer bands (default: "default adaptive")
#   THP        huge-page behaviours: "system" (the machine's setting, see
#              /sys/kernel/mm/transparent_hugepage/enabled) and "off" (huge
#              pages disabled for the run alone with prctl, which its
#              children inherit); default: "system off"
#   CPUS       the processors each run may use, for taskset (default: 0-3)
#
# A run measured before (same volume, band and huge-page behaviour) is not
# run again; its peak is read from its log. The table (OUT_DIR/table.md) is
# written again on every call from every log there, with the requests of the
# strativo_volume_info in BUILD_DIR, so after a change of the model the
# table shows the new requests against the old measurements at once.
# A peak is the larger of the run's own memory line and /usr/bin/time -v's
# maximum resident set, in megabytes of 10^6 bytes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${OUT_DIR:-$build/memory}"
bin="$build/bin"
seeds="${SEEDS:-7 11 23}"
bands="${BANDS:-default adaptive}"
thp_modes="${THP:-system off}"
cpus="${CPUS:-0-3}"

# name | generator options: the presets, the extremes of each option of the
# generator, and the degenerating and thin-inner eyes whose searches reach
# deepest.
cases="
normal            | --preset normal
noisy             | --preset noisy
thin-onl          | --preset thin-onl
inner-1.5         | --inner-scale 1.5
inner-0.75        | --inner-scale 0.75
late-degeneration | --onl-um 11 --os-um 8 --ellipsoid-gain 0.4
course-6-thin-inner | --onl-um 8 --os-um 6 --ellipsoid-gain 0.4 --inner-scale 0.75
noisy-course-6    | --preset noisy --onl-um 8 --os-um 6 --ellipsoid-gain 0.4
onl-90            | --onl-um 90
os-35             | --os-um 35
rpe-9             | --rpe-um 9
rpe-16            | --rpe-um 16
choroid-8         | --choroid-um 8
choroid-25        | --choroid-um 25
ellipsoid-1.5     | --ellipsoid-gain 1.5
flat              | --flat
whitespace        | --whitespace
"

for program in Strativo strativo_synth strativo_volume_info; do
  if [ ! -x "$bin/$program" ]; then
    echo "calibrate.sh: $bin/$program is missing; build first (bash scripts/build.sh)" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "calibrate.sh: /usr/bin/time is missing (Debian package time)" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
mkdir -p "$out/runs"

# Runs the rest of the command line with transparent huge pages disabled
# for it and its children (PR_SET_THP_DISABLE).
without_huge_pages() {
  python3 -c 'import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(41, 1, 0, 0, 0) != 0:
    sys.exit("calibrate.sh: prctl(PR_SET_THP_DISABLE) failed: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])' "$@"
}

# Peak of one run log in MB: the larger of its memory line (GiB) and
# time -v's maximum resident set (KiB); empty when the run did not finish.
peak_of_log() {
  awk '/^Memory: / { line = $2 * 1024 * 1024 * 1024 / 1e6 }
       /Maximum resident set size/ { rss = $NF * 1024 / 1e6 }
       /Exit status: / { status = $NF }
       END { if (status == 0 && line > 0) { p = line > rss ? line : rss; printf "%d\n", p + 0.999 } }' "$1"
}

measure() {
  local grid="$1" name="$2" options="$3" seed="$4" band="$5" thp="$6"
  local ascans bscans depth volume stem log
  IFS=x read -r ascans bscans depth <<< "$grid"
  volume="$out/${name}_${grid}_seed${seed}.OCT"
  stem="$out/runs/${name}_${grid}_seed${seed}_${band}_thp-${thp}"
  log="$stem.log"
  if [ -f "$log" ] && [ -n "$(peak_of_log "$log")" ]; then return; fi
  if [ ! -f "$volume" ]; then
    # shellcheck disable=SC2086
    "$bin/strativo_synth" --size "$ascans" "$bscans" "$depth" --seed "$seed" $options --out "$volume" \
      > "$stem.synth.log"
  fi
  local runner=()
  [ "$thp" = off ] && runner=(without_huge_pages)
  echo "calibrate.sh: $name $grid seed $seed, $band band, huge pages $thp" >&2
  echo "$cpus" > "$stem.cpus"
  "${runner[@]}" taskset -c "$cpus" /usr/bin/time -v "$bin/Strativo" --outer-band "$band" --run-record \
    "$volume" "$stem.xml" > "$log" 2>&1 || true
  [ -n "$(peak_of_log "$log")" ] || echo "calibrate.sh: $log: the run did not finish" >&2
}

if [ "$1" = --table ]; then shift; fi
for grid in "$@"; do
  if ! [[ "$grid" =~ ^[0-9]+x[0-9]+x[0-9]+$ ]]; then
    echo "calibrate.sh: a grid is A-SCANSxB-SCANSxDEPTH, not '$grid'" >&2
    exit 2
  fi
  while IFS='|' read -r name options; do
    name="$(echo "$name" | xargs)"
    [ -n "$name" ] || continue
    if [ -n "${CASES:-}" ] && [[ " $CASES " != *" $name "* ]]; then continue; fi
    for seed in $seeds; do
      for band in $bands; do
        for thp in $thp_modes; do measure "$grid" "$name" "$options" "$seed" "$band" "$thp"; done
      done
    done
  done <<< "$cases"
done

# The table, from every finished run in the folder.
table="$out/table.md"
tmp="$(mktemp "$out/.table.XXXXXX")"
{
  echo "Huge pages: system setting $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown);"
  echo "processors of the runs: $(cat "$out"/runs/*.cpus 2>/dev/null | sort -u | xargs echo) (taskset -c);" \
    "$(nproc --all) on the machine; $(grep MemTotal /proc/meminfo | awk '{print $2 / 1e6}') GB."
  echo
  echo "| grid | case | seed | band | huge pages | peak MB | model peak MB | request MB | bound MB | fits |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  runs=0
  fits=0
  worst=""
  for log in "$out"/runs/*.log; do
    [ -f "$log" ] || continue
    peak="$(peak_of_log "$log")"
    [ -n "$peak" ] || continue
    base="$(basename "$log" .log)"
    thp="${base##*_thp-}"
    rest="${base%_thp-*}"
    band="${rest##*_}"
    rest="${rest%_*}"
    seed="${rest##*_seed}"
    rest="${rest%_seed*}"
    grid="${rest##*_}"
    name="${rest%_*}"
    # A run whose volume has been removed since has no request to compare.
    info="$("$bin/strativo_volume_info" "$out/${name}_${grid}_seed${seed}.OCT" 2> /dev/null)" || continue
    model="$(echo "$info" | sed 's/.*"peak_mb": \([0-9]*\).*/\1/')"
    request="$(echo "$info" | sed 's/.*"mem_mb": \([0-9]*\).*/\1/')"
    bound="$(echo "$info" | sed 's/.*"bound_mb": \([0-9]*\).*/\1/')"
    verdict=no
    runs=$((runs + 1))
    if [ "$peak" -le "$request" ]; then
      verdict=yes
      fits=$((fits + 1))
    fi
    ratio="$(awk -v p="$peak" -v m="$model" 'BEGIN { printf "%.3f", p / m }')"
    if [ -z "$worst" ] || awk -v r="$ratio" -v w="${worst%% *}" 'BEGIN { exit !(r > w) }'; then
      worst="$ratio ($name $grid seed $seed, $band band, huge pages $thp)"
    fi
    echo "| ${grid//x/ x } | $name | $seed | $band | $thp | $peak | $model | $request | $bound | $verdict |"
  done
  echo
  echo "First requests that held their run: $fits of $runs."
  echo "Largest peak over the model's usual peak: ${worst:-none}."
} > "$tmp"
mv -f "$tmp" "$table"
tail -n 2 "$table"
echo "calibrate.sh: table in $table" >&2
