// The descriptor matching stage on a 640 x 480 pair (Grove2 of the shared benchmark frames, or a generated
// textured pair with a known shift when those are absent), on the host backend. Prints, in one run: HOG
// creation and match search wall times, candidates evaluated per second, the effective GFLOP/s of the
// distance loop beside the single-precision FMA peak of as many threads as the search uses (measured here, so
// that both share the cores the process may run on: pin it with taskset on a shared machine), and the
// straightforward single-threaded reference search on a subset of points beside the vectorised search.
//
//   bench_matching [repetitions [sigma]]   (default 3, and 0: the frames as read; the program presmooths them
//                                           with sigma 0.8, which leaves more candidates admissible)
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/CTensor.h"
#include "core/RecursiveSmooth.h"
#include "core/Timing.h"
#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/matching/HOGMatch_kernel.h"

namespace {

double nowMs() {
  static const timeval origin = timeOfDay();
  return elapsedMs(origin, timeOfDay());
}

// Best wall time of `reps` runs of f, in milliseconds.
template <class F>
double bestOf(int reps, F f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double t0 = nowMs();
    f();
    best = std::min(best, nowMs() - t0);
  }
  return best;
}

// Single-precision FMA peak of `threads` threads: independent FMA chains in the widest vector registers.
double fmaPeakGflops(int threads) {
  constexpr long kIters = 20000000;
  double flops = 0.0;
  const double t0 = nowMs();
#pragma omp parallel num_threads(threads) reduction(+ : flops)
  {
    const float seed = 1.0f + 1e-7f * omp_get_thread_num();
#if defined(__AVX512F__)
    constexpr int kChains = 12, kLanes = 16;
    __m512 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm512_set1_ps(seed + k);
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (long i = 0; i < kIters; ++i)
      for (int k = 0; k < kChains; ++k) acc[k] = _mm512_fmadd_ps(acc[k], a, b);
    float lanes[16], sink = 0.0f;
    for (int k = 0; k < kChains; ++k) {
      _mm512_storeu_ps(lanes, acc[k]);
      for (float l : lanes) sink += l;
    }
#elif defined(__AVX2__) && defined(__FMA__)
    constexpr int kChains = 12, kLanes = 8;
    __m256 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm256_set1_ps(seed + k);
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (long i = 0; i < kIters; ++i)
      for (int k = 0; k < kChains; ++k) acc[k] = _mm256_fmadd_ps(acc[k], a, b);
    float lanes[8], sink = 0.0f;
    for (int k = 0; k < kChains; ++k) {
      _mm256_storeu_ps(lanes, acc[k]);
      for (float l : lanes) sink += l;
    }
#else
    constexpr int kChains = 12, kLanes = 1;
    float acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = seed + k;
    for (long i = 0; i < kIters / 16; ++i)
      for (int k = 0; k < kChains; ++k) acc[k] = fmaf(acc[k], 0.999999f, 1e-7f);
    float sink = 0.0f;
    for (float v : acc) sink += v;
#endif
    if (sink == 12345.678f) std::printf(" ");  // keeps the chains alive
    const long iters = kLanes == 1 ? kIters / 16 : kIters;
    flops += 2.0 * kChains * kLanes * static_cast<double>(iters);
  }
  return flops / ((nowMs() - t0) * 1e6);
}

// Frames: Grove2 when present, else a smooth random texture and its copy shifted by (7, -5).
void loadFrames(CTensor<float>& f1, CTensor<float>& f2, const char*& source) {
  const std::string dir = std::string(TEZMAR_DATA_DIR) + "/middlebury/Grove2/";
  if (std::filesystem::exists(dir + "frame10.ppm")) {
    f1.readFromPPM((dir + "frame10.ppm").c_str());
    f2.readFromPPM((dir + "frame11.ppm").c_str());
    source = "Grove2 frames 10/11";
    return;
  }
  const int w = 640, h = 480, pad = 16;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(0.0f, 255.0f);
  CTensor<float> big(w + 2 * pad, h + 2 * pad, 3);
  for (size_t i = 0; i < big.count(); ++i) big.data[i] = noise(rng);
  CTensor<float> smooth = big;
  for (int c = 0; c < 3; ++c)
    for (int y = 1; y < big.ySize - 1; ++y)
      for (int x = 1; x < big.xSize - 1; ++x) {
        float s = 0.0f;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) s += big(x + dx, y + dy, c);
        smooth(x, y, c) = s / 9.0f;
      }
  f1.setSize(w, h, 3);
  f2.setSize(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        f1(x, y, c) = smooth(x + pad, y + pad, c);
        f2(x, y, c) = smooth(x + pad - 7, y + pad + 5, c);
      }
  source = "generated texture shifted by (7, -5)";
}

// Admissible candidates (those whose distance is formed) of a search.
long long countCandidates(const HOGMatchArgs& a, int n) {
  using namespace hogmatch;
  long long total = 0;
  const size_t plane = static_cast<size_t>(a.pitch) * a.height;
#pragma omp parallel for schedule(dynamic, 8) reduction(+ : total)
  for (int b = 0; b < n; ++b) {
    const int ax = a.mx[b], ay = a.my[b];
    if (skipPoint(a, ax, ay)) continue;
    const SearchWindow w = searchWindow(ax, ay, a.height, a.width);
    const size_t p1 = static_cast<size_t>(ay) * a.pitch + ax;
    for (int y = w.y0; y <= w.y1; ++y)
      for (int x = w.x0; x <= w.x1; ++x) {
        const size_t p2 = static_cast<size_t>(y) * a.pitch + x;
        if (!energyAdmissible(a.Energy1[p1], a.Energy2[p2])) continue;
        total += colourDistance(a.Image1[p1] - a.Image2[p2], a.Image1[plane + p1] - a.Image2[plane + p2],
                                a.Image1[2 * plane + p1] - a.Image2[2 * plane + p2]) <= kMaxColourDistance;
      }
  }
  return total;
}

struct Results {
  std::vector<int> x, y;
  std::vector<float> d, d2;
  explicit Results(int n) : x(n, 0), y(n, 0), d(n, -1.0f), d2(n, -1.0f) {}
  HOGMatchArgs into(HOGMatchArgs a) {
    a.match_x = x.data();
    a.match_y = y.data();
    a.match_dist = d.data();
    a.match_dist2 = d2.data();
    return a;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  float sigma = 0.0f;
  if (argc > 2) {
    char* end = nullptr;
    sigma = std::strtof(argv[2], &end);
    if (argc > 3 || end == argv[2] || *end != '\0' || !(sigma >= 0.0f) || !std::isfinite(sigma)) {
      std::fprintf(stderr, "usage: %s [repetitions [sigma (a number, 0 or more)]]\n", argv[0]);
      return 1;
    }
  }
  device::useBackend(device::Backend::Host);
  const int threads = device::hostThreads();

  const double peakBefore = fmaPeakGflops(threads);
  CTensor<float> f1, f2;
  const char* source = nullptr;
  loadFrames(f1, f2, source);
  if (sigma > 0.0f)
    for (CTensor<float>* f : {&f1, &f2}) {
      NFilter::recursiveSmoothX(*f, sigma);
      NFilter::recursiveSmoothY(*f, sigma);
    }
  const int width = f1.xSize, height = f1.ySize, nChan = 3;
  std::printf("frames: %s, %d x %d, presmoothed with sigma %g, host backend, %d threads\n", source, width, height,
              sigma, threads);

  size_t pitchBytes = 0;
  float *im1 = nullptr, *im2 = nullptr;
  device::mallocPitch(reinterpret_cast<void**>(&im1), &pitchBytes, sizeof(float) * width, 3 * height);
  const int pitch = static_cast<int>(pitchBytes / sizeof(float));
  const size_t plane = static_cast<size_t>(pitch) * height;
  device::malloc(reinterpret_cast<void**>(&im2), sizeof(float) * 3 * plane);
  device::memcpy2D(im1, pitchBytes, f1.data, sizeof(float) * width, sizeof(float) * width, 3 * height,
                   device::CopyKind::HostToDevice);
  device::memcpy2D(im2, pitchBytes, f2.data, sizeof(float) * width, sizeof(float) * width, 3 * height,
                   device::CopyKind::HostToDevice);

  // The planes the searches read (host backend: device memory is host memory).
  auto planes = [&](int count) {
    float* p = nullptr;
    device::malloc(reinterpret_cast<void**>(&p), sizeof(float) * count * plane);
    device::memset(p, 0, sizeof(float) * count * plane);
    return p;
  };
  float *hog1 = planes(15), *hog2 = planes(15), *corner = planes(1), *e1 = planes(1), *e2 = planes(1);
  auto createHOG = [&] {
    gComputeHOG(im1, hog1, nChan, 15, height, width, pitch);
    gComputeHOG(im2, hog2, nChan, 15, height, width, pitch);
  };
  float average = 0.0f;
  auto prepareSearch = [&] {
    gComputeConfidence(im1, corner, height, width, pitch, nChan);
    device::launch2D(width, height, computeEnergy_kernel{hog1, e1, height, width, pitch, 15});
    device::launch2D(width, height, computeEnergy_kernel{hog2, e2, height, width, pitch, 15});
    average = gCompute2DSum(corner, height, width, pitch) / static_cast<float>(width * height);
  };
  const double hogMs = bestOf(reps, createHOG);
  const double prepMs = bestOf(reps, prepareSearch);

  std::vector<int> px, py;
  for (int y = 12; y < height - 12; y += 4)
    for (int x = 12; x < width - 12; x += 4) {
      px.push_back(x);
      py.push_back(y);
    }
  const int n = static_cast<int>(px.size());
  const HOGMatchArgs fwdArgs{im1,     im2,     hog1,    hog2,    corner,    1,         e1,     e2,    average,
                             nullptr, nullptr, nullptr, nullptr, px.data(), py.data(), height, width, pitch};
  Results fwd(n), bwd(n);
  const HOGMatchArgs fwdRun = fwd.into(fwdArgs);
  long long fwdWork = 0, bwdWork = 0;  // lane multiply-adds executed
  const double fwdMs = bestOf(reps, [&] { fwdWork = hostHOGMatch(fwdRun, n); });
  HOGMatchArgs bwdArgs{im2,     im1,     hog2,    hog1,         corner,       0,      e2,    e1,   average, nullptr,
                       nullptr, nullptr, nullptr, fwd.x.data(), fwd.y.data(), height, width, pitch};
  const HOGMatchArgs bwdRun = bwd.into(bwdArgs);
  const double bwdMs = bestOf(reps, [&] { bwdWork = hostHOGMatch(bwdRun, n); });
  const double searchMs = fwdMs + bwdMs;
  const long long candidates = countCandidates(fwdArgs, n) + countCandidates(bwdArgs, n);

  // The whole stage as the pipeline runs it (its own lines are printed too).
  float *u = nullptr, *v = nullptr, *conf = nullptr;
  for (float** p : {&u, &v, &conf}) device::malloc(reinterpret_cast<void**>(p), sizeof(float) * plane);
  const double stageMs = bestOf(reps, [&] { gCreateAndMatchHOG(im1, im2, u, v, conf, height, width, pitch, 3); });

  // Straightforward reference, one thread, on every 40th point, forward then backward from its results.
  std::vector<int> sx, sy, sfx, sfy;
  for (int b = 0; b < n; b += 40) {
    sx.push_back(px[b]);
    sy.push_back(py[b]);
  }
  const int ns = static_cast<int>(sx.size());
  Results rf(ns), rb(ns);
  HOGMatchArgs refFwd = fwdArgs;
  refFwd.mx = sx.data();
  refFwd.my = sy.data();
  device::setHostThreads(1);
  const double t0 = nowMs();
  HOGMatchReference(rf.into(refFwd), ns);
  HOGMatchArgs refBwd = bwdArgs;
  refBwd.mx = rf.x.data();
  refBwd.my = rf.y.data();
  HOGMatchReference(rb.into(refBwd), ns);
  const double refSubsetMs = nowMs() - t0;
  device::setHostThreads(threads);
  bool identical = true;
  for (int k = 0; k < ns; ++k) {
    const int b = 40 * k;
    identical = identical && rf.x[k] == fwd.x[b] && rf.y[k] == fwd.y[b] && rf.d[k] == fwd.d[b] &&
                rf.d2[k] == fwd.d2[b] && rb.x[k] == bwd.x[b] && rb.y[k] == bwd.y[b] && rb.d[k] == bwd.d[b] &&
                rb.d2[k] == bwd.d2[b];
  }
  // Single-threaded rest of the stage (HOG, cornerness, energies, sum) for the reference stage estimate.
  device::setHostThreads(1);
  const double hog1Ms = bestOf(1, createHOG);
  const double prep1Ms = bestOf(1, prepareSearch);
  device::setHostThreads(threads);
  const double refSearchMs = refSubsetMs * n / ns;
  const double refStageMs = hog1Ms + prep1Ms + refSearchMs;

  const double peak = std::max(peakBefore, fmaPeakGflops(threads));
  // Effective: the arithmetic of the straightforward loop (135 terms of a subtraction and a multiply-add per
  // admissible candidate) per second. Executed: the vector lanes of the distance stages actually run, dropped
  // and padding lanes included (partial distances above the second best end a candidate early; candidates that
  // the cell norm bound rules out, whose nine bound terms are not counted, run none).
  const double effective = static_cast<double>(candidates) * hogmatch::kDescriptorSize * 3.0 / (searchMs * 1e6);
  const double executed = static_cast<double>(fwdWork + bwdWork) * 3.0 / (searchMs * 1e6);
  std::printf("\n%d sample points, %lld candidates evaluated (forward + backward)\n", n, candidates);
  std::printf("HOG creation (2 frames)        %10.2f ms\n", hogMs);
  std::printf("cornerness, energies, average  %10.2f ms\n", prepMs);
  std::printf("match search forward/backward  %10.2f / %.2f ms\n", fwdMs, bwdMs);
  std::printf("whole stage                    %10.2f ms\n", stageMs);
  std::printf("candidates per second          %10.3g\n", candidates / (searchMs * 1e-3));
  std::printf("FMA peak, %2d threads           %10.1f GFLOP/s\n", threads, peak);
  std::printf("distance loop, effective       %10.1f GFLOP/s (%.0f%% of peak; 3 flops per term: sub, mul, add)\n",
              effective, 100.0 * effective / peak);
  std::printf("distance loop, executed        %10.1f GFLOP/s (%.0f%% of peak; %.1f%% of the effective work)\n",
              executed, 100.0 * executed / peak, 100.0 * executed / effective);
  std::printf("reference search, 1 thread     %10.2f ms for %d points (%s to the fast search)\n", refSubsetMs, ns,
              identical ? "identical" : "DIFFERENT");
  std::printf("  extrapolated to all points   %10.0f ms  -> fast search %.0fx faster\n", refSearchMs,
              refSearchMs / searchMs);
  std::printf("reference stage, 1 thread      %10.0f ms  -> whole stage %.0fx faster\n", refStageMs,
              refStageMs / stageMs);
  return identical ? 0 : 1;
}
