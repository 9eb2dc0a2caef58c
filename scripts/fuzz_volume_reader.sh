#!/usr/bin/env bash
# Fuzzes Strativo's .OCT volume reader with libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer). Not part of CI.
#
#   bash scripts/fuzz_volume_reader.sh [seconds]   (default 600)
#
# The target checks every read against a plain reading of the same bytes:
# a refusal of a readable file, a read of a file shorter than its header
# promises, or a wrong voxel ends the run like a crash.
#
# Builds into build-reader-fuzz/ with clang, seeds a corpus with a few small
# files (plain header, whitespace in the skipped stretches, frames starting
# before the header's end, blocks that do not divide the frame, a file one
# byte short, a header promising far more than the file holds, a cut
# header), and runs one fuzzing job at low priority. Crashing inputs are
# left in build-reader-fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="${STRATIVO_FUZZ_BUILD:-$root/build-reader-fuzz}"

bash "$root/scripts/fuzz_build.sh" fuzz_volume_reader "$build"

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"

# Two bytes, little-endian.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }

# oct FILE DATA_OFFSET FRAMES LINES SAMPLES [WHITESPACE]: a volume file with
# the four header fields after their stretches of 18, 19, 18 and 19 passed
# over bytes (with WHITESPACE put inside each stretch, where it does not
# count), filler up to the first frame, then the frames of a byte ramp with
# 130-byte gaps between them.
oct() {
  local file="$1" offset="$2" frames="$3" lines="$4" samples="$5" space="${6:-}"
  {
    printf 'aaaaaaaaa%saaaaaaaaa' "$space"; le16 "$offset"
    printf 'bbbbbbbbb%sbbbbbbbbbb' "$space"; le16 "$frames"
    printf 'ccccccccc%sccccccccc' "$space"; le16 "$lines"
    printf 'ddddddddd%sdddddddddd' "$space"; le16 "$samples"
  } > "$file"
  local start=$((offset + 160 > 0 ? offset + 160 : 0))
  local size
  size=$(stat -c %s "$file")
  if [ "$size" -lt "$start" ]; then head -c $((start - size)) /dev/zero | tr '\0' 'p' >> "$file"; fi
  if [ "$frames" -le 0 ] || [ "$frames" -gt 8 ]; then return; fi
  for ((f = 0; f < frames; ++f)); do
    if [ "$f" -gt 0 ]; then head -c 130 /dev/zero | tr '\0' '\356' >> "$file"; fi
    for ((b = 0; b < 2 * lines * samples; ++b)); do printf "\\x$(printf %02x $(((7 * b + f) & 255)))"; done >> "$file"
  done
}

oct "$corpus/plain.OCT" 0 2 3 4
oct "$corpus/whitespace.OCT" 0 2 3 4 $' \x0b\n'
oct "$corpus/before_start.OCT" -300 1 8 8
oct "$corpus/blocks.OCT" 0 1 9 17
oct "$corpus/short.OCT" 0 2 3 4
truncate -s -1 "$corpus/short.OCT"
oct "$corpus/huge.OCT" 0 32767 65535 65535
head -c 50 "$corpus/plain.OCT" > "$corpus/cut_header.OCT"

cd "$build"
# Inputs of at most 1 KB hold the header and a few small frames: every
# path of the reader, at thousands of runs a second.
nice -n 19 "$build/bin/fuzz_volume_reader" -jobs=1 -workers=1 -max_total_time="$seconds" \
  -max_len=1024 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
  -print_final_stats=1 "$corpus"
