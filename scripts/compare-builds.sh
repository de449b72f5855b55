#!/usr/bin/env bash
# Checks that builds of the program compute the same flow to the bit: every BUILD_DIR's tezmar runs on the
# generated frame pair and, where the benchmark frames are at hand, on a Middlebury pair whose width is not a
# multiple of the vector widths; the flow files must be byte-identical.
#   scripts/compare-builds.sh BUILD_DIR BUILD_DIR...
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/compare-builds.sh BUILD_DIR BUILD_DIR..." >&2
  exit 2
fi
builds=()
for build in "$@"; do builds+=("$(realpath "$build")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${builds[0]}/tezmar-synthetic" "$work" >/dev/null
pairs=("generated $work/frame1.ppm $work/frame2.ppm")
venus=../shared/data/middlebury/Venus
if [ -f "$venus/frame10.ppm" ]; then pairs+=("Venus $venus/frame10.ppm $venus/frame11.ppm"); fi
status=0
for pair in "${pairs[@]}"; do
  read -r name first second <<<"$pair"
  # The program writes its flow beside the first frame: each build runs on copies in a folder of the pair.
  run="$work/$name"
  mkdir -p "$run"
  cp "$first" "$run/frame1.ppm"
  cp "$second" "$run/frame2.ppm"
  same=1
  for k in "${!builds[@]}"; do
    (cd "$run" && "${builds[$k]}/tezmar" frame1.ppm frame2.ppm >/dev/null)
    mv "$run/frame1.ppmTEZMAR.flo" "$run/$k.flo"
    if ! cmp -s "$run/0.flo" "$run/$k.flo"; then
      echo "The flow of the $name pair differs between $1 and $(basename "${builds[$k]}")" >&2
      same=0
      status=1
    fi
  done
  if [ $same -eq 1 ]; then echo "Same flow of the $name pair from: $*"; fi
done
exit $status
