#!/usr/bin/env bash
# The batch workflow on this machine (scripts/run_batch.sh) over two good
# generated volumes and two bad ones: a corrupt file (cut short) and a grid
# Strativo refuses (62 A-scans per B-scan). The good volumes get complete
# reports, segmented with the adaptive outer band as the shipped settings
# say, the cohort's tables and page list all four with the bad ones'
# errors and logs, the exit status is non-zero; a second run does nothing,
# a removed step is all a third run redoes, each good volume gets the
# default export (NAME.npz, read back with NumPy), a reviewed document
# replaces Strativo's in its volume's report and export alone (one on
# another grid fails that report with the reason), and settings given with
# --config join the script's own, the choice of exports among them.
# outer_band: default segments with Strativo's default band, and a change of
# the band redoes each volume's segmentation and every step after it, and
# the cohort's page and tables, nothing else.
#
#   workflow_local_test.sh BIN_DIR
set -euo pipefail
source "$(dirname "$0")/workflow_test_lib.sh"
bin="$(realpath "$1")"

work="$(mktemp -d /tmp/strativo_batch_test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
volumes="$work/volumes"
results="$work/results"

make_volumes "$bin" "$volumes" eye1 eye2
head -c 5000 "$volumes/eye1.OCT" > "$volumes/corrupt.OCT"
"$bin/strativo_synth" --size 62 48 256 --seed 3 --out "$volumes/narrow.OCT" > /dev/null
write_test_config "$work/config.yaml"

# run_batch N [SETTINGS]: a run with the test's settings (or those of the
# file SETTINGS) over the shipped ones; its output in runN.out.
run_batch() {
  STRATIVO_BIN="$bin" bash "$repo/scripts/run_batch.sh" "$volumes" "$results" --configfile "${2:-$work/config.yaml}" \
    > "$work/run$1.out" 2>&1
}

if run_batch 1; then fail "the first run succeeded although two volumes are bad" "$work/run1.out"; fi
grep -q "2 of 4 volumes failed: corrupt (grid), narrow (segment)" "$work/run1.out" \
  || fail "the first run does not name the failed volumes" "$work/run1.out"

# ---------------------------------------------------------------- the cohort
# The good volumes' flags depend on how well these tiny volumes segment:
# any list of checks (no commas) will do.
expected_rows=(
  "volume,status,step,error,flags,report,log,attempts,memory_mb,surfaces"
  "corrupt,failed,grid,\"strativo_volume_info: $volumes/corrupt.OCT: the file is shorter than its header promises (frameCount 48, linesPerFrame 64, samplesPerLine 256: 1579486 bytes expected, 5000 found) (exit status 1)\",,,volumes/corrupt/logs/grid.log,,,"
  "eye1,ok,,,[^,]*,volumes/eye1/report/report.html,,1,$(mem_mb_of "$results" eye1),segmented"
  "eye2,ok,,,[^,]*,volumes/eye2/report/report.html,,1,$(mem_mb_of "$results" eye2),segmented"
  "narrow,failed,segment,Strativo: $volumes/narrow.OCT: 62 A-scans per B-scan and 48 B-scans; both must be multiples of 4 (exit status 1),,,volumes/narrow/logs/segment.log,1,$(mem_mb_of "$results" narrow),"
)
[ "$(wc -l < "$results/volumes.csv")" -eq 5 ] || fail "volumes.csv has not one row per volume" "$results/volumes.csv"
for i in "${!expected_rows[@]}"; do
  sed -n "$((i + 1))p" "$results/volumes.csv" | grep -qx "${expected_rows[$i]}" \
    || fail "row $i of volumes.csv is not ${expected_rows[$i]}" "$results/volumes.csv"
done
for row in '<td>corrupt</td><td>failed at grid: strativo_volume_info: [^<]* <a href="volumes/corrupt/logs/grid.log">log</a>' \
           '<td>eye1</td><td>succeeded</td><td>[0-9a-z]* of [0-9]* checks.*<img src="volumes/eye1/report/map_total.png".*<a href="volumes/eye1/report/report.html">report</a>' \
           '<td>eye2</td><td>succeeded</td><td>[0-9a-z]* of [0-9]* checks.*<img src="volumes/eye2/report/map_total.png".*<a href="volumes/eye2/report/report.html">report</a>' \
           '<td>narrow</td><td>failed at segment: Strativo: [^<]* <a href="volumes/narrow/logs/segment.log">log</a>'; do
  grep -q "$row" "$results/index.html" || fail "index.html has no row $row" "$results/index.html"
done
# The cohort's tables: each report's rows under one header.
for table in thickness.csv qc.csv; do
  expected="$(head -n1 "$results/volumes/eye1/report/$table"; tail -n +2 "$results/volumes/eye1/report/$table"; \
              tail -n +2 "$results/volumes/eye2/report/$table")"
  [ "$(cat "$results/$table")" = "$expected" ] || fail "$table is not the two reports' rows under one header"
done

# ---------------------------------------------------------------- each volume
for name in eye1 eye2; do
  grep -q "<surface_num>8</surface_num>" "$results/volumes/$name/upgrade/$name.xml" \
    || fail "$name has no version-4 document of 8 surfaces"
  for file in report.html thickness.csv qc.csv map_total.png bscan_3.png; do
    [ -s "$results/volumes/$name/report/$file" ] || fail "the report of $name has no $file"
  done
  [ "$(ls "$results/volumes/$name/export")" = "$name.npz"$'\n'"surfaces.txt" ] \
    || fail "the export step of $name holds other files than $name.npz: $(ls "$results/volumes/$name/export")"
  /usr/bin/python3 -c 'import sys, numpy; a = numpy.load(sys.argv[1]); assert a["heights"].shape == (8, 48, 64)' \
    "$results/volumes/$name/export/$name.npz" || fail "numpy does not read the heights of $name.npz"
  # The segmentation asked Snakemake for the volume-info tool's figure.
  awk 'BEGIN { RS = "" } /rule segment:/ && /wildcards: name='"$name"'\n/' "$work/run1.out" \
    | grep -q "mem_mb=$(mem_mb_of "$results" "$name")," \
    || fail "the segmentation of $name did not declare the volume's memory" "$work/run1.out"
  # The test's settings leave the band to the shipped ones.
  segmented_with_band "$results" "$name" adaptive
done
grep -q "multiples of 4" "$results/volumes/narrow/logs/segment.log" || fail "the failed step's log lacks its error"
grep -q "not run: the segment step did not succeed" "$results/volumes/narrow/upgrade/not_run.txt" \
  || fail "the step after a failed one was not marked as not run"

# ---------------------------------------------------------------- re-runs
touch "$work/marker"
sleep 1
if run_batch 2; then fail "the second run succeeded although two volumes are bad" "$work/run2.out"; fi
grep -q "Nothing to be done" "$work/run2.out" || fail "the second run did work" "$work/run2.out"
changed="$(find "$results" -path "$results/.snakemake" -prune -o -newer "$work/marker" -print)"
[ -z "$changed" ] || fail "the second run changed $changed"

rm -r "$results/volumes/eye1/upgrade"
if run_batch 3; then fail "the third run succeeded although two volumes are bad" "$work/run3.out"; fi
[ -s "$results/volumes/eye1/upgrade/eye1.xml" ] || fail "the third run did not redo the removed step" "$work/run3.out"
changed="$(find "$results/volumes" -path '*/logs' -prune -o -type f ! -name .snakemake_timestamp -newer "$work/marker" -print)"
[ "$changed" = "$results/volumes/eye1/upgrade/eye1.xml" ] || fail "the third run redid more than the removed step: $changed"

# ---------------------------------------------------------------- reviewed documents
# eye1's surfaces with one depth corrected, and surfaces of another grid for
# eye2, where the README says to save them.
mkdir -p "$results/reviewed"
sed '0,/<z>[0-9]*<\/z>/s//<z>30<\/z>/' "$results/volumes/eye1/segment/eye1.xml" > "$results/reviewed/eye1.reviewed.xml"
"$bin/strativo_synth" --size 32 24 256 --seed 5 --out "$work/small.OCT" --truth "$results/reviewed/eye2.reviewed.xml" \
  > /dev/null
touch "$work/marker_reviewed"
sleep 1
if run_batch 4; then fail "the run with reviewed documents succeeded although three volumes are bad" "$work/run4.out"; fi
grep -q "3 of 4 volumes failed: corrupt (grid), eye2 (report), narrow (segment)" "$work/run4.out" \
  || fail "the run with reviewed documents does not name the failed volumes" "$work/run4.out"
sed -n 3p "$results/volumes.csv" | grep -qx "eye1,ok,,,[^,]*,volumes/eye1/report/report.html,,1,[0-9]*,reviewed" \
  || fail "the cohort does not say that eye1's report read its reviewed document" "$results/volumes.csv"
grep -qF "eye2,failed,report,\"StrativoReport: $volumes/eye2.OCT: the volume's grid is 64 A-scans x 48 B-scans, the document's 32 x 24 ($results/reviewed/eye2.reviewed.xml) (exit status 1)\",,,volumes/eye2/logs/report.log,1,$(mem_mb_of "$results" eye2)," \
  "$results/volumes.csv" || fail "the report of a reviewed document of another grid did not fail with the reason" \
  "$results/volumes.csv"
grep -q "$results/reviewed/eye1.reviewed.xml" "$results/volumes/eye1/report/report.html" \
  || fail "eye1's report did not read its reviewed document"
grep -qx reviewed "$results/volumes/eye1/export/surfaces.txt" || fail "eye1's export did not read its reviewed document"
[ "$(cat "$results/thickness.csv")" = "$(cat "$results/volumes/eye1/report/thickness.csv")" ] \
  || fail "the cohort's thickness.csv is not that of eye1's new report alone"
changed="$(find "$results/volumes" -path '*/logs' -prune -o -type f -newer "$work/marker_reviewed" -print \
  | sed -E 's#/[^/]*$##' | sort -u | tr '\n' ' ')"
expected="$results/volumes/eye1/export $results/volumes/eye1/report $results/volumes/eye2/export"
[ "$changed" = "$expected $results/volumes/eye2/report " ] \
  || fail "the reviewed documents redid more than the two reports and exports: $changed"

# The caller's own --config joins the script's settings instead of
# replacing them (which lost the input folder).
STRATIVO_BIN="$bin" bash "$repo/scripts/run_batch.sh" "$volumes" "$results" --configfile "$work/config.yaml" \
  --config 'report_options=--disc-radius 50' --dry-run --printshellcmds --forcerun report > "$work/run5.out" 2>&1 \
  || fail "a run given its own --config failed" "$work/run5.out"
grep -q -- "--disc-radius 50" "$work/run5.out" || fail "the caller's --config did not reach the reports" "$work/run5.out"

# The exports chosen with --config: each volume's export step made again
# with those formats; a format that does not exist stops the run before
# anything is done.
STRATIVO_BIN="$bin" bash "$repo/scripts/run_batch.sh" "$volumes" "$results" --configfile "$work/config.yaml" \
  --config 'exports=[csv,nifti]' --dry-run --printshellcmds > "$work/run6.out" 2>&1 \
  || fail "a run choosing its exports failed" "$work/run6.out"
grep -q -- "--expect eye1.csv --expect eye1.nii.gz .* --name eye1 --options='--disc-radius 40' csv nifti" \
  "$work/run6.out" || fail "the chosen exports do not reach the export step" "$work/run6.out"
if STRATIVO_BIN="$bin" bash "$repo/scripts/run_batch.sh" "$volumes" "$results" --configfile "$work/config.yaml" \
  --config 'exports=[npz,pdf]' --dry-run > "$work/run7.out" 2>&1; then
  fail "a run choosing an unknown export succeeded" "$work/run7.out"
fi
grep -q "exports: 'pdf' is not one of" "$work/run7.out" || fail "an unknown export is not named" "$work/run7.out"

# ---------------------------------------------------------------- the outer band
# The band is a parameter of the segment step, which Snakemake records: a
# change segments every volume again (the failed ones too), and the steps
# after it follow; the grid step, the reviewed documents and the volumes
# stay as they were. Switched to Strativo's default band and back to the
# shipped setting, with eye1's reviewed document and eye2's failing one in
# place.
{ cat "$work/config.yaml"; printf 'outer_band: default\n'; } > "$work/default_band.yaml"
redone_steps=()
for name in corrupt eye1 eye2 narrow; do
  redone_steps+=("$name/segment" "$name/upgrade" "$name/report" "$name/export")
done
redone="$(printf '%s\n' index.html qc.csv thickness.csv volumes.csv "${redone_steps[@]}" | sort)"
# name | settings | the band the good volumes get
band_cases=(
  "outer_band: default|$work/default_band.yaml|default"
  "the shipped setting again|$work/config.yaml|adaptive"
)
run=8
for case in "${band_cases[@]}"; do
  IFS='|' read -r case_name settings band <<< "$case"
  touch "$work/marker_band"
  sleep 1
  if run_batch "$run" "$settings"; then
    fail "$case_name: the run succeeded although three volumes are bad" "$work/run$run.out"
  fi
  grep -q "3 of 4 volumes failed: corrupt (grid), eye2 (report), narrow (segment)" "$work/run$run.out" \
    || fail "$case_name: the run does not name the failed volumes" "$work/run$run.out"
  # What the run wrote, as steps of volumes (a log, and the notes of a
  # segmentation's attempts, stand for their step) and the cohort's files.
  changed="$(cd "$results" && find . -path ./.snakemake -prune -o -type f -newer "$work/marker_band" -print \
    | sed -E -e 's#^\./##' -e 's#^volumes/([^/]+)/logs/([^/]+)\.(log|attempts\.json)$#\1/\2#' -e 's#^volumes/([^/]+)/([^/]+)/.*#\1/\2#' \
    | sort -u)"
  [ "$changed" = "$redone" ] \
    || fail "$case_name: the run did not redo exactly the segmentations and what follows them: $(diff <(echo "$redone") \
      <(echo "$changed") | tr '\n' ' ')" "$work/run$run.out"
  for name in eye1 eye2; do
    segmented_with_band "$results" "$name" "$band"
  done
  run=$((run + 1))
done

# An unknown band stops the run before anything is done.
if STRATIVO_BIN="$bin" bash "$repo/scripts/run_batch.sh" "$volumes" "$results" --configfile "$work/config.yaml" \
  --config outer_band=sideways --dry-run > "$work/run10.out" 2>&1; then
  fail "a run choosing an unknown band succeeded" "$work/run10.out"
fi
grep -q "outer_band: 'sideways' is neither default nor adaptive" "$work/run10.out" \
  || fail "an unknown band is not named" "$work/run10.out"

echo "passed: 4 volumes, 2 reported and exported, 2 failed and listed with their errors; re-runs do only missing" \
  "work; reviewed documents replace Strativo's in their reports and exports alone; the caller's --config joins" \
  "the script's; a change of the outer band redoes the segmentations and what follows them"
