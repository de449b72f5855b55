#!/usr/bin/env bash
# libFuzzer runs of the file readers (PPM frames, .flo flows, image files of every format, KITTI flows).
#   scripts/fuzz.sh [seconds]   build the fuzz targets and fuzz each reader for that long (default 60 seconds)
#   scripts/fuzz.sh replay      build them and run each once over its seed corpus (CI)
# The seed corpus is written by this script (the PNG and JPEG seeds by the make_seeds program built with the
# targets) into <build>/seeds/<reader>; inputs found while fuzzing are kept in
# <build>/corpus/<reader>, and a failing input is saved in the build folder as crash-* or timeout-*.
# BUILD_DIR names the build folder (default: build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-fuzz}
build=$BUILD_DIR
arg=${1:-60}
scripts/setup.sh fuzz

# seed <reader> <name> <printf format>: one seed file.
seed() {
  mkdir -p "$build/seeds/$1"
  printf "$3" >"$build/seeds/$1/$2"
}
rm -rf "$build/seeds"
seed ppm plain 'P6\n2 1\n255\n\x0a\x14\x1e\x28\x32\x3c'
seed ppm onepixel 'P6\n1 1\n255\n\xff\x00\x80'
seed ppm comments 'P6\n# made by hand\n2 # width\n1\n# maximum\n255\n\x01\x02\x03\x04\x05\x06'
seed ppm oneline 'P6 junk\n2 1 255 \x01\x02\x03\x04\x05\x06'
seed ppm junkfirst 'xyz P6\n\n1 2\n15\n\x01\x02\x03\x04\x05\x06'
seed ppm deep 'P6\n1 2\n65535\n\x01\x00\x02\x00\x03\x00\x04\x00\xff\xff\x00'
seed ppm short 'P6\n2 2\n255\n\x01\x02\x03\x04\x05\x06\x07'
seed ppm negative 'P6\n2 -1\n255\n\x01\x02\x03\x04\x05\x06'
seed ppm huge 'P6\n1048576 1048576\n255\n\x01'
seed ppm othermagic 'P5\n2 1\n255\n\x01\x02'
seed flo twobyone 'PIEH\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\xc0\x3f\x00\x00\x80\x3e\x00\x00\x00\xc0\x00\x00\x40\x40'
seed flo empty 'PIEH\x00\x00\x00\x00\x00\x00\x00\x00'
seed flo short 'PIEH\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40\x00\x00'
seed flo othertag 'ABCD\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x80\x40\x00\x00\xa0\x40'
seed flo negative 'PIEH\xfe\xff\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00'
seed flo overflow 'PIEH\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00'
seed flo truncated 'PIEH\x02\x00'
seed image ppm8 'P6\n2 1\n255\n\x0a\x14\x1e\x28\x32\x3c'
seed image ppm16 'P6 1 1 1000 \x03\xe8\x00\x00\x01\xf4'
seed image ppmoneline 'P6 2 1 255 \x01\x02\x03\x04\x05\x06'
seed image pgm8 'P5\n# grey\n3 1\n200\n\x00\x64\xc8'
seed image pgm16 'P5\n2 1\n65535\n\xff\xff\x12\x34'
seed image pgmshort 'P5\n2 2\n255\n\x01\x02\x03'
seed image pgmover 'P5\n2 1\n10\n\x01\x0b'
seed image pgmhuge 'P5\n1048576 1048576\n255\n\x01'
seed image unknown 'GIF89a\x01\x00\x01\x00'
"$build/fuzz/make_seeds" "$build/seeds"

status=0
for reader in ppm flo image kitti; do
  log="$build/fuzz-$reader.log"
  target=("$build/fuzz/fuzz_$reader" -artifact_prefix="$build/")
  if [ "$arg" = replay ]; then
    echo "Replaying the $reader seed corpus"
    run=("${target[@]}" "$build/seeds/$reader"/*)
  else
    echo "Fuzzing the $reader reader for $arg seconds"
    mkdir -p "$build/corpus/$reader"
    # The readers' messages about refused inputs are discarded; libFuzzer's report and any sanitizer finding are
    # kept in the log.
    run=("${target[@]}" -max_total_time="$arg" -timeout=10 -close_fd_mask=3 -print_final_stats=1
      "$build/corpus/$reader" "$build/seeds/$reader")
  fi
  if "${run[@]}" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb|Executed)' "$log" | sed 's/^/  /' || true
  else
    status=1
    echo "  FAILED ($log):"
    tail -n 40 "$log"
  fi
done
exit $status
