#!/usr/bin/env bash
# Fuzzes StrativoUp's version-3 readers with libFuzzer (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer on StrativoUp's own code; TinyXML-2 and
# expat are the system's). Not part of CI.
#
#   bash scripts/fuzz_upgrade.sh [seconds] [jobs]   (default 600 seconds, 1 job)
#
# Each input is parsed from memory and read as each of the five kinds; the
# streamed parse is compared with TinyXML-2's tree of the same bytes. Inputs
# are kept small (2 KB at most), where every rule of the readers shows. The
# readers' own messages are muted (-close_fd_mask=3); libFuzzer and the
# sanitizers still report.
#
# Builds into build-upgrade-fuzz/ with clang (STRATIVO_FUZZ_BUILD sets another
# folder), starts from the seed corpus in upgrade/fuzz/corpus/ and keeps what
# it finds in the build folder's corpus/, and runs at low priority. Crashing
# inputs are left in the build folder's artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
jobs="${2:-1}"
build="${STRATIVO_FUZZ_BUILD:-$root/build-upgrade-fuzz}"

bash "$root/scripts/fuzz_build.sh" fuzz_upgrade_readers "$build"

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"

cd "$build"
nice -n 19 "$build/bin/fuzz_upgrade_readers" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
  -max_len=2048 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
  -print_final_stats=1 -close_fd_mask=3 -dict="$root/upgrade/fuzz/readers.dict" \
  "$corpus" "$root/upgrade/fuzz/corpus"
