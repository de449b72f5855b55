// Separable device convolution on a 640 x 480 plane beside a plain copy of the same plane, on 1 thread and on
// all threads. Traffic counts one read of the input and one write of the output per call. Each row shows its
// own GB/s, the GB/s of the plane copy measured just before with the same threads, and their ratio.
// BM_CopyMemory gives the main-memory copy bandwidth (a buffer far larger than the caches) for reference.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
#include "gpu/filters/Filters.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kPlaneBytes = 2.0 * sizeof(float) * kWidth * kHeight;  // read + write

struct Plane {
  float* data = nullptr;
  int pitch = 0;
  Plane() {
    size_t pitchBytes = 0;
    device::mallocPitch(reinterpret_cast<void**>(&data), &pitchBytes, sizeof(float) * kWidth, kHeight);
    pitch = static_cast<int>(pitchBytes / sizeof(float));
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) data[y * pitch + x] = static_cast<float>((x * 7 + y * 13) % 256);
  }
  ~Plane() { device::free(data); }
};

struct CopyKernel {
  float* out;
  const float* in;
  int pitch;
  TZ_HD void operator()(int x, int y) const { out[y * pitch + x] = in[y * pitch + x]; }
};

void copyPlane(Plane& out, const Plane& in) {
  device::launch2D(kWidth, kHeight, CopyKernel{out.data, in.data, in.pitch});
}

// GB/s of the plane copy with the current thread count, measured right before each benchmark so that both
// figures of a row see the same machine load.
double copyGBps() {
  Plane a, b;
  for (int i = 0; i < 50; ++i) copyPlane(b, a);
  const int reps = 500;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) copyPlane(b, a);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kPlaneBytes * reps / s / 1e9;
}

template <class Call>
void runPlaneBench(benchmark::State& state, Call call) {
  device::setHostThreads(static_cast<int>(state.range(0)));
  const double copy = copyGBps();
  Plane in, out;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    call(out, in);
    benchmark::ClobberMemory();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double gbps = kPlaneBytes * static_cast<double>(state.iterations()) / s / 1e9;
  state.counters["GB/s"] = gbps;
  state.counters["copy_GB/s"] = copy;
  state.counters["of_copy"] = gbps / copy;
}

std::vector<float> mask(int length) {
  std::vector<float> taps(length);
  for (int k = 0; k < length; ++k) taps[k] = 1.0f / static_cast<float>(length);
  return taps;
}

void BM_CopyPlane(benchmark::State& state) {
  runPlaneBench(state, [](Plane& out, Plane& in) { copyPlane(out, in); });
}

void BM_ConvolveX(benchmark::State& state) {
  std::vector<float> taps = mask(static_cast<int>(state.range(1)));
  runPlaneBench(state, [&](Plane& out, Plane& in) {
    gConvolveX(out.data, in.data, kHeight, kWidth, in.pitch, taps.data(), static_cast<int>(taps.size()));
  });
}

void BM_ConvolveY(benchmark::State& state) {
  std::vector<float> taps = mask(static_cast<int>(state.range(1)));
  runPlaneBench(state, [&](Plane& out, Plane& in) {
    gConvolveY(out.data, in.data, kHeight, kWidth, in.pitch, taps.data(), static_cast<int>(taps.size()));
  });
}

void BM_ConvolveXInPlace(benchmark::State& state) {
  std::vector<float> taps = mask(static_cast<int>(state.range(1)));
  runPlaneBench(state, [&](Plane&, Plane& in) {
    gConvolveX(in.data, in.data, kHeight, kWidth, in.pitch, taps.data(), static_cast<int>(taps.size()));
  });
}

void BM_ConvolveYInPlace(benchmark::State& state) {
  std::vector<float> taps = mask(static_cast<int>(state.range(1)));
  runPlaneBench(state, [&](Plane&, Plane& in) {
    gConvolveY(in.data, in.data, kHeight, kWidth, in.pitch, taps.data(), static_cast<int>(taps.size()));
  });
}

// range(1) is sigma in tenths: 10 gives 7 taps, 40 gives 25.
void BM_GaussianFilter(benchmark::State& state) {
  const float sigma = static_cast<float>(state.range(1)) / 10.0f;
  runPlaneBench(state,
                [&](Plane& out, Plane& in) { gGaussianFilter(out.data, in.data, kHeight, kWidth, in.pitch, sigma); });
}

// Main-memory bandwidth: a parallel copy of 256 MiB.
void BM_CopyMemory(benchmark::State& state) {
  const size_t n = size_t(64) << 20;
  std::vector<float> a(n, 1.0f), b(n);
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (long c = 0; c < 256; ++c)
      std::memcpy(b.data() + c * (n / 256), a.data() + c * (n / 256), n / 256 * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.counters["GB/s"] =
      benchmark::Counter(2.0 * n * sizeof(float) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void threadCounts(benchmark::internal::Benchmark* b) {
  for (int threads : {1, omp_get_num_procs()}) b->Args({threads});
}

void threadsAndTaps(benchmark::internal::Benchmark* b) {
  for (int threads : {1, omp_get_num_procs()})
    for (int taps : {3, 5, 7, 25}) b->Args({threads, taps});
}

void threadsAndSigma(benchmark::internal::Benchmark* b) {
  for (int threads : {1, omp_get_num_procs()})
    for (int sigma : {10, 40}) b->Args({threads, sigma});
}

}  // namespace

BENCHMARK(BM_CopyMemory)->Apply(threadCounts)->UseRealTime();
BENCHMARK(BM_CopyPlane)->Apply(threadCounts)->UseRealTime();
BENCHMARK(BM_ConvolveX)->Apply(threadsAndTaps)->UseRealTime();
BENCHMARK(BM_ConvolveY)->Apply(threadsAndTaps)->UseRealTime();
BENCHMARK(BM_ConvolveXInPlace)->Apply(threadsAndTaps)->UseRealTime();
BENCHMARK(BM_ConvolveYInPlace)->Apply(threadsAndTaps)->UseRealTime();
BENCHMARK(BM_GaussianFilter)->Apply(threadsAndSigma)->UseRealTime();

// The figures are those of the host backend, whatever the build.
int main(int argc, char** argv) {
  device::useBackend(device::Backend::Host);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
