#!/usr/bin/env bash
# Set-up, build and run for the README commands and CI.
#   scripts/setup.sh test [cmake options...]   build and run the whole test suite
#   scripts/setup.sh run                       build and run the program on a generated frame pair
#   scripts/setup.sh sanitize [cmake options...]  build with AddressSanitizer and UBSan and run the test suite
#                                                 without its long accuracy tests
#   scripts/setup.sh fuzz [cmake options...]   build the libFuzzer targets with clang (scripts/fuzz.sh runs them)
# BUILD_DIR names the build folder (default: build, build-sanitize, build-fuzz). Missing Debian packages are
# installed when run as root; otherwise the script names exactly what to install.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
[ $# -gt 0 ] && shift
case "$mode" in
  sanitize) build=${BUILD_DIR:-build-sanitize} ;;
  fuzz) build=${BUILD_DIR:-build-fuzz} ;;
  *) build=${BUILD_DIR:-build} ;;
esac

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ "$mode" = fuzz ]; then
  # clang with its libFuzzer runtime and its OpenMP library.
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' >"$probe/f.cpp"
  clang++ -fsanitize=fuzzer,address -fopenmp "$probe/f.cpp" -o "$probe/f" 2>/dev/null ||
    need+=(clang libclang-rt-14-dev libomp-dev)
  rm -rf "$probe"
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing: ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "Missing packages: ${need[*]}"
    echo "Install them with: sudo apt-get install ${need[*]}"
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

case "$mode" in
  test)
    configure -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=ON "$@"
    cmake --build "$build" -j "$jobs"
    # Tests run one at a time: each one already uses every core.
    cd "$build" && ctest --output-on-failure
    ;;
  run)
    configure "$@"
    cmake --build "$build" -j "$jobs" --target tezmar-cli tezmar-synthetic
    demo="$build/demo"
    mkdir -p "$demo"
    "$build/tezmar-synthetic" "$demo"
    "$build/tezmar" "$demo/frame1.ppm" "$demo/frame2.ppm" 0.8 30 300 5 0.95 5 10 "$demo/truth.flo"
    echo "Flow written to $demo/frame1.ppmTEZMAR.flo"
    "$build/tezmar-synthetic" --compare "$demo/frame1.ppmTEZMAR.flo" "$demo/truth.flo"
    ;;
  sanitize)
    configure -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=OFF "-DTEZMAR_SANITIZE=address;undefined" "$@"
    cmake --build "$build" -j "$jobs"
    echo "Skipping the long accuracy test under the sanitizers: Pipeline.LargeDisplacementNeedsTheMatchTerm"
    cd "$build" && ctest --output-on-failure -E '^Pipeline\.LargeDisplacementNeedsTheMatchTerm$'
    ;;
  fuzz)
    configure -DCMAKE_CXX_COMPILER=clang++ -DTEZMAR_FUZZ=ON -DTEZMAR_TESTS=OFF -DTEZMAR_BENCH=OFF "$@"
    cmake --build "$build" -j "$jobs" --target fuzz_ppm fuzz_flo
    ;;
  *)
    echo "usage: scripts/setup.sh test|run|sanitize|fuzz [cmake options...]" >&2
    exit 2
    ;;
esac
