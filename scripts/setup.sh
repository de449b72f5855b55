#!/usr/bin/env bash
# Set-up, build and run for the README commands and CI.
#   scripts/setup.sh test [cmake options...]   build and run the whole test suite (the Python tests included, with
#                                              Debian's python3)
#   scripts/setup.sh run                       build and run the program on a generated frame pair and draw
#                                              its flow
#   scripts/setup.sh sanitize [cmake options...]  build with AddressSanitizer and UBSan and run the test suite
#                                                 without its long accuracy tests
#   scripts/setup.sh tsan [cmake options...]   build with ThreadSanitizer and run the test suite without its long
#                                              accuracy tests
#   scripts/setup.sh tsan-threads [cmake options...]  the same build, running only the tests of the thread pool,
#                                                     the parallel launches and the bit identity of the stages
#                                                     across thread counts (CI's ThreadSanitizer run)
#   scripts/setup.sh fuzz [cmake options...]   build the libFuzzer targets with clang (scripts/fuzz.sh runs them)
# BUILD_DIR names the build folder (default: build, build-sanitize, build-tsan, build-fuzz). Missing Debian
# packages are installed when run as root; otherwise the script names exactly what to install.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
[ $# -gt 0 ] && shift
case "$mode" in
  sanitize) build=${BUILD_DIR:-build-sanitize} ;;
  tsan | tsan-threads) build=${BUILD_DIR:-build-tsan} ;;
  fuzz) build=${BUILD_DIR:-build-fuzz} ;;
  *) build=${BUILD_DIR:-build} ;;
esac

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/png.h ] || need+=(libpng-dev)
[ -f /usr/include/jpeglib.h ] || need+=(libjpeg-dev)
if [ "$mode" = fuzz ]; then
  # clang with its libFuzzer runtime.
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' >"$probe/f.cpp"
  clang++ -fsanitize=fuzzer,address "$probe/f.cpp" -o "$probe/f" 2>/dev/null ||
    need+=(clang libclang-rt-14-dev)
  rm -rf "$probe"
fi
# The Python module and its tests (test mode): Debian's python3 with Debian's pybind11, NumPy, pytest and Dask.
# They are installed with the rest when run as root; otherwise the Python tests are skipped, saying so.
python_skip=
python_args=()
if [ "$mode" = test ]; then
  python_need=()
  for p in python3-dev pybind11-dev python3-numpy python3-pytest python3-distributed; do
    dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || python_need+=("$p")
  done
  python_args=(-DTEZMAR_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3)
  if [ ${#python_need[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    need+=("${python_need[@]}")
  elif [ ${#python_need[@]} -gt 0 ]; then
    python_skip="Skipping the Python tests: missing ${python_need[*]}"
    python_skip+=" (install them with: sudo apt-get install ${python_need[*]})"
    python_args=(-DTEZMAR_PYTHON=OFF)
    echo "$python_skip"
  fi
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
# Under ThreadSanitizer: the long accuracy tests (skipped), the tests of the threads, and the whole pipeline on one
# thread and on all (nearly 4 minutes on 2 cores, left to the full run).
tsan_long='^(Pipeline\.LargeDisplacementNeedsTheMatchTerm|ReferencePipeline\.CloseToTheDevicePipelineAndItsMatchesRecheckOnTheHost)$'
tsan_threads='^(HostThreads|CpuBudget|DeviceThreads|ElementLaunch|FastSearch)\.|SameBits|ThreadCount'
tsan_pipeline='^Pipeline\.SameBitsOnOneThreadAndOnAll$'
configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

case "$mode" in
  test)
    configure -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=ON "${python_args[@]}" "$@"
    cmake --build "$build" -j "$jobs"
    # Tests run one at a time: each one already uses every core. The Python tests are the test named python.
    (cd "$build" && ctest --output-on-failure)
    if [ -n "$python_skip" ]; then echo "$python_skip"; fi
    ;;
  run)
    configure "$@"
    cmake --build "$build" -j "$jobs" --target tezmar-cli tezmar-synthetic tezmar-tools
    demo="$build/demo"
    mkdir -p "$demo"
    "$build/tezmar-synthetic" "$demo"
    # A reference flow needs all seven parameters on the command line: the defaults, split into seven words.
    params=$("$build/tezmar-synthetic" --params)
    # shellcheck disable=SC2086
    "$build/tezmar" "$demo/frame1.ppm" "$demo/frame2.ppm" $params "$demo/truth.flo"
    echo "Flow written to $demo/frame1.ppmTEZMAR.flo"
    "$build/tezmar-synthetic" --compare "$demo/frame1.ppmTEZMAR.flo" "$demo/truth.flo"
    # The README's picture of the flow (docs/synthetic-flow.png is this file).
    "$build/tezmar-tools" viz "$demo/frame1.ppmTEZMAR.flo" "$demo/flow.png" --legend
    echo "Flow picture written to $demo/flow.png"
    ;;
  sanitize)
    # The Python module stays out: an interpreter without the sanitizers' runtime cannot load it.
    configure -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=OFF -DTEZMAR_PYTHON=OFF "-DTEZMAR_SANITIZE=address;undefined" "$@"
    cmake --build "$build" -j "$jobs"
    echo "Skipping the long accuracy test under the sanitizers: Pipeline.LargeDisplacementNeedsTheMatchTerm"
    cd "$build" && ctest --output-on-failure -E '^Pipeline\.LargeDisplacementNeedsTheMatchTerm$'
    ;;
  tsan | tsan-threads)
    configure -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=OFF -DTEZMAR_SANITIZE=thread "$@"
    # A race report ends the process, so it fails the test that made it.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    if [ "$mode" = tsan ]; then
      cmake --build "$build" -j "$jobs"
      echo "Skipping the long accuracy tests under ThreadSanitizer: Pipeline.LargeDisplacementNeedsTheMatchTerm," \
        "ReferencePipeline.CloseToTheDevicePipelineAndItsMatchesRecheckOnTheHost"
      cd "$build" && ctest --output-on-failure -E "$tsan_long"
    else
      cmake --build "$build" -j "$jobs" --target tezmar_tests
      cd "$build" && ctest --output-on-failure -R "$tsan_threads" -E "$tsan_long|$tsan_pipeline"
    fi
    ;;
  fuzz)
    configure -DCMAKE_CXX_COMPILER=clang++ -DTEZMAR_FUZZ=ON -DTEZMAR_TESTS=OFF -DTEZMAR_BENCH=OFF -DTEZMAR_PYTHON=OFF "$@"
    cmake --build "$build" -j "$jobs" --target fuzz_ppm fuzz_flo fuzz_image fuzz_kitti make_seeds
    ;;
  *)
    echo "usage: scripts/setup.sh test|run|sanitize|tsan|tsan-threads|fuzz [cmake options...]" >&2
    exit 2
    ;;
esac
