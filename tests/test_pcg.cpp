// Preconditioned conjugate gradient: products, preconditioner, stopping, degenerate systems, host wrapper.
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/variational/solvers.h"
#include "solver_systems.h"

namespace {

using testutil::copyFromDevice;
using testutil::DeviceArrays;
using testutil::Grid;
using testutil::kNaN;
using testutil::laplacianMatrix;
using testutil::sameBits;
using testutil::System;
using testutil::wellPosed;

// The solver's scratch on the device.
CGtmp scratch(DeviceArrays& d, const Grid& g) {
  auto vec = [&] { return d.filled(2 * g.P, kNaN); };  // gPCG clears what it uses
  return CGtmp{vec(), vec(), vec(), vec()};
}

// Solves on the device from the start x0 (two planes) and returns the increments.
std::vector<float> solve(const Grid& g, const System& s, const std::vector<float>& x0, int iters) {
  DeviceArrays d;
  float* x = d.upload(x0);
  gPCG(d.upload(s.M), d.upload(s.b), x, x + g.P, g.h, g.w, g.pitch, iters, scratch(d, g));
  return copyFromDevice(x, 2 * g.P);
}

// b - A x in double precision, from the definition of the system.
std::vector<double> residual(const Grid& g, const System& s, const std::vector<float>& x) {
  std::vector<double> r(2 * g.P, 0.0);
  for (int y = 0; y < g.h; ++y)
    for (int px = 0; px < g.w; ++px) {
      const size_t i = g.at(px, y);
      double ru = s.b[i] - (double(s.M[g.at(px, y, 0)]) * x[i] + double(s.M[g.at(px, y, 2)]) * x[i + g.P]);
      double rv = s.b[i + g.P] - (double(s.M[g.at(px, y, 1)]) * x[i] + double(s.M[g.at(px, y, 3)]) * x[i + g.P]);
      const int nx[4] = {px, px - 1, px + 1, px}, ny[4] = {y - 1, y, y, y + 1}, plane[4] = {4, 6, 8, 10};
      for (int n = 0; n < 4; ++n) {
        if (nx[n] < 0 || nx[n] >= g.w || ny[n] < 0 || ny[n] >= g.h) continue;
        const double c = s.M[g.at(px, y, plane[n])];
        ru -= c * x[g.at(nx[n], ny[n])];
        rv -= c * x[g.at(nx[n], ny[n]) + g.P];
      }
      r[i] = ru;
      r[i + g.P] = rv;
    }
  return r;
}

double norm(const Grid& g, const std::vector<double>& v) {
  double s = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (!g.padding(i)) s += v[i] * v[i];
  return std::sqrt(s);
}

// Both products against the definition on a grid whose planes 1 and 2 differ: the product takes the
// off-diagonal of both rows from plane 2, the residual takes plane 1 for the dv row.
TEST(PCGKernels, ProductAndResidualFollowTheDefinition) {
  const Grid g(5, 3);
  System s = wellPosed(g);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) s.M[g.at(x, y, 1)] = -0.2f;
  const std::vector<float> x = g.planes(2, [](int px, int y, int k) { return 0.5f * px - 0.25f * y + k; });
  DeviceArrays d;
  float *M = d.upload(s.M), *b = d.upload(s.b), *dx = d.upload(x);
  float* q = d.filled(2 * g.P, 0.0f);
  float* r = d.filled(2 * g.P, 0.0f);
  mvm_opt_kernel(M, dx, dx + g.P, g.h, g.w, g.pitch, q);
  computeResidual_opt_kernel(M, b, dx, dx + g.P, g.h, g.w, g.pitch, r);
  const std::vector<float> product = copyFromDevice(q, 2 * g.P), res = copyFromDevice(r, 2 * g.P);

  System productOnly = s;  // residual of b = 0 with plane 1 := plane 2 is -A x as the product sees it
  for (float& v : productOnly.b) v = 0.0f;
  for (int y = 0; y < g.h; ++y)
    for (int px = 0; px < g.w; ++px) productOnly.M[g.at(px, y, 1)] = s.M[g.at(px, y, 2)];
  const std::vector<double> minusAx = residual(g, productOnly, x), expected = residual(g, s, x);
  for (size_t i = 0; i < product.size(); ++i) {
    if (g.padding(i)) continue;
    EXPECT_NEAR(product[i], -minusAx[i], 1e-5) << "element " << i;
    EXPECT_NEAR(res[i], expected[i], 1e-5) << "element " << i;
  }
}

struct BlockCase {
  const char* name;
  float a, c, d, x0, x1;
  float y0, y1;  // expected, to 1e-6 relative
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockJacobi : public ::testing::TestWithParam<BlockCase> {};

// The 2x2 block of a pixel is inverted when |det| > 1e-4, and passed over (identity) otherwise.
TEST_P(BlockJacobi, InvertsRegularBlocksOnly) {
  const BlockCase& c = GetParam();
  const Grid g(2, 2);
  DeviceArrays d;
  float* M = d.upload(g.planes(12, [&](int, int, int k) { return k == 0 ? c.a : k == 1 ? c.c : k == 3 ? c.d : kNaN; }));
  float* x = d.upload(g.planes(2, [&](int, int, int k) { return k == 0 ? c.x0 : c.x1; }));
  float* y = d.filled(2 * g.P, 0.0f);
  applyBlockJacobiPreconditioner_kernel(M, x, y, g.h, g.w, g.pitch);
  const std::vector<float> out = copyFromDevice(y, 2 * g.P);
  for (int py = 0; py < g.h; ++py)
    for (int px = 0; px < g.w; ++px) {
      EXPECT_NEAR(out[g.at(px, py, 0)], c.y0, 1e-6 * std::fabs(c.y0));
      EXPECT_NEAR(out[g.at(px, py, 1)], c.y1, 1e-6 * std::fabs(c.y1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockJacobi,
    ::testing::Values(BlockCase{"Diagonal", 2, 0, 4, 3, 5, 1.5f, 1.25f},
                      BlockCase{"NegativeDeterminant", 0, 1, 0, 3, 5, 5, 3},
                      BlockCase{"ZeroBlock", 0, 0, 0, 3, 5, 3, 5}, BlockCase{"SingularBlock", 1, 1, 1, 3, 5, 3, 5},
                      // det = 0.01 * 0.01 rounds just below 1e-4: passed over
                      BlockCase{"DeterminantAtThreshold", 0.01f, 0, 0.01f, 3, 5, 3, 5},
                      BlockCase{"DeterminantAboveThreshold", 0.0101f, 0, 0.0101f, 3, 5, 3 / 0.0101f, 5 / 0.0101f},
                      // det = 1e-4f, the float just below 1e-4: passed over; the next float up: inverted
                      BlockCase{"DeterminantNearestBelowThreshold", 1e-4f, 0, 1, 3, 5, 3, 5},
                      BlockCase{"DeterminantNearestAboveThreshold", 1e-4f + 0x1p-37f, 0, 1, 3, 5,
                                3 / (1e-4f + 0x1p-37f), 5}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// One pixel: the preconditioner is the exact inverse, so one iteration solves [4 1; 1 3] x = (1, 2).
TEST(PCG, OnePixelSystemInOneIteration) {
  const Grid g(1, 1);
  System s;
  s.M = g.planes(12, [](int, int, int k) { return k == 0 ? 4.0f : k == 1 || k == 2 ? 1.0f : k == 3 ? 3.0f : 0.0f; });
  s.b = g.planes(2, [](int, int, int k) { return k == 0 ? 1.0f : 2.0f; });
  for (int iters : {1, 10}) {
    const std::vector<float> x = solve(g, s,
                                       g.planes(
                                           2, [](int, int, int) { return 0.0f; }, 0.0f),
                                       iters);
    EXPECT_NEAR(x[g.at(0, 0, 0)], 1.0 / 11.0, 1e-6) << iters << " iterations";
    EXPECT_NEAR(x[g.at(0, 0, 1)], 7.0 / 11.0, 1e-6) << iters << " iterations";
  }
}

// No iteration: the increments stay, and r, z, p hold the first residual, its preconditioned form and a copy.
TEST(PCG, ZeroIterationsLeaveTheIncrements) {
  const Grid g(6, 4);
  const System s = wellPosed(g);
  const std::vector<float> x0 = g.planes(
      2, [](int x, int y, int k) { return 0.1f * x - 0.2f * y + k; }, 0.0f);
  DeviceArrays d;
  float *M = d.upload(s.M), *b = d.upload(s.b), *x = d.upload(x0);
  const CGtmp cg = scratch(d, g);
  gPCG(M, b, x, x + g.P, g.h, g.w, g.pitch, 0, cg);
  EXPECT_TRUE(sameBits(copyFromDevice(x, 2 * g.P), x0));

  float* r = d.filled(2 * g.P, 0.0f);
  float* z = d.filled(2 * g.P, 0.0f);
  computeResidual_opt_kernel(M, b, x, x + g.P, g.h, g.w, g.pitch, r);
  applyBlockJacobiPreconditioner_kernel(M, r, z, g.h, g.w, g.pitch);
  EXPECT_TRUE(sameBits(copyFromDevice(cg.r, 2 * g.P), copyFromDevice(r, 2 * g.P)));
  EXPECT_TRUE(sameBits(copyFromDevice(cg.z, 2 * g.P), copyFromDevice(z, 2 * g.P)));
  EXPECT_TRUE(sameBits(copyFromDevice(cg.p, 2 * g.P), copyFromDevice(z, 2 * g.P)));
}

// Started at the solution (b = A x), the first threshold test stops the solve with x untouched.
TEST(PCG, StartAtTheSolutionStops) {
  const Grid g(7, 5);
  System s = wellPosed(g);
  const std::vector<float> x0 = g.planes(
      2, [](int x, int y, int k) { return 0.3f * x + 0.1f * y - k; }, 0.0f);
  DeviceArrays d;
  float *M = d.upload(s.M), *x = d.upload(x0), *b = d.filled(2 * g.P, 0.0f);
  mvm_opt_kernel(M, x, x + g.P, g.h, g.w, g.pitch, b);
  gPCG(M, b, x, x + g.P, g.h, g.w, g.pitch, 10, scratch(d, g));
  EXPECT_TRUE(sameBits(copyFromDevice(x, 2 * g.P), x0));
}

// A well-posed system with sides that are not multiples of 16 and NaN in every padding column converges.
TEST(PCG, ConvergesOnAWellPosedSystem) {
  const Grid g(37, 23);
  const System s = wellPosed(g);
  const std::vector<float> zero = g.planes(2, [](int, int, int) { return 0.0f; });  // NaN padding
  const std::vector<float> few = solve(g, s, zero, 5), many = solve(g, s, zero, 200);
  const double b = norm(g, residual(g, s, zero));
  const double rFew = norm(g, residual(g, s, few)), rMany = norm(g, residual(g, s, many));
  EXPECT_LT(rFew, 0.5 * b);
  EXPECT_LT(rMany, 1e-2 * b);  // the solve stops once r.z < 1e-5
  for (size_t i = 0; i < many.size(); ++i)
    if (!g.padding(i)) {
      ASSERT_TRUE(std::isfinite(many[i])) << "element " << i;
    }
}

struct DegenerateCase {
  const char* name;
  float matrix, rhs;
};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class DegenerateSystem : public ::testing::TestWithParam<DegenerateCase> {};

// A zero matrix gives p.q = 0 and a NaN right-hand side a NaN step: the solve stops and keeps the increments.
TEST_P(DegenerateSystem, KeepsTheLastFiniteIncrements) {
  const Grid g(9, 6);
  System s;
  s.M = g.planes(12, [&](int, int, int) { return GetParam().matrix; });
  s.b = g.planes(2, [&](int x, int, int) { return x == 3 ? GetParam().rhs : 1.0f; });
  const std::vector<float> x0 = g.planes(2, [](int x, int y, int) { return 0.25f * (x - y); });
  EXPECT_TRUE(sameBits(solve(g, s, x0, 10), x0));
}

INSTANTIATE_TEST_SUITE_P(Cases, DegenerateSystem,
                         ::testing::Values(DegenerateCase{"ZeroMatrix", 0.0f, 1.0f},
                                           DegenerateCase{"NaNRightHandSide", 0.0f, kNaN}),
                         [](const testing::TestParamInfo<DegenerateCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PCG, SameBitsForEveryThreadCount) {
  const Grid g(301, 203);
  const System s = wellPosed(g);
  const std::vector<float> zero = g.planes(2, [](int, int, int) { return 0.0f; });
  testutil::expectSameBitsForThreadCounts([&] { return solve(g, s, zero, 20); });
}

struct FusedCase {
  const char* name;
  int w, h, pitch;  // pitch 0: two padding columns
};

void PrintTo(const FusedCase& c, std::ostream* os) { *os << c.name; }

class FusedHostSolve : public ::testing::TestWithParam<FusedCase> {
protected:
  // A random symmetric positive definite system: random edge weights, a diagonally dominant random 2x2 block
  // per pixel, random right-hand side and start.
  void SetUp() override {
    const Grid& g = grid;
    const std::vector<float> edges = testutil::randomValues(2 * g.P, 0.2f, 2.0f, 7);
    const std::vector<float> extra = testutil::randomValues(3 * g.P, -0.4f, 0.4f, 11);
    auto edgeX = [&](int x, int y) { return edges[g.at(x, y)]; };
    auto edgeY = [&](int x, int y) { return edges[g.at(x, y) + g.P]; };
    s.M = laplacianMatrix(g, edgeX, edgeY, [&](int x, int y, float sum) {
      return std::array<float, 3>{sum + 1.0f + extra[g.at(x, y) + g.P], extra[g.at(x, y)],
                                  sum + 1.0f + extra[g.at(x, y) + 2 * g.P]};
    });
    const std::vector<float> rhs = testutil::randomValues(2 * g.P, -1.0f, 1.0f, 13);
    const std::vector<float> start = testutil::randomValues(2 * g.P, -0.5f, 0.5f, 17);
    s.b = g.planes(2, [&](int x, int y, int k) { return rhs[g.at(x, y, k)]; });
    x0 = g.planes(
        2, [&](int x, int y, int k) { return start[g.at(x, y, k)]; }, 0.0f);
  }

  // The increments and the scratch vectors r, z, p, q after a solve, one after the other.
  template <class Solver>
  std::vector<float> run(Solver solver, int iters) const {
    return run(solver, iters, s.M);
  }
  template <class Solver>
  std::vector<float> run(Solver solver, int iters, const std::vector<float>& M) const {
    DeviceArrays d;
    float* x = d.upload(x0);
    const CGtmp cg = scratch(d, grid);
    solver(d.upload(M), d.upload(s.b), x, x + grid.P, grid.h, grid.w, grid.pitch, iters, cg);
    std::vector<float> out = copyFromDevice(x, 2 * grid.P);
    for (float* v : {cg.r, cg.z, cg.p, cg.q}) {
      const std::vector<float> part = copyFromDevice(v, 2 * grid.P);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  const testutil::HostBackendOnly host_;  // the fused passes are the host backend's
  const Grid grid{GetParam().w, GetParam().h, GetParam().pitch};
  System s;
  std::vector<float> x0;
};

// The fused host passes give the bits of the named kernel sequence, increments and scratch alike, also when the
// solve stops early (enough iterations to reach r.z < 1e-5 on the small grids).
TEST_P(FusedHostSolve, SameBitsAsTheKernelSequence) {
  for (int iters : {0, 1, 2, 7, 25, 400}) {
    if (iters == 400 && grid.P > 10000) continue;
    const std::vector<float> fused = run(gPCG, iters), sequence = run(gPCGKernelSequence, iters);
    EXPECT_TRUE(sameBits(fused, sequence)) << iters << " iterations";
  }
}

// The couplings of the assembly are mirrored (north equals the south coupling of the pixel above, west the east
// one of the pixel to the left) and the fused product may read the partners instead; a matrix where one pair
// differs, in the last row or in the middle, vertically or horizontally, is still solved as given.
TEST_P(FusedHostSolve, SameBitsWithCouplingsThatAreNotMirrored) {
  if (grid.h < 3 || grid.w < 2) GTEST_SKIP() << "needs a pixel with a north and a west neighbour";
  for (int plane : {4, 6})
    for (int y : {grid.h / 2, grid.h - 1}) {
      std::vector<float> M = s.M;
      M[grid.at(1, y, plane)] *= 1.5f;
      EXPECT_TRUE(sameBits(run(gPCG, 7, M), run(gPCGKernelSequence, 7, M))) << "plane " << plane << ", row " << y;
    }
}

// Nearly singular preconditioner blocks (the block's own off-diagonal, plane 1, set to sqrt(a d)), on every third
// pixel, so in whole vectors of a row and in its last columns alike, act as the identity in the fused passes too.
TEST_P(FusedHostSolve, SameBitsWithNearlySingularBlocks) {
  std::vector<float> M = s.M;
  int singular = 0;
  for (int y = 0; y < grid.h; ++y)
    for (int x = y % 3; x < grid.w; x += 3) {
      const float a = M[grid.at(x, y, 0)], d = M[grid.at(x, y, 3)];
      float& c = M[grid.at(x, y, 1)];
      c = std::sqrt(a * d);
      singular += std::fabs(a * d - c * c) <= 1e-4f;
    }
  ASSERT_GT(singular, 0);
  EXPECT_TRUE(sameBits(run(gPCG, 7, M), run(gPCGKernelSequence, 7, M)));
}

TEST_P(FusedHostSolve, StopsEarlyWithTheSameBits) {
  if (grid.P > 10000) GTEST_SKIP() << "converging takes too long on the large grid";
  EXPECT_TRUE(sameBits(run(gPCG, 400), run(gPCG, 800)));
}

TEST_P(FusedHostSolve, SameBitsForEveryThreadCount) {
  testutil::expectSameBitsForThreadCounts([&] { return run(gPCG, 7); });
}

// A portable build holds a copy of the solve per vector level and runs the machine's: every copy the machine can
// run gives the bits of the kernel sequence.
TEST_P(FusedHostSolve, SameBitsAtEveryVectorLevel) {
  if (!device::host::kVectorCopies) GTEST_SKIP() << "this build compiles the solve for one instruction set";
  const std::vector<float> sequence = run(gPCGKernelSequence, 7);
  testutil::forEachVectorLevel([&] { EXPECT_TRUE(sameBits(run(gPCG, 7), sequence)); });
}

INSTANTIATE_TEST_SUITE_P(Grids, FusedHostSolve,
                         ::testing::Values(FusedCase{"OddSidesTwoPaddingColumns", 37, 23, 0},
                                           FusedCase{"OddSidesAlignedRows", 37, 23, 48},
                                           FusedCase{"OneColumn", 1, 29, 0}, FusedCase{"TwoColumns", 2, 17, 16},
                                           FusedCase{"SeveralMembersShortRows", 203, 157, 0},
                                           // Planes of whole 16-float groups: the passes' vectors add the dot
                                           // products, over blocks that end inside a vector's row, at a row's
                                           // end and, without padding, at the end of the vector.
                                           FusedCase{"AlignedPlanesShortRows", 203, 157, 208},
                                           FusedCase{"AlignedPlanesNoPadding", 64, 100, 64},
                                           // Rows longer than a dot block: segments of a few rows, or of one
                                           // beside the first and the last row, whose neighbours' rows the
                                           // descent and product pass (on one thread) forms from copies.
                                           FusedCase{"RowsLongerThanADotBlock", 4100, 16, 0},
                                           FusedCase{"FourLongRows", 30000, 4, 0},
                                           FusedCase{"Frame", 640, 480, 656}),
                         [](const testing::TestParamInfo<FusedCase>& info) { return std::string(info.param.name); });

// The host wrapper solves dense arrays like the device solve, and prints its time.
TEST(PCG, HostWrapperOnDenseArrays) {
  const Grid g(11, 7);
  const System s = wellPosed(g);
  const std::vector<float> device = solve(g, s, g.planes(2, [](int, int, int) { return 0.0f; }), 30);
  auto dense = [&](const std::vector<float>& planes, int n) {
    std::vector<float> out;
    for (size_t i = 0; i < size_t(n) * g.P; ++i)
      if (!g.padding(i)) out.push_back(planes[i]);
    return out;
  };
  std::vector<float> M = dense(s.M, 12), b = dense(s.b, 2), du(g.w * g.h, 0.0f), dv(g.w * g.h, 0.0f);
  testing::internal::CaptureStdout();
  PCG(M.data(), b.data(), du.data(), dv.data(), g.h, g.w, 30);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Time= ", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 4), " ms\n") << out;
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      EXPECT_NEAR(du[y * g.w + x], device[g.at(x, y, 0)], 1e-5);
      EXPECT_NEAR(dv[y * g.w + x], device[g.at(x, y, 1)], 1e-5);
    }
}

TEST(PCG, HostWrapperRefusesMissingArraysAndEmptyImages) {
  std::vector<float> M(12, 1.0f), b(2, 1.0f), du(1, 0.0f), dv(1, 0.0f);
  EXPECT_THROW(PCG(nullptr, b.data(), du.data(), dv.data(), 1, 1, 5), EInvalidArgument);
  EXPECT_THROW(PCG(M.data(), b.data(), du.data(), nullptr, 1, 1, 5), EInvalidArgument);
  EXPECT_THROW(PCG(M.data(), b.data(), du.data(), dv.data(), 0, 1, 5), EInvalidArgument);
  EXPECT_THROW(PCG(M.data(), b.data(), du.data(), dv.data(), 1, -3, 5), EInvalidArgument);
}

}  // namespace
