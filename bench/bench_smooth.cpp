// Presmoothing of a colour frame (recursiveSmoothX then recursiveSmoothY) against the straightforward form of
// the same filter: one line at a time, each column copied into a line buffer, lines spread over threads.
// Every iteration smooths a fresh copy of the frame (the copy is not timed).
#include <omp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/CTensor.h"
#include "core/NMath.h"
#include "core/RecursiveSmooth.h"

namespace {

// Smooths random three-plane frames in place with two rival routines under one shared timing loop,
// so both get equal input and thread counts. The baseline derives its coefficients once per call,
// then runs a forward and a backward recursion along the rows and after that along the columns.
// The fixed seed keeps the samples the same from run to run of a build.
CTensor<float> frame(int xSize, int ySize) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  CTensor<float> t(xSize, ySize, 3);
  for (std::size_t i = 0; i < t.count(); ++i) t.data[i] = dist(rng);
  return t;
}

struct Coefficients {
  float k, c0, c1, d, e1, e2;
};

// k scales the two passes so that their gains sum to 1 on a constant line away from its ends. At
// sigma 0.8, e1 is about 0.172 and k about 0.436, and the forward and backward passes give about
// 0.718 and 0.282 of the value. sigma must not be zero.
Coefficients coefficients(float sigma) {
  const float a = static_cast<float>(2.5 / (double(sigma) * std::sqrt(double(NMath::Pi))));
  const float e1 = std::exp(-a), e2 = e1 * e1;
  return {static_cast<float>((1.0 - e1) * (1.0 - e1) / (1.0 + 2.0 * double(a) * e1 - e2)),
          static_cast<float>((double(a) - 1.0) * e1),
          static_cast<float>((double(a) + 1.0) * e1),
          e1 + e1,
          e1,
          e2};
}

// Needs n >= 2, because each pass seeds two samples, and room for n values in f and g. Both passes
// read x, so it is overwritten only once they are done.
void lineByLine(float* x, int n, const Coefficients& c, float* f, float* g) {
  const float k = c.k, c0 = c.c0, c1 = c.c1, d = c.d, e1 = c.e1, e2 = c.e2;
  f[0] = 0.5f * x[0];
  // Takes f[-1] as equal to f[0], which folds the two feedback terms into one factor, d - e2.
  f[1] = static_cast<float>(double(k * (c0 * x[0] + x[1])) + (2.0 * e1 - double(e2)) * f[0]);
  for (int i = 2; i < n; ++i) f[i] = ((c0 * x[i - 1] + x[i]) * k + d * f[i - 1]) - e2 * f[i - 2];
  g[n - 1] = 0.5f * x[n - 1];
  g[n - 2] = (c1 - e2) * x[n - 1] * k + (d - e2) * g[n - 1];
  for (int i = n - 3; i >= 0; --i) g[i] = ((c1 * x[i + 1] - e2 * x[i + 2]) * k + d * g[i + 1]) - e2 * g[i + 2];
  for (int i = 0; i < n; ++i) x[i] = f[i] + g[i];
}

void straightforward(CTensor<float>& t, float sigma) {
  const Coefficients c = coefficients(sigma);
  const int rows = t.ySize * t.zSize;
#pragma omp parallel
  {
    std::vector<float> f(t.xSize), g(t.xSize), line(t.ySize), fy(t.ySize), gy(t.ySize);
#pragma omp for
    for (int r = 0; r < rows; ++r) lineByLine(t.data + std::size_t(r) * t.xSize, t.xSize, c, f.data(), g.data());
#pragma omp for
    // The implicit barrier of the row loop matters here: a column crosses every row of its plane.
    // With xSize 1024, col 2050 is x = 2 in plane 2.
    for (int col = 0; col < t.xSize * t.zSize; ++col) {
      float* column = t.data + std::size_t(col / t.xSize) * t.planeSize() + col % t.xSize;
      for (int y = 0; y < t.ySize; ++y) line[y] = column[std::size_t(y) * t.xSize];
      lineByLine(line.data(), t.ySize, c, fy.data(), gy.data());
      for (int y = 0; y < t.ySize; ++y) column[std::size_t(y) * t.xSize] = line[y];
    }
  }
}

// Times smooth(t) on a w x h frame (ranges 0 and 1) with range 2 threads.
template <class Smooth>
void timeSmoothing(benchmark::State& state, Smooth smooth) {
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const CTensor<float> input = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  CTensor<float> t;
  for (auto _ : state) {
    state.PauseTiming();
    t = input;
    state.ResumeTiming();
    smooth(t);
    benchmark::DoNotOptimize(t.data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(t.count()));
}

void BM_tezmar(benchmark::State& state) {
  timeSmoothing(state, [](CTensor<float>& t) {
    NFilter::recursiveSmoothX(t, 0.8f);
    NFilter::recursiveSmoothY(t, 0.8f);
  });
}

void BM_straightforward(benchmark::State& state) {
  timeSmoothing(state, [](CTensor<float>& t) { straightforward(t, 0.8f); });
}

void sizes(benchmark::internal::Benchmark* b) {
  const int threads = omp_get_max_threads();
  b->ArgNames({"w", "h", "threads"});
  for (int t : {1, threads}) {
    b->Args({1024, 436, t});
    b->Args({1920, 1080, t});
  }
  // Real time is reported because the calling thread's processor time would miss the work of the
  // other threads.
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_tezmar)->Apply(sizes);
BENCHMARK(BM_straightforward)->Apply(sizes);
BENCHMARK_MAIN();
