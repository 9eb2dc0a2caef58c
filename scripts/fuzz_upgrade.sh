#!/usr/bin/env bash
# Fuzzes StrativoUp's version-3 readers with libFuzzer (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer). Not part of CI.
#
#   bash scripts/fuzz_upgrade.sh [seconds]   (default 600)
#
# The readers' own messages are muted (-close_fd_mask=3); libFuzzer and the
# sanitizers still report.
#
# Builds into build-upgrade-fuzz/ with clang, seeds a corpus with one small
# document of each kind, and runs one fuzzing job at low priority. Crashing
# inputs are left in build-upgrade-fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="${STRATIVO_FUZZ_BUILD:-$root/build-upgrade-fuzz}"

bash "$root/scripts/fuzz_build.sh" fuzz_upgrade_readers "$build"

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
header='<version>3.1.2</version><executable><name>X</name></executable><modification><date>d</date><time>t</time><approval>y</approval></modification><scan_characteristics><manufacturer>Cirrus</manufacturer><size><x>4</x><y>3</y><z>2</z></size><voxel_size><unit>um</unit><x>3.5</x><y>1.5</y><z>3.5</z></voxel_size><laterality>OD</laterality><center_type>macula</center_type></scan_characteristics>'
printf '<?xml version="1.0"?><grid_center>%s<center><x>120</x><y>-1</y></center></grid_center>' "$header" > "$corpus/grid_center.xml"
printf '<?xml version="1.0"?><markers>%s<marker_num>2</marker_num><marker><label>a</label><x>1</x><y>2</y><z>3</z></marker><marker><x>4</x></marker></markers>' "$header" > "$corpus/markers.xml"
printf '<?xml version="1.0"?><splines>%s<spline_num>1</spline_num><spline><plane>YZ</plane><point_num>2</point_num><point><x>1</x><y>2</y><z>3</z></point><point><x>4</x><y>5</y><z>6</z></point><closed>y</closed></spline></splines>' "$header" > "$corpus/splines.xml"
printf '<?xml version="1.0"?><reference_surface>%s<surface_size><x>2</x><y>2</y></surface_size><surface><name>Outer boundary of RPE (OB_RPE)</name><instance>1</instance><bscan><z>5</z><z>6</z></bscan><bscan><z>7</z></bscan></surface></reference_surface>' "$header" > "$corpus/reference_surface.xml"
printf '<?xml version="1.0"?><surfaces>%s<surface_size><x>2</x><y>2</y></surface_size><surface_num>2</surface_num><surface><name>1</name><bscan><z>5</z><z>6</z></bscan></surface><surface><name>Foo</name></surface><undefined_region><ascan><x>0</x><y>1</y></ascan><ascan><x>9</x><y>9</y></ascan></undefined_region></surfaces>' "$header" > "$corpus/surfaces.xml"
printf '<?xml version="1.0"?><surfaces><executable><name>ScanLoupe</name></executable><surface><label>1</label><name>1</name><bscan><z>5</z></bscan></surface></surfaces>' > "$corpus/strativo.xml"

# The element names and code texts the readers look for.
words="surfaces reference_surface grid_center markers splines version executable name date configuration authors institute comment modification time modifier approval scan_characteristics manufacturer size voxel_size unit laterality center_type x y z center marker_num marker label spline_num spline plane point_num point closed surface_size surface_num surface instance bscan undefined_region ascan"
: > "$build/readers.dict"
for word in $words; do
  printf '"<%s>"\n"</%s>"\n' "$word" "$word" >> "$build/readers.dict"
done
for text in um NA y n xz yz xy od os onh macula bioptigen cirrus 3.1.2 OB_RPE IS/OSJ; do
  printf '"%s"\n' "$text" >> "$build/readers.dict"
done

cd "$build"
nice -n 19 "$build/bin/fuzz_upgrade_readers" -jobs=1 -workers=1 -max_total_time="$seconds" \
  -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
  -print_final_stats=1 -close_fd_mask=3 -dict="$build/readers.dict" "$corpus"
