// Red-black SOR, the lexicographic host sweep and the squared residual of the fixed-point system.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/variational/RedBlackSOR.h"
#include "gpu/variational/SystemResidual.h"
#include "gpu/variational/solvers.h"
#include "solver_systems.h"

namespace {

using testutil::copyFromDevice;
using testutil::DeviceArrays;
using testutil::Grid;
using testutil::kNaN;
using testutil::sameBits;
using testutil::System;
using testutil::wellPosed;

// A grid without padding: its planes are the dense host arrays of SORIterations, GaussSeidel and computeResidual.
Grid dense(int w, int h) { return Grid(w, h, w); }

// SORIterations on a host system from the start x0 (du plane, dv plane); returns du followed by dv.
std::vector<float> sor(const Grid& g, System s, std::vector<float> x0, float omega, int iters) {
  std::vector<float> out(2 * g.P, kNaN);
  SORIterations(s.M.data(), s.b.data(), out.data(), out.data() + g.P, x0.data(), g.h, g.w, omega, iters);
  return out;
}

struct BlockCase {
  const char* name;
  float a, c, d, omega;
  bool regular;  // |det| > 1e-4
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class IndependentBlocks : public ::testing::TestWithParam<BlockCase> {};

// Without couplings one sweep solves every regular block exactly and relaxes by omega; a nearly singular block
// has the solution 0, so its unknowns are pulled towards 0 by (1 - omega). Plane 1 (NaN) is not read.
TEST_P(IndependentBlocks, OneSweepRelaxesTheBlockSolution) {
  const BlockCase& c = GetParam();
  const Grid g = dense(5, 4);
  System s;
  s.M = g.planes(12, [&](int, int, int k) {
    return k == 0 ? c.a : k == 2 ? c.c : k == 3 ? c.d : k == 1 ? kNaN : 0.0f;
  });
  s.b = g.planes(2, [](int x, int y, int k) { return 1.0f + 0.5f * x - 0.25f * y + 2.0f * k; });
  const std::vector<float> x0 = g.planes(2, [](int x, int y, int k) { return 0.3f * x - 0.7f * y + k; });
  const std::vector<float> out = sor(g, s, x0, c.omega, 1);
  const double det = double(c.a) * c.d - double(c.c) * c.c;
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      const double b0 = s.b[g.at(x, y, 0)], b1 = s.b[g.at(x, y, 1)];
      const double nu = c.regular ? (c.d * b0 - c.c * b1) / det : 0.0;
      const double nv = c.regular ? (c.a * b1 - c.c * b0) / det : 0.0;
      const double eu = (1.0 - c.omega) * x0[g.at(x, y, 0)] + c.omega * nu;
      const double ev = (1.0 - c.omega) * x0[g.at(x, y, 1)] + c.omega * nv;
      EXPECT_NEAR(out[g.at(x, y, 0)], eu, 1e-5 * (1.0 + std::fabs(eu))) << x << ", " << y;
      EXPECT_NEAR(out[g.at(x, y, 1)], ev, 1e-5 * (1.0 + std::fabs(ev))) << x << ", " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IndependentBlocks,
                         ::testing::Values(BlockCase{"ExactSolve", 4, 1, 3, 1.0f, true},
                                           BlockCase{"OverRelaxed", 4, 1, 3, 1.85f, true},
                                           BlockCase{"UnderRelaxed", 2, -0.5f, 5, 0.5f, true},
                                           BlockCase{"NoRelaxation", 4, 1, 3, 0.0f, true},
                                           BlockCase{"SingularGoesToZero", 1, 1, 1, 1.0f, false},
                                           BlockCase{"ZeroBlockPulledByOneMinusOmega", 0, 0, 0, 0.5f, false},
                                           // det = 0.01 * 0.01 rounds just below 1e-4
                                           BlockCase{"DeterminantAtThreshold", 0.01f, 0, 0.01f, 1.85f, false}),
                         [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// Two pixels coupled by -0.5 with identity blocks: colour 0 (the left pixel) relaxes first from the start value
// of the right one, then colour 1 from the new left value.
TEST(RedBlack, ColourZeroIsSweptFirst) {
  const Grid g(2, 1);
  DeviceArrays d;
  float* M = d.upload(g.planes(12, [](int x, int, int k) {
    return k == 0 || k == 3 ? 1.0f : (k == 8 && x == 0) || (k == 6 && x == 1) ? -0.5f : 0.0f;
  }));
  float* b = d.upload(g.planes(2, [](int x, int, int k) { return k == 0 ? 1.0f + x : 0.0f; }));
  const std::vector<float> start = g.planes(2, [](int x, int, int k) { return k == 0 ? 4.0f * x : 0.0f; });
  float* du = d.upload(start);
  float* dv = du + g.P;

  // One colour alone touches only its own pixels.
  SORiteration_mem_opt_kernel(M, b, du, dv, g.h, g.w, 1, 1.0f, g.pitch);
  std::vector<float> out = copyFromDevice(du, 2 * g.P);
  EXPECT_EQ(out[g.at(0, 0)], 0.0f);
  EXPECT_FLOAT_EQ(out[g.at(1, 0)], 2.0f);  // 2 + 0.5 * 0

  testutil::copyToDevice(du, start);
  gRedBlack(M, b, du, dv, g.h, g.w, g.pitch, 1, 1.0f);
  out = copyFromDevice(du, 2 * g.P);
  EXPECT_FLOAT_EQ(out[g.at(0, 0)], 3.0f);  // 1 + 0.5 * 4
  EXPECT_FLOAT_EQ(out[g.at(1, 0)], 3.5f);  // 2 + 0.5 * 3
}

// No sweep: gRedBlack leaves the planes and SORIterations hands back the start.
TEST(RedBlack, ZeroIterationsKeepTheStart) {
  const Grid g = dense(7, 5);
  const System s = wellPosed(g);
  const std::vector<float> x0 = g.planes(2, [](int x, int y, int k) { return 0.1f * x - 0.2f * y + k; });
  EXPECT_TRUE(sameBits(sor(g, s, x0, 1.85f, 0), x0));
  DeviceArrays d;
  float* x = d.upload(x0);
  gRedBlack(d.upload(s.M), d.upload(s.b), x, x + g.P, g.h, g.w, g.pitch, 0, 1.85f);
  EXPECT_TRUE(sameBits(copyFromDevice(x, 2 * g.P), x0));
}

// A 1 x 1 system has no neighbours: one sweep solves its block.
TEST(RedBlack, OnePixelSystem) {
  const Grid g = dense(1, 1);
  System s;
  s.M = g.planes(12, [](int, int, int k) { return k == 0 ? 4.0f : k == 1 || k == 2 ? 1.0f : k == 3 ? 3.0f : 0.0f; });
  s.b = g.planes(2, [](int, int, int k) { return k == 0 ? 1.0f : 2.0f; });
  const std::vector<float> out = sor(g, s, {0.0f, 0.0f}, 1.0f, 1);
  EXPECT_NEAR(out[0], 1.0 / 11.0, 1e-6);
  EXPECT_NEAR(out[1], 7.0 / 11.0, 1e-6);
}

// Converged, SOR and the conjugate gradient find the same solution of a well-posed system whose sides are not
// multiples of the launch widths.
TEST(RedBlack, ConvergesToTheConjugateGradientSolution) {
  const Grid g = dense(37, 23);
  const System s = wellPosed(g);
  const std::vector<float> zero(2 * g.P, 0.0f);
  const double before = sortimer;
  const std::vector<float> relaxed = sor(g, s, zero, 1.85f, 400);
  EXPECT_GT(sortimer, before);  // the processor time of the host solve is added up
  DeviceArrays d;
  float* x = d.upload(zero);
  auto vec = [&] { return d.filled(2 * g.P, 0.0f); };
  gPCG(d.upload(s.M), d.upload(s.b), x, x + g.P, g.h, g.w, g.pitch, 400, CGtmp{vec(), vec(), vec(), vec()});
  const std::vector<float> cg = copyFromDevice(x, 2 * g.P);
  double largest = 0.0;
  for (float v : cg) largest = std::max(largest, double(std::fabs(v)));
  ASSERT_GT(largest, 0.1);
  for (size_t i = 0; i < cg.size(); ++i) EXPECT_NEAR(relaxed[i], cg[i], 1e-3 * largest) << "element " << i;
}

TEST(RedBlack, SameBitsForEveryThreadCount) {
  const Grid g(301, 203);
  const System s = wellPosed(g);
  testutil::expectSameBitsForThreadCounts([&] {
    DeviceArrays d;
    float* x = d.upload(g.planes(2, [](int px, int y, int k) { return 0.01f * (px - y) + k; }));
    gRedBlack(d.upload(s.M), d.upload(s.b), x, x + g.P, g.h, g.w, g.pitch, 6, 1.85f);
    return copyFromDevice(x, 2 * g.P);
  });
}

TEST(RedBlack, HostSolveRefusesMissingArraysAndEmptyImages) {
  std::vector<float> M(12, 1.0f), b(2, 1.0f), x(2, 0.0f), du(1), dv(1);
  EXPECT_THROW(SORIterations(M.data(), b.data(), du.data(), dv.data(), nullptr, 1, 1, 1.0f, 1), EInvalidArgument);
  EXPECT_THROW(SORIterations(M.data(), b.data(), du.data(), dv.data(), x.data(), 0, 1, 1.0f, 1), EInvalidArgument);
}

// The squared residual: 0 up to rounding at an exact solution; otherwise the sum of the squares of the residual
// planes, not their norm.
TEST(Residual, SquaredNormOfTheResidual) {
  const Grid g = dense(9, 6);
  System s = wellPosed(g);
  std::vector<float> x = g.planes(2, [](int px, int y, int k) { return 0.5f * px - 0.25f * y + k; });
  DeviceArrays d;
  float *M = d.upload(s.M), *dx = d.upload(x), *q = d.filled(2 * g.P, 0.0f);
  mvm_opt_kernel(M, dx, dx + g.P, g.h, g.w, g.pitch, q);
  std::vector<float> b = copyFromDevice(q, 2 * g.P);
  double bb = 0.0;
  for (float v : b) bb += double(v) * v;
  EXPECT_LE(computeResidual(s.M.data(), b.data(), x.data(), x.data() + g.P, g.h, g.w), 1e-10 * bb);

  for (float& v : b) v += 0.5f;  // every residual element becomes 0.5 up to rounding
  EXPECT_NEAR(computeResidual(s.M.data(), b.data(), x.data(), x.data() + g.P, g.h, g.w), 0.25 * 2 * g.P, 1e-2);
  float* r = d.filled(2 * g.P, kNaN);
  EXPECT_NEAR(gComputeResidual(M, d.upload(b), dx, dx + g.P, r, g.h, g.w, g.pitch), 0.25 * 2 * g.P, 1e-2);
  for (float v : copyFromDevice(r, 2 * g.P)) EXPECT_NEAR(v, 0.5f, 1e-4);
}

// The lexicographic sweep prints the squared residual before and after each sweep and lowers it on a well-posed
// system.
TEST(GaussSeidel, PrintsTheResidualOfEverySweep) {
  const Grid g = dense(11, 7);
  System s = wellPosed(g);
  std::vector<float> x(2 * g.P, 0.0f);
  testing::internal::CaptureStdout();
  GaussSeidel(s.M.data(), s.b.data(), x.data(), x.data() + g.P, g.h, g.w, 1.5f, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<float> printed;
  const char* p = out.c_str();
  for (int it = 0; it <= 3; ++it) {
    int n = -1;
    float r = 0.0f;
    int used = 0;
    ASSERT_EQ(std::sscanf(p, "%d %f\n%n", &n, &r, &used), 2) << out;
    EXPECT_EQ(n, it);
    printed.push_back(r);
    p += used;
  }
  EXPECT_EQ(*p, '\0') << out;
  EXPECT_NEAR(printed[3], computeResidual(s.M.data(), s.b.data(), x.data(), x.data() + g.P, g.h, g.w),
              1e-6 * printed[3] + 1e-6);
  EXPECT_LT(printed[3], 0.1f * printed[0]);
}

// A zero diagonal entry leaves its unknown as it was instead of dividing by zero; the other unknown still moves.
TEST(GaussSeidel, ZeroDiagonalKeepsTheUnknown) {
  const Grid g = dense(3, 2);
  System s = wellPosed(g);
  s.M[g.at(1, 1, 0)] = 0.0f;  // du of pixel (1, 1)
  s.M[g.at(2, 0, 3)] = 0.0f;  // dv of pixel (2, 0)
  std::vector<float> x(2 * g.P, 0.25f);
  testing::internal::CaptureStdout();
  GaussSeidel(s.M.data(), s.b.data(), x.data(), x.data() + g.P, g.h, g.w, 1.0f, 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(x[g.at(1, 1, 0)], 0.25f);
  EXPECT_EQ(x[g.at(2, 0, 1)], 0.25f);
  EXPECT_NE(x[g.at(1, 1, 1)], 0.25f);
  EXPECT_NE(x[g.at(2, 0, 0)], 0.25f);
  for (float v : x) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
