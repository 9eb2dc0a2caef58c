#!/usr/bin/env bash
# Times StrativoUp on a large valid version-3 surfaces document and gives
# its peak memory against the document's size.
#
# Usage: bench/upgrade/upgrade_large.sh [WIDTH HEIGHT SURFACES]   (default 3000 3000 2, about 180 MB)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   OUT_DIR    where the document and its conversion go (default: $BUILD_DIR/upgrade_bench)
#
# Prints the command, its wall time and maximum resident set from
# /usr/bin/time -v, and the resident set as a multiple of the file's size.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${OUT_DIR:-$build/upgrade_bench}"
mkdir -p "$out"
document="$out/large_v3.xml"
converted="$out/large_v4.xml"

python3 "$root/bench/upgrade/make_large_surfaces.py" "$document" "$@"
bytes=$(stat -c %s "$document")
rm -f "$converted"
echo "$build/bin/StrativoUp $document $converted  ($bytes bytes)"
/usr/bin/time -v "$build/bin/StrativoUp" "$document" "$converted" > /dev/null 2> "$out/time.txt"
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out/time.txt")
peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/time.txt")
echo "wall $wall, maximum resident set $peak kB, $(awk -v p="$peak" -v b="$bytes" 'BEGIN { printf "%.2f", p * 1024 / b }') x the document"
