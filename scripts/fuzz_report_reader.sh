#!/usr/bin/env bash
# Fuzzes StrativoReport's surfaces-document reader with libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer). Not part of CI.
#
#   bash scripts/fuzz_report_reader.sh [seconds]   (default 600)
#
# The target reads each input from memory; a refusal of more than one line,
# or a document read cleanly whose grid does not hold together (or whose
# layers do not get distinct map names), ends the run like a crash.
#
# Builds into build-report-fuzz/ with clang, starts from the committed seed
# corpus in report/fuzz/corpus/ (Strativo's own form, a version-3 document
# with a header, a version-4 document, ragged rows) copied into the build's
# corpus, and runs one fuzzing job at low priority. Crashing inputs are left
# in build-report-fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="${STRATIVO_FUZZ_BUILD:-$root/build-report-fuzz}"

bash "$root/scripts/fuzz_build.sh" fuzz_report_reader "$build"

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
cp "$root"/report/fuzz/corpus/* "$corpus/"

# The element names and texts the reader looks for.
words="surfaces version scan_characteristics size voxel_size unit x y z surface_size surface_num surface label name bscan undefined_region ascan"
: > "$build/reader.dict"
for word in $words; do
  printf '"<%s>"\n"</%s>"\n' "$word" "$word" >> "$build/reader.dict"
done
for text in um mm 4.0.0 3.0 -1 1024 2147483647 -2147483648 ILM OB_RPE IS/OSJ 10 150; do
  printf '"%s"\n' "$text" >> "$build/reader.dict"
done

cd "$build"
# Inputs of at most 2 KB hold a header and a few small grids: every path of
# the reader, at thousands of runs a second.
nice -n 19 "$build/bin/fuzz_report_reader" -jobs=1 -workers=1 -max_total_time="$seconds" \
  -max_len=2048 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
  -print_final_stats=1 -dict="$build/reader.dict" "$corpus"
