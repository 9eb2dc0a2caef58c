# The family of generated retinas that bench/rpe_family/run_family.sh
# segments and estimate_family.sh measures (name | generator options), and
# what both scripts do with it: check their programs and go through the
# members asked for, each generated once.
# Thicknesses are means in micrometres; the generator's defaults are ONL 60
# (thin-onl 20), OS 20, RPE 12, choroid 17, ellipsoid 1, inner retina 1
# (its layers scaled together). After the presets and single changes come
# the course of a degeneration (ONL, outer segments and ellipsoid band
# fading together), thin choroids, thick RPEs, noisy scans of a few of
# them, late degeneration with a thinned inner retina, and late
# degeneration under a bright (pigmented) choroid, with and without a dim
# gap between it and the epithelium: there the brightest band of the outer
# retina is the choroid, not the RPE.
members="
normal           | --preset normal
onl40-os16       | --onl-um 40 --os-um 16
onl25-os12       | --onl-um 25 --os-um 12
onl16-os10       | --onl-um 16 --os-um 10 --ellipsoid-gain 0.6
onl10-os8        | --onl-um 10 --os-um 8 --ellipsoid-gain 0.5
late-degeneration | --onl-um 11 --os-um 8 --ellipsoid-gain 0.4
onl10-os20       | --onl-um 10
onl40-os8        | --onl-um 40 --os-um 8
ellipsoid-weak   | --ellipsoid-gain 0.4
rpe-thin         | --rpe-um 9
rpe-14           | --rpe-um 14
rpe-thick        | --rpe-um 16
choroid-8        | --choroid-um 8
choroid-12       | --choroid-um 12
choroid-25       | --choroid-um 25
noisy            | --preset noisy
noisy-choroid-12 | --preset noisy --choroid-um 12
noisy-choroid-22 | --preset noisy --choroid-um 22
noisy-onl16-os10 | --preset noisy --onl-um 16 --os-um 10 --ellipsoid-gain 0.6
degenerate-thin-choroid | --onl-um 16 --os-um 12 --rpe-um 11 --choroid-um 13 --ellipsoid-gain 0.6
course-1         | --onl-um 60 --os-um 20 --ellipsoid-gain 1
course-2         | --onl-um 40 --os-um 16 --ellipsoid-gain 0.88
course-3         | --onl-um 25 --os-um 12 --ellipsoid-gain 0.76
course-4         | --onl-um 16 --os-um 10 --ellipsoid-gain 0.64
course-5         | --onl-um 10 --os-um 8 --ellipsoid-gain 0.52
course-6         | --onl-um 8 --os-um 6 --ellipsoid-gain 0.4
course-6-choroid-8  | --onl-um 8 --os-um 6 --ellipsoid-gain 0.4 --choroid-um 8
course-4-rpe-16     | --onl-um 16 --os-um 10 --ellipsoid-gain 0.64 --rpe-um 16
noisy-choroid-8     | --preset noisy --choroid-um 8
noisy-rpe-16        | --preset noisy --rpe-um 16
noisy-course-5      | --preset noisy --onl-um 10 --os-um 8 --ellipsoid-gain 0.52
noisy-course-6      | --preset noisy --onl-um 8 --os-um 6 --ellipsoid-gain 0.4
late-thin-inner     | --onl-um 11 --os-um 8 --ellipsoid-gain 0.4 --inner-scale 0.85
course-6-thin-inner | --onl-um 8 --os-um 6 --ellipsoid-gain 0.4 --inner-scale 0.75
bright-choroid      | --preset noisy --onl-um 11 --os-um 8 --ellipsoid-gain 0.4 --choroid-gain 3
bright-choroid-pale-rpe | --preset noisy --onl-um 11 --os-um 8 --ellipsoid-gain 0.4 --choroid-gain 3 --rpe-gain 0.7
choroid-gap         | --preset noisy --onl-um 11 --os-um 8 --ellipsoid-gain 0.4 --choroid-gap-um 5 --choroid-gain 9
choroid-gap-os12    | --preset noisy --onl-um 11 --os-um 12 --ellipsoid-gain 0.4 --choroid-gap-um 4 --choroid-gain 9
choroid-gap-os12-rpe9 | --preset noisy --onl-um 11 --os-um 12 --ellipsoid-gain 0.4 --choroid-gap-um 5 --choroid-gain 9 --rpe-um 9
"

# Sets what every family script reads from its environment (run_family.sh
# says what each means): build, bin, ascans, bscans, depth, seed and out
# from BUILD_DIR, SIZE, SEED and OUT_DIR; given SCRIPT, also mode and
# run_suffix from MODE (default or adaptive; another exits with status 2,
# naming SCRIPT). Needs $root.
family_settings() {
  build="${BUILD_DIR:-$root/build}"
  bin="$build/bin"
  read -r ascans bscans depth <<< "${SIZE:-200 200 1024}"
  seed="${SEED:-7}"
  out="${OUT_DIR:-$build/rpe_family}"
  [ $# -gt 0 ] || return 0
  mode="${MODE:-default}"
  case "$mode" in
    default) run_suffix="" ;;
    adaptive) run_suffix="_adaptive" ;;
    *) echo "$1: MODE must be default or adaptive, not '$mode'" >&2; exit 2 ;;
  esac
}

# Exits naming SCRIPT unless every PROGRAM is in $bin.
require_programs() {
  local script="$1" program
  shift
  for program in "$@"; do
    if [ ! -x "$bin/$program" ]; then
      echo "$script: $bin/$program is missing; build first (bash scripts/build.sh)" >&2
      exit 1
    fi
  done
}

# Calls VISIT NAME OPTIONS STEM for every member named among the NAMEs
# (every member when none is), in the list's order. STEM is the member's
# files in $out for the size and seed in use ($ascans $bscans $depth,
# $seed); its volume STEM.OCT and truth STEM.truth.xml are generated first
# unless they are there.
for_each_member() {
  local visit="$1" name options stem
  shift
  local wanted=" $* "
  while IFS='|' read -r name options; do
    name="$(echo "$name" | xargs)"
    [ -n "$name" ] || continue
    if [ $# -gt 0 ] && [[ "$wanted" != *" $name "* ]]; then continue; fi
    stem="$out/${name}_${ascans}x${bscans}x${depth}_seed${seed}"
    if [ ! -f "$stem.OCT" ] || [ ! -f "$stem.truth.xml" ]; then
      # shellcheck disable=SC2086
      "$bin/strativo_synth" --size "$ascans" "$bscans" "$depth" --seed "$seed" $options \
        --out "$stem.OCT" --truth "$stem.truth.xml" > "$stem.synth.log"
    fi
    "$visit" "$name" "$options" "$stem"
  done <<< "$members"
}
