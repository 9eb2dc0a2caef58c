#!/usr/bin/env bash
# Segments every .OCT volume of a folder on this machine and writes each
# volume's results and the cohort's tables and page (index.html):
#
#   bash scripts/run_batch.sh INPUT_DIR RESULTS_DIR [SNAKEMAKE_OPTION ...]
#
# The batch workflow (workflow/Snakefile) runs on every core this script
# may run on (its CPU affinity, as taskset or a scheduler sets it), with as
# much memory as jobs may take together: 90% of the machine's, or
# STRATIVO_MEM_MB megabytes (10^6 bytes) when set. Each Strativo job asks
# for its volume's usual need and is held to it (Strativo's --memory-limit),
# so as many run side by side as their requests fit, each on its share of
# the cores; one that needs more is stopped and run again with more. A
# volume that fails stops no other; the exit status is non-zero if any
# failed. Running the same command again does only what is missing.
#
# Installs and builds first (scripts/setup.sh, scripts/build.sh), unless
# STRATIVO_BIN names a folder of programs already built. Snakemake's own
# log goes to RESULTS_DIR/.snakemake/log/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ $# -lt 2 ]; then
  echo "usage: bash scripts/run_batch.sh INPUT_DIR RESULTS_DIR [SNAKEMAKE_OPTION ...]" >&2
  exit 2
fi
input="$(realpath -- "$1")"
results="$(realpath -m -- "$2")"
shift 2

if [ -z "${STRATIVO_BIN:-}" ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" "$root/build"
fi
bin="$(realpath -- "${STRATIVO_BIN:-$root/build/bin}")"

machine_mb() {
  awk '/^MemTotal:/ { printf "%d\n", $2 * 1024 / 1e6 }' /proc/meminfo
}
mem_mb="${STRATIVO_MEM_MB:-$(( $(machine_mb) * 9 / 10 ))}"
echo "run_batch: $input -> $results, jobs may take $mem_mb MB together"

# Snakemake keeps only the last --config it is given, so the caller's
# settings (--config KEY=VALUE ..., -C, --config=KEY=VALUE) are taken out of
# the options and given after this script's own in one --config: the
# caller's win where both name a setting.
settings=(input="$input" results="$results" bin="$bin")
options=()
in_config=0
for argument in "$@"; do
  case "$argument" in
    --config | -C) in_config=1 ;;
    --config=*) settings+=("${argument#--config=}"); in_config=0 ;;
    -*) options+=("$argument"); in_config=0 ;;
    *) if [ "$in_config" = 1 ]; then settings+=("$argument"); else options+=("$argument"); fi ;;
  esac
done

# Started inside the results folder so that Snakemake's log lands there.
mkdir -p "$results"
cd "$results"
exec snakemake --snakefile "$root/workflow/Snakefile" --cores all --resources mem_mb="$mem_mb" \
  --keep-going "${options[@]}" --config "${settings[@]}"
