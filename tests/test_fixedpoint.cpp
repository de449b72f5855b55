// Fixed-point iteration of one level on a synthetic frame pair with a known sub-pixel translation.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/variational/FixedPoint.h"

namespace {

using testutil::copyFromDevice;
using testutil::DeviceArrays;
using testutil::Grid;
using testutil::sameBits;

constexpr float kTu = 0.6f, kTv = -0.4f;  // the translation from frame 1 to frame 2

// A smooth three-channel texture; frame 2 is frame 1 moved by (kTu, kTv).
float texture(float x, float y, int c) {
  return 128.0f + 50.0f * std::sin(0.31f * x + 0.12f * y + c) + 35.0f * std::cos(0.23f * y - 0.17f * x) +
         20.0f * std::sin(0.5f * x + 0.7f * c) * std::cos(0.37f * y);
}

struct Params {
  float alpha = 30.0f, beta = 300.0f, gamma = 5.0f;
  int fpIters = 5, cgIters = 10;
};

// One level of the given size; the scratch records are allocated for a larger finest level, as the
// coarse-to-fine driver does, and the frames' padding holds NaN.
class Level {
public:
  explicit Level(const Grid& g) : g_(g), finest_(g.w + 9, g.h + 5) {
    I1 = d_.upload(g.planes(3, [](int x, int y, int c) { return texture(float(x), float(y), c); }));
    I2 = d_.upload(g.planes(3, [](int x, int y, int c) { return texture(x - kTu, y - kTv, c); }));
    conf = d_.upload(g.planes(1, [](int, int, int) { return 1.0f; }));
    zero = d_.upload(g.planes(1, [](int, int, int) { return 0.0f; }));
    u = d_.upload(g.planes(1, [](int, int, int) { return 0.0f; }));
    v = d_.upload(g.planes(1, [](int, int, int) { return 0.0f; }));
    const size_t P = finest_.P;
    auto buf = [&](int planes) { return d_.filled(planes * P, testutil::kNaN); };
    fp = FPtmp{buf(2), buf(6), buf(6), buf(1), buf(1), buf(12), buf(2)};
    cg = CGtmp{buf(2), buf(2), buf(2), buf(2)};
  }

  void iterate(const Params& p) {
    gNonLinearIteration(I1, I2, conf, zero, zero, zero, 1, u, v, g_.h, g_.w, g_.pitch, 3, p.alpha, p.beta, p.gamma,
                        p.fpIters, p.cgIters, 1.0f, cg, fp);
  }
  std::vector<float> flow() const {
    std::vector<float> a = copyFromDevice(u, g_.P), b = copyFromDevice(v, g_.P);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Mean endpoint error against the translation, away from a 3-pixel border.
  double endpointError() const {
    const std::vector<float> f = flow();
    double sum = 0;
    int n = 0;
    for (int y = 3; y < g_.h - 3; ++y)
      for (int x = 3; x < g_.w - 3; ++x, ++n) sum += std::hypot(f[g_.at(x, y)] - kTu, f[g_.P + g_.at(x, y)] - kTv);
    return sum / n;
  }

  float *I1, *I2, *conf, *zero, *u, *v;
  FPtmp fp;
  CGtmp cg;

private:
  const Grid g_, finest_;
  DeviceArrays d_;
};

TEST(NonLinearIteration, ReducesTheErrorOfASmallTranslation) {
  Level level(Grid(48, 40));
  const double before = level.endpointError();
  level.iterate(Params());
  const double after = level.endpointError();
  EXPECT_LT(after, 0.2 * before) << "endpoint error " << before << " -> " << after;
}

// Without fixed-point or conjugate-gradient iterations the increments stay 0 and the flow is unchanged.
TEST(NonLinearIteration, NoIterationsLeaveTheFlow) {
  for (auto [fpIters, cgIters] : {std::pair{0, 10}, std::pair{5, 0}}) {
    Level level(Grid(20, 16));
    const std::vector<float> start = level.flow();
    Params p;
    p.fpIters = fpIters;
    p.cgIters = cgIters;
    level.iterate(p);
    EXPECT_TRUE(sameBits(level.flow(), start)) << "fpIters " << fpIters << " cgIters " << cgIters;
  }
}

// With no confident match the match weight beta changes nothing.
TEST(NonLinearIteration, MatchWeightWithoutMatches) {
  Level a(Grid(24, 18)), b(Grid(24, 18));
  Params p;
  a.iterate(p);
  p.beta = 0.0f;
  b.iterate(p);
  EXPECT_TRUE(sameBits(a.flow(), b.flow()));
}

TEST(NonLinearIteration, SameBitsForEveryThreadCount) {
  testutil::expectSameBitsForThreadCounts([] {
    Level level(Grid(203, 151));
    level.iterate(Params());
    return level.flow();
  });
}

TEST(NonLinearIteration, TimersAccumulate) {
  Level level(Grid(32, 24));
  const double makeMatrix = timer_makematrix, solver = timer_solver;
  level.iterate(Params());
  // Both totals grow (a solve takes far longer than the microsecond the stamps resolve), and the solves are part
  // of the whole call.
  EXPECT_GT(timer_makematrix, makeMatrix);
  EXPECT_GT(timer_solver, solver);
  EXPECT_LE(timer_solver - solver, timer_makematrix - makeMatrix);
}

// The host wrapper runs the same step on dense arrays.
TEST(NonLinearIteration, HostWrapperOnDenseArrays) {
  const Grid g(30, 22);
  Level level(g);
  level.iterate(Params());
  const std::vector<float> device = level.flow();

  const int n = g.w * g.h;
  std::vector<float> I1(3 * n), I2(3 * n), conf(n, 1.0f), geo(2 * n, 0.0f), u(n, 0.0f), v(n, 0.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        I1[(c * g.h + y) * g.w + x] = texture(float(x), float(y), c);
        I2[(c * g.h + y) * g.w + x] = texture(x - kTu, y - kTv, c);
      }
  Params p;
  NonLinearIteration(I1.data(), I2.data(), conf.data(), geo.data(), geo.data(), geo.data(), 2, u.data(), v.data(), g.h,
                     g.w, p.alpha, p.beta, p.gamma, p.fpIters, p.cgIters, 1.0f);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      EXPECT_NEAR(u[y * g.w + x], device[g.at(x, y)], 1e-4);
      EXPECT_NEAR(v[y * g.w + x], device[g.P + g.at(x, y)], 1e-4);
    }
}

TEST(NonLinearIteration, HostWrapperRefusesBadArguments) {
  std::vector<float> a(12, 1.0f);
  float* p = a.data();
  EXPECT_THROW(NonLinearIteration(p, nullptr, p, p, p, p, 1, p, p, 2, 2, 30, 300, 5, 5, 10, 1), EInvalidArgument);
  EXPECT_THROW(NonLinearIteration(p, p, p, p, p, p, 1, p, p, 0, 2, 30, 300, 5, 5, 10, 1), EInvalidArgument);
  EXPECT_THROW(NonLinearIteration(p, p, p, p, p, p, 0, p, p, 2, 2, 30, 300, 5, 5, 10, 1), EInvalidArgument);
}

}  // namespace
