// Fixed-point step of one pyramid level (motion tensors, then fpIters rounds of diffusivity, robust weights,
// system assembly and a conjugate-gradient solve) on a synthetic textured pair, on all host threads beside the
// same run on one thread. Usage: bench_fixedpoint [width height [fpIters cgIters [repeats [threads]]]]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelTiming.h"
#include "gpu/device/Device.h"
#include "gpu/variational/FixedPoint.h"
#include "pipeline/ModelParams.h"

namespace {

// Times the solver step on a generated image pair and checks that threading leaves its result
// unchanged. run() builds its device buffers afresh, repeats the step from zero flow and returns
// the fastest time together with the flow. main calls it with the requested thread count and again
// with one thread, then compares the two flows bit for bit, and a mismatch makes the exit status
// 1. The thread count is global device state, so it has to be set before each call of run().
const ModelParams kModel;  // the default weights and iteration counts

struct Buffers {
  std::vector<float*> owned;
  // Returns zeroed memory that the destructor frees. A failed allocation ends the program, so
  // callers use the pointer unchecked. run() relies on the zeros for geo, which it never fills.
  float* plain(size_t floats) {
    float* p = nullptr;
    if (device::malloc(reinterpret_cast<void**>(&p), floats * sizeof(float)) != device::kSuccess) std::exit(1);
    device::memset(p, 0, floats * sizeof(float));
    owned.push_back(p);
    return p;
  }
  ~Buffers() {
    for (float* p : owned) device::free(p);
  }
};

// The amplitudes 50, 35 and 20 around 128 keep values between 23 and 233. Real-valued coordinates
// let a shifted frame be sampled exactly, without interpolation.
float texture(float x, float y, int c) {
  return 128.0f + 50.0f * std::sin(0.31f * x + 0.12f * y + c) + 35.0f * std::cos(0.23f * y - 0.17f * x) +
         20.0f * std::sin(0.5f * x + 0.7f * c) * std::cos(0.37f * y);
}

// Both times belong to the same repeat, the fastest one, while the flow is that of the last
// repeat.
struct Result {
  double ms;        // best wall time of one gNonLinearIteration call
  double solverMs;  // the part spent in gPCG during that call
  std::vector<float> flow;
};

Result run(int width, int height, int fpIters, int cgIters, int repeats) {
  const int pitch = bench::devicePitch(width);
  const size_t P = static_cast<size_t>(pitch) * height;
  Buffers b;
  std::vector<float> f1(3 * P, 0.0f), f2(3 * P, 0.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        f1[c * P + size_t(y) * pitch + x] = texture(float(x), float(y), c);
        // Content at (x, y) in the first frame lies at (x + 0.6, y - 0.4) in the second: position
        // (10.6, 19.6) there samples texture(10, 20).
        f2[c * P + size_t(y) * pitch + x] = texture(x - 0.6f, y + 0.4f, c);
      }
  float* I1 = b.plain(3 * P);
  float* I2 = b.plain(3 * P);
  device::memcpy(I1, f1.data(), f1.size() * sizeof(float), device::CopyKind::HostToDevice);
  device::memcpy(I2, f2.data(), f2.size() * sizeof(float), device::CopyKind::HostToDevice);
  std::vector<float> ones(P, 1.0f);
  float* conf = b.plain(P);
  device::memcpy(conf, ones.data(), P * sizeof(float), device::CopyKind::HostToDevice);
  float* geo = b.plain(P);
  float* u = b.plain(P);
  float* v = b.plain(P);
  FPtmp fp{b.plain(2 * P), b.plain(6 * P), b.plain(6 * P), b.plain(P), b.plain(P), b.plain(12 * P), b.plain(2 * P)};
  CGtmp cg{b.plain(2 * P), b.plain(2 * P), b.plain(2 * P), b.plain(2 * P)};

  Result r{1e300, 0.0, {}};
  for (int i = 0; i < repeats; ++i) {
    // The step updates u and v in place, so without this reset later repeats would start from an
    // already solved flow.
    device::memset(u, 0, P * sizeof(float));
    device::memset(v, 0, P * sizeof(float));
    // timer_solver keeps accumulating across calls, so one call's share is the difference of two
    // readings.
    const double solverBefore = timer_solver;
    const auto start = std::chrono::steady_clock::now();
    gNonLinearIteration(I1, I2, conf, geo, geo, geo, 1, u, v, height, width, pitch, 3, kModel.alpha, kModel.beta,
                        kModel.gamma, fpIters, cgIters, 1.0f, cg, fp);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < r.ms) {
      r.ms = ms;
      r.solverMs = timer_solver - solverBefore;
    }
  }
  r.flow.resize(2 * P);
  device::memcpy(r.flow.data(), u, P * sizeof(float), device::CopyKind::DeviceToHost);
  device::memcpy(r.flow.data() + P, v, P * sizeof(float), device::CopyKind::DeviceToHost);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 640, height = argc > 2 ? std::atoi(argv[2]) : 480;
  const int fpIters = argc > 4 ? std::atoi(argv[3]) : kModel.fpIters;
  const int cgIters = argc > 4 ? std::atoi(argv[4]) : kModel.linIters;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  const int threadsWanted = argc > 6 ? std::atoi(argv[6]) : 0;  // 0: all cores
  if (width < 1 || height < 1 || repeats < 1 || threadsWanted < 0) {
    std::fprintf(stderr, "usage: %s [width height [fpIters cgIters [repeats [threads]]]]\n", argv[0]);
    return 1;
  }
  // Zero stands for all cores, so the actual count is read back for the report.
  device::setHostThreads(threadsWanted);
  const int threads = device::hostThreads();
  const Result all = run(width, height, fpIters, cgIters, repeats);
  device::setHostThreads(1);
  const Result one = run(width, height, fpIters, cgIters, repeats);
  // The size test comes first so that memcmp cannot read past the shorter flow.
  const bool same = all.flow.size() == one.flow.size() &&
                    std::memcmp(all.flow.data(), one.flow.data(), all.flow.size() * sizeof(float)) == 0;
  std::printf("gNonLinearIteration %dx%d, %d fixed-point x %d CG iterations, best of %d\n", width, height, fpIters,
              cgIters, repeats);
  std::printf("  %2d threads: %9.3f ms  (solver %9.3f ms)\n", threads, all.ms, all.solverMs);
  std::printf("   1 thread : %9.3f ms  (solver %9.3f ms)\n", one.ms, one.solverMs);
  std::printf("  speed-up %.2f, flows %s\n", one.ms / all.ms, same ? "bit-identical" : "DIFFER");
  return same ? 0 : 1;
}
