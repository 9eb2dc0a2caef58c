#!/usr/bin/env bash
# Times the synthetic study (tests/study_volumes.py: two groups of six
# animals, both eyes at three ages, 72 volumes) through the batch workflow
# at 200 x 200 x 1024, and checks what it found against the design.
#
# Usage: bench/study/run_study.sh [OUT_DIR]        (default build/study_bench)
# Environment:
#   BUILD_DIR  build folder holding bin/ (default: <repo>/build)
#   SIZE       "A-scans B-scans depth" (default "200 200 1024")
#   ANIMALS    animals per group (default 6)
#   TRUTH=1    segment nothing: each volume's "segmentation" is the
#              generator's truth, which times the reports, the exports and
#              the study alone
#   CORES      cores given to snakemake (default 4)
#
# Prints the workflow's wall time and the ONL and INL comparisons of the
# whole area beside the design; the study step's own time is between its
# lines in OUT_DIR/workflow.log. Snakemake runs without a memory limit
# here, so four segmentations (each about 1.1 GB resident at this size)
# run side by side on one core each.
#
# Measured on the development machine, CORES=4 under taskset -c 0-3:
# 498 s in all: 50 s to generate, 446 s for the workflow, 24 s of it the
# study; ONL differences -0.27 [-2.83, 2.29], -35.27 [-37.83, -32.71] and
# -49.26 [-51.82, -46.69] um against the design's 0, -35 and -50. With
# TRUTH=1: 42 s for the workflow, the study again 24 s.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="$(realpath -m "${1:-$build/study_bench}")"
read -r ascans bscans depth <<< "${SIZE:-200 200 1024}"
bin="$build/bin"
[ -x "$bin/strativo_synth" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
count=$(( ${ANIMALS:-6} * 2 * 6 ))  # two groups, two eyes, three ages
echo "generating $count volumes of $ascans x $bscans x $depth in $out"
python3 "$root/tests/study_volumes.py" "$bin" "$out" --size "$ascans" "$bscans" "$depth" --animals "${ANIMALS:-6}" \
  ${TRUTH:+--truth}
printf 'samples: %s\n' "$out/samples.csv" > "$out/config.yaml"

programs="$bin"
if [ -n "${TRUTH:-}" ]; then
  # A folder of the real programs, but for a Strativo that writes the
  # volume's truth (VOLUME.truth.xml beside it) as its surfaces.
  programs="$out/bin"
  mkdir -p "$programs"
  for program in StrativoUp StrativoReport StrativoExport strativo_volume_info; do
    ln -s "$bin/$program" "$programs/$program"
  done
  cat > "$programs/Strativo" <<'WRAPPER'
#!/usr/bin/env bash
# Strativo [OPTIONS] VOLUME OUT: the generator's truth as the surfaces.
volume="${@: -2:1}"
cp "${volume%.OCT}.truth.xml" "${@: -1}"
WRAPPER
  chmod +x "$programs/Strativo"
fi

start=$(date +%s)
snakemake --snakefile "$root/workflow/Snakefile" --cores "${CORES:-4}" --directory "$out/results" \
  --configfile "$out/config.yaml" --config input="$out/volumes" results="$out/results" bin="$programs" \
  > "$out/workflow.log" 2>&1 || { tail -n 30 "$out/workflow.log"; exit 1; }
end=$(date +%s)
echo "workflow: $((end - start)) s for $count volumes and the study on ${CORES:-4} cores"
python3 - "$out" <<'PYTHON'
import csv, sys
out = sys.argv[1]
design = {(r["group"], r["time"]): float(r["onl_um"]) for r in csv.DictReader(open(out + "/design.csv"))}
print("layer  age  designed  estimate [95% CI]          p adjusted  model")
for r in csv.DictReader(open(out + "/results/study/comparisons.csv")):
    if r["region"] == "all" and r["layer"] in ("ONL", "INL") and r["time"]:
        designed = design[("degeneration", r["time"])] - design[("control", r["time"])] if r["layer"] == "ONL" else 0
        print("%-5s  %3s  %8.1f  %8s [%s, %s]  %10s  %s" % (r["layer"], r["time"], designed, r["estimate_um"],
              r["ci_low_um"], r["ci_high_um"], r["p_adjusted"], r["model"]))
PYTHON
