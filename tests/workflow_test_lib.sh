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

# A run record (NAME.xml.run.json) without what the run measured of itself
# (when it started, its threads, seconds and peak memory), which no two runs
# share; the rest, from the arguments to what the outer band measured and
# the document it names, two runs of one volume write alike.
without_run_figures() {
  python3 -c '
import json, sys
with open(sys.argv[1]) as text:
    record = json.load(text)
for key in ("started_utc", "threads", "seconds", "peak_memory_bytes"):
    record.pop(key, None)
print(json.dumps(record, indent=1, sort_keys=True))' "$1"
}

# comparable FILE: the file's text as two runs must write it alike.
comparable() {
  case "$1" in
    *.run.json) without_run_figures "$1" ;;
    *) without_dates "$1" ;;
  esac
}

# same_results A B: the same files with the same bytes, apart from dates
# and the run records' own figures.
same_results() {
  local file
  [ "$(result_files "$1")" = "$(result_files "$2")" ] \
    || fail "the results hold other files: $(diff <(result_files "$1") <(result_files "$2") | tr '\n' ' ')"
  while read -r file; do
    cmp -s <(comparable "$1/$file") <(comparable "$2/$file") || fail "$file differs between $1 and $2"
  done < <(result_files "$1")
}

# segmented_with_band RESULTS NAME BAND: the volume's segmentation ran with
# that outer band (adaptive or default), as its step shows it. Adaptive: the
# command in the segment log has --outer-band adaptive, and the step's folder
# holds the document and its run record in the adaptive mode, naming the
# document's size and SHA-256 (what makes the report count the record).
# Default: the command has no --outer-band, and the folder the document alone.
segmented_with_band() {
  local name="$2" band="$3" folder="$1/volumes/$2/segment" log="$1/volumes/$2/logs/segment.log" command files
  command="$(sed -n '1s/^\$ //p' "$log")"
  files="$(ls "$folder" | tr '\n' ' ')"
  case "$band" in
    adaptive)
      [[ "$command" == *"/Strativo --outer-band adaptive "* ]] \
        || fail "$name was not segmented with --outer-band adaptive" "$log"
      [ "$files" = "$name.xml $name.xml.run.json " ] \
        || fail "the segment step of $name holds $files, not $name.xml and its run record"
      python3 -c '
import hashlib, json, os, sys
record_path, document = sys.argv[1:]
with open(record_path) as text:
    record = json.load(text)
with open(document, "rb") as surfaces:
    named = {"name": os.path.basename(document), "bytes": os.path.getsize(document),
             "sha256": hashlib.sha256(surfaces.read()).hexdigest()}
if record["options"]["outer_band"] != "adaptive" or record["outer_band"]["mode"] != "adaptive":
    sys.exit("the run record is not of the adaptive band: %s, %s" % (record["options"], record["outer_band"]["mode"]))
if record["document"] != named:
    sys.exit("the run record names %s, not %s" % (record["document"], named))' "$folder/$name.xml.run.json" "$folder/$name.xml" \
        || fail "the run record of $name does not say the adaptive band made its document" "$folder/$name.xml.run.json"
      ;;
    default)
      [[ "$command" == *"/Strativo "* && "$command" != *"--outer-band"* ]] \
        || fail "$name was not segmented with Strativo's default band" "$log"
      [ "$files" = "$name.xml " ] || fail "the segment step of $name holds $files, not $name.xml alone"
      ;;
    *) fail "no outer band $band" ;;
  esac
}
