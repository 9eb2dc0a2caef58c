# What the batch workflow's tests share; sourced by workflow_*_test.sh.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# fail MESSAGE [FILE]: says what went wrong, shows the file's end, stops.
fail() {
  echo "FAIL: $1"
  if [ -n "${2:-}" ]; then
    echo "--- end of $2:"
    tail -n 40 "$2"
  fi
  exit 1
}

# make_volumes BIN_DIR FOLDER NAME...: small generated volumes, one seed
# each. 64 x 48 x 256 segments in seconds.
make_volumes() {
  local bin="$1" folder="$2" seed=1 name
  shift 2
  mkdir -p "$folder"
  for name in "$@"; do
    "$bin/strativo_synth" --size 64 48 256 --seed "$seed" --preset normal --out "$folder/$name.OCT" > /dev/null \
      || fail "cannot generate $name"
    seed=$((seed + 1))
  done
}

# write_test_config FILE: settings for the small test volumes, whose
# 224 x 168 um would vanish under the report's default nerve-head disc.
write_test_config() {
  printf 'report_options: "--disc-radius 40"\n' > "$1"
}

# mem_mb_of RESULTS NAME: the memory request of the volume's segmentation,
# as the volume-info tool gave it.
mem_mb_of() {
  sed -E 's/.*"mem_mb": ([0-9]+).*/\1/' "$1/volumes/$2/grid/grid.json"
}

# The files of a results folder that two runs must write alike: not the
# logs (they hold times), nor Snakemake's own records.
result_files() {
  (cd "$1" && find . -path ./.snakemake -prune -o -path '*/logs' -prune -o -type f \
    ! -name .snakemake_timestamp -print | sort)
}

# Dates and times of day, as the version-4 documents record their
# modification, become fixed text.
without_dates() {
  sed -E -e 's#<date>[^<]*</date>#<date>D</date>#g' -e 's#<time>[^<]*</time>#<time>T</time>#g' "$1"
}

# same_results A B: the same files with the same bytes, apart from dates.
same_results() {
  local file
  [ "$(result_files "$1")" = "$(result_files "$2")" ] \
    || fail "the results hold other files: $(diff <(result_files "$1") <(result_files "$2") | tr '\n' ' ')"
  while read -r file; do
    cmp -s <(without_dates "$1/$file") <(without_dates "$2/$file") || fail "$file differs between $1 and $2"
  done < <(result_files "$1")
}
