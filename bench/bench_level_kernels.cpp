// Per-call times of the level kernels of the variational solver on 640 x 480 planes, on one host thread and on
// all of them. Each line shows the time beside its peer: the stepwise diffusivity (copy, add, convolutions, edge
// kernels, normalisation) for the one-pass gDiffusivity, the four weight and assembly kernels for the one-pass
// assembleSystem, clearing and MakeST for makeTensors, the named kernel sequence for the host's fused gPCG, and
// for the others a plain copy of as many bytes as the call must read and write, the memory-traffic floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "KernelTiming.h"
#include "gpu/device/Device.h"
#include "gpu/filters/Filters.h"
#include "gpu/variational/Diffusivity.h"
#include "gpu/variational/LinearSystem.h"
#include "gpu/variational/MotionTensor.h"
#include "gpu/variational/Pyramid.h"
#include "gpu/variational/Warp.h"
#include "gpu/variational/solvers.h"

namespace {

// Runs a table of solver kernels, each paired with a reference workload, and prints the median
// times side by side. main fills device planes with random values, wraps each kernel and its peer
// in a closure over those planes, and goes through the table once per thread setting. The planes
// are shared, so a row may read what an earlier one wrote, and the order of the rows decides what
// the solvers are given. The level size is 0.95 of the full size in both directions.
constexpr int kWidth = 640, kHeight = 480, kLevelWidth = 608, kLevelHeight = 456;

struct Planes {
  std::vector<float*> all;
  ~Planes() {
    for (float* p : all) device::free(p);
  }
  // Allocates planes of full height and fills them, row padding included, with values between lo
  // and hi. The seed is the number of buffers made so far plus one, so buffers differ from each
  // other but repeat from run to run. The memory belongs to this object, which must outlive the
  // closures that use it.
  float* make(int planes, int pitch, float lo, float hi) {
    float* p = nullptr;
    const size_t n = static_cast<size_t>(pitch) * kHeight * planes;
    device::malloc(reinterpret_cast<void**>(&p), n * sizeof(float));
    std::mt19937 gen(static_cast<unsigned>(all.size()) + 1);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> host(n);
    for (float& v : host) v = dist(gen);
    device::memcpy(p, host.data(), n * sizeof(float), device::CopyKind::HostToDevice);
    all.push_back(p);
    return p;
  }
};

}  // namespace

int main() {
  const int p = bench::devicePitch(kWidth);
  const size_t plane = static_cast<size_t>(p) * kHeight;
  Planes mem;
  float *I1 = mem.make(3, p, 0, 255), *I2 = mem.make(3, p, 0, 255), *warped = mem.make(3, p, 0, 255);
  float *u = mem.make(1, p, -5, 5), *v = mem.make(1, p, -5, 5), *du = mem.make(1, p, -1, 1);
  // level has room for a full plane although only 608 x 456 of it is used, and it keeps the full
  // plane's pitch.
  float *dv = mem.make(1, p, -1, 1), *conf = mem.make(1, p, 0, 1), *level = mem.make(1, p, -5, 5);
  float *diffX = mem.make(1, p, 0, 1), *diffY = mem.make(1, p, 0, 1), *t0 = mem.make(1, p, 0, 1);
  float *t1 = mem.make(1, p, 0, 1), *ST = mem.make(6, p, 0, 1), *ST2 = mem.make(6, p, 0, 1);
  float *M = mem.make(12, p, 0, 1), *b = mem.make(2, p, -1, 1), *weights = mem.make(5, p, 0, 1);
  float *geo = mem.make(3, p, 0, 1), *x = mem.make(2, p, -1, 1);
  const CGtmp cg{mem.make(2, p, 0, 1), mem.make(2, p, 0, 1), mem.make(2, p, 0, 1), mem.make(2, p, 0, 1)};
  // The largest peer, 105 planes of traffic, copies 52.5 planes, which fits into these 60.
  float* copyDst = mem.make(60, p, 0, 1);
  float* copySrc = mem.make(60, p, 0, 1);
  // Central difference: half the difference between the two neighbours of a sample.
  float mask[3] = {-0.5f, 0.0f, 0.5f};
  auto copyOf = [&](double planes) {
    // The argument counts planes of traffic, so copyOf(10) copies 5 planes. The returned closure
    // captures by value because bytes is gone once copyOf returns.
    const size_t bytes = static_cast<size_t>(planes * plane * sizeof(float) / 2);  // half read, half written
    return [=] { device::memcpy(copyDst, copySrc, bytes, device::CopyKind::DeviceToDevice); };
  };
  auto stepwise = [&] {
    // Cleared once before the loop, since the passes for u and for v both go into the same two
    // planes.
    device::memset(diffX, 0, plane * sizeof(float));
    device::memset(diffY, 0, plane * sizeof(float));
    for (int c = 0; c < 2; ++c) {
      // The increment is added to a copy, so u and v stay intact for the other rows.
      device::memcpy(t0, c ? v : u, plane * sizeof(float), device::CopyKind::DeviceToDevice);
      Add_kernel(t0, c ? dv : du, kHeight, kWidth, p);
      // t1 holds the derivative across the edge direction, along y for gradientX_kernel and along
      // x for gradientY_kernel. It is reused, so each edge kernel must run before the next
      // convolution overwrites it.
      gConvolveY(t1, t0, kHeight, kWidth, p, mask, 3);
      gradientX_kernel(diffX, t1, t0, kHeight, kWidth, p);
      gConvolveX(t1, t0, kHeight, kWidth, p, mask, 3);
      gradientY_kernel(diffY, t1, t0, kHeight, kWidth, p);
    }
    normalize_kernel(diffX, kHeight, kWidth, p);
    normalize_kernel(diffY, kHeight, kWidth, p);
  };
  // The clearing counts towards this peer's time, unlike in the row that measures MakeST alone.
  auto tensorsAfterClearing = [&] {
    device::memset(ST, 0, 6 * plane * sizeof(float));
    device::memset(ST2, 0, 6 * plane * sizeof(float));
    MakeST(I1, I2, ST, ST2, conf, kHeight, kWidth, p, 3);
  };
  // The five planes of weights are split in order: pD, pG, pM, mU, mV.
  float *pD = weights, *pG = pD + plane, *pM = pG + plane, *mU = pM + plane, *mV = mU + plane;
  float *geoU = geo, *geoV = geo + plane, *geoConf = geo + 2 * plane;
  // MakeMatrix_kernel comes last because it reads the factors and the mU and mV planes passed to
  // the three kernels before it. assembleSystem receives the same constants in another order, 30,
  // 300, 5, so a change here has to be made there too.
  auto fourKernels = [&] {
    DataFactor_kernel(ST, du, dv, pD, kHeight, kWidth, p);
    GradientFactor_kernel(ST2, du, dv, pG, kHeight, kWidth, p, 5.0f);
    MatchFactor_kernel(u, v, du, dv, geoU, geoV, geoConf, pM, mU, mV, 1, kHeight, kWidth, p, 300.0f);
    MakeMatrix_kernel(M, b, pD, pG, pM, ST, ST2, mU, mV, u, v, diffX, diffY, kHeight, kWidth, p, 5.0f, 30.0f);
  };
  // The solve of a system as the assembly writes it (mirrored couplings), from zero each time.
  fourKernels();
  auto solve = [&](auto solver) {
    return [=] {
      // Without this reset every call after the first would start from a solved system. Both
      // solvers carry the cost of the clearing.
      device::memset(x, 0, 2 * plane * sizeof(float));
      solver(M, b, x, x + plane, kHeight, kWidth, p, 10, cg);
    };
  };
  // One output line: a kernel and the workload it is measured against.
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* peerName;
    std::function<void()> peer;
  };
  // Plane counts of the peers: planes read plus planes written at the call's size.
  const double levelShare = double(kLevelWidth) * kLevelHeight / (double(kWidth) * kHeight);
  // makeTensors is also handed M, so the assembleSystem row has to stay between it and gPCG to
  // leave an assembled system for the solvers. The labels of the copies are rounded: levelShare is
  // 0.9025, so the first peer moves 1.9025 planes.
  const std::vector<Row> rows = {
      {"downsample", [&] { downsample(I1, kHeight, kWidth, p, level, kLevelHeight, kLevelWidth, p, nullptr); },
       "copy 2 planes", copyOf(1 + levelShare)},
      {"downsample weighted", [&] { downsample(I1, kHeight, kWidth, p, level, kLevelHeight, kLevelWidth, p, conf); },
       "copy 3 planes", copyOf(2 + levelShare)},
      {"gInterpolate", [&] { gInterpolate(t0, kHeight, kWidth, p, level, kLevelHeight, kLevelWidth, p, 1 / 0.95f); },
       "copy 2 planes", copyOf(1 + levelShare)},
      {"Scale_kernel", [&] { Scale_kernel(t0, kHeight, kWidth, p, 1.0f); }, "copy 2 planes", copyOf(2)},
      {"gWarpMotion (3 channels)", [&] { gWarpMotion(warped, u, v, I2, I1, 3, t0, kHeight, kWidth, p); },
       "copy 10 planes", copyOf(10)},
      {"MakeST (3 channels)", [&] { MakeST(I1, I2, ST, ST2, conf, kHeight, kWidth, p, 3); }, "copy 105 planes",
       copyOf(105)},
      {"gDiffusivity", [&] { gDiffusivity(u, v, du, dv, diffX, diffY, kHeight, kWidth, p); }, "stepwise form",
       stepwise},
      {"makeTensors (3 channels)", [&] { makeTensors(I1, I2, ST, ST2, conf, kHeight, kWidth, p, 3, M); },
       "clear + MakeST", tensorsAfterClearing},
      {"assembleSystem",
       [&] {
         assembleSystem(M, b, ST, ST2, u, v, du, dv, geoU, geoV, geoConf, diffX, diffY, kHeight, kWidth, p, 30.0f,
                        300.0f, 5.0f);
       },
       "the four kernels", fourKernels},
      {"gPCG (10 iterations)", solve(gPCG), "kernel sequence", solve(gPCGKernelSequence)},
  };
  std::printf("level kernels on %d x %d planes (level %d x %d), median ms per call\n", kWidth, kHeight, kLevelWidth,
              kLevelHeight);
  // Zero selects all threads, and hostThreads() then reports how many that is.
  for (int threads : {1, 0}) {
    device::setHostThreads(threads);
    std::printf("%d thread(s)\n", device::hostThreads());
    // Kernel and peer are timed in two separate series, in whichever order the compiler evaluates
    // the printf arguments. With 15 repeats the median is the eighth smallest time.
    for (const Row& r : rows)
      std::printf("  %-26s %8.3f ms   %-16s %8.3f ms\n", r.name, bench::medianCallMs(r.call, 15), r.peerName,
                  bench::medianCallMs(r.peer, 15));
  }
  return 0;
}
