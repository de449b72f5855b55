// Linear system assembly: robust weights, block entries, neighbour couplings and right-hand side.
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "device_buffers.h"
#include "gpu/variational/LinearSystem.h"

namespace {

using testutil::copyFromDevice;
using testutil::DeviceArrays;
using testutil::Grid;
using testutil::kNaN;
using testutil::sameBits;

constexpr float kUntouched = 12345.0f;  // preset in outputs: must survive where nothing may be written

// The inputs of MakeMatrix_kernel on a grid, and its two outputs (preset to kUntouched).
struct SystemInputs {
  std::vector<float> dPsiData, dPsiGradient, dPsiMatch, ST, ST2, matchU, matchV, u, v, diffX, diffY;
};

struct SystemOutputs {
  std::vector<float> M, b;
};

SystemOutputs assemble(const Grid& g, const SystemInputs& in, float alpha, float gamma = 5.0f, bool dummy = false) {
  DeviceArrays d;
  float* M = d.filled(12 * g.P, kUntouched);
  float* b = d.filled(2 * g.P, kUntouched);
  auto launch = dummy ? MakeMatrix_dummy_kernel : MakeMatrix_kernel;
  launch(M, b, d.upload(in.dPsiData), d.upload(in.dPsiGradient), d.upload(in.dPsiMatch), d.upload(in.ST),
         d.upload(in.ST2), d.upload(in.matchU), d.upload(in.matchV), d.upload(in.u), d.upload(in.v), d.upload(in.diffX),
         d.upload(in.diffY), g.h, g.w, g.pitch, gamma, alpha);
  return {copyFromDevice(M, 12 * g.P), copyFromDevice(b, 2 * g.P)};
}

// Varied positive inputs; every edge weight differs, so a wrong neighbour index shows.
SystemInputs variedInputs(const Grid& g) {
  auto val = [](float base) { return [base](int x, int y, int k) { return base + 0.25f * x + 0.5f * y + k; }; };
  SystemInputs in;
  in.dPsiData = g.planes(1, val(0.5f));
  in.dPsiGradient = g.planes(1, val(1.5f));
  in.dPsiMatch = g.planes(1, val(0.75f));
  in.ST = g.planes(6, val(1.0f));
  in.ST2 = g.planes(6, val(2.0f));
  in.matchU = g.planes(1, val(-1.0f));
  in.matchV = g.planes(1, val(3.0f));
  in.u = g.planes(1, [](int x, int y, int) { return 0.5f * x - 0.25f * y; });
  in.v = g.planes(1, [](int x, int y, int) { return 0.125f * x * y; });
  in.diffX = g.planes(1, [](int x, int y, int) { return 1.0f + x + 10.0f * y; });
  in.diffY = g.planes(1, [](int x, int y, int) { return 100.0f + x + 10.0f * y; });
  return in;
}

class CouplingsBySize : public ::testing::TestWithParam<std::pair<int, int>> {};

// Each coupling is -alpha times the weight of the edge it crosses, 0 towards the outside of the image; planes 1
// and 2 agree bit for bit; the unused planes and the padding are left alone.
TEST_P(CouplingsBySize, NeighbourCouplingsAndUntouchedPlanes) {
  const Grid g(GetParam().first, GetParam().second);
  const float alpha = 3.0f;
  const SystemInputs in = variedInputs(g);
  const SystemOutputs out = assemble(g, in, alpha);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const float north = y > 0 ? -(in.diffY[g.at(x, y - 1)] * alpha) : 0.0f;
      const float west = x > 0 ? -(in.diffX[g.at(x - 1, y)] * alpha) : 0.0f;
      const float east = x < g.w - 1 ? -(in.diffX[g.at(x, y)] * alpha) : 0.0f;
      const float south = y < g.h - 1 ? -(in.diffY[g.at(x, y)] * alpha) : 0.0f;
      EXPECT_EQ(out.M[g.at(x, y, 4)], north);
      EXPECT_EQ(out.M[g.at(x, y, 6)], west);
      EXPECT_EQ(out.M[g.at(x, y, 8)], east);
      EXPECT_EQ(out.M[g.at(x, y, 10)], south);
      EXPECT_TRUE(sameBits(out.M[g.at(x, y, 1)], out.M[g.at(x, y, 2)]));
      for (int k : {5, 7, 9, 11}) EXPECT_EQ(out.M[g.at(x, y, k)], kUntouched) << "plane " << k;
    }
  for (size_t i = 0; i < out.M.size(); ++i) {
    if (g.padding(i)) {
      ASSERT_EQ(out.M[i], kUntouched) << "matrix padding element " << i;
    }
  }
  for (size_t i = 0; i < out.b.size(); ++i) {
    if (g.padding(i)) {
      ASSERT_EQ(out.b[i], kUntouched) << "right-hand side padding element " << i;
    }
  }
  // the same number seen from both sides of every edge
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x + 1 < g.w; ++x) EXPECT_EQ(out.M[g.at(x, y, 8)], out.M[g.at(x + 1, y, 6)]);
  for (int y = 0; y + 1 < g.h; ++y)
    for (int x = 0; x < g.w; ++x) EXPECT_EQ(out.M[g.at(x, y, 10)], out.M[g.at(x, y + 1, 4)]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CouplingsBySize,
                         ::testing::Values(std::make_pair(5, 4), std::make_pair(1, 4), std::make_pair(5, 1),
                                           std::make_pair(1, 1), std::make_pair(2, 2), std::make_pair(4, 3),
                                           std::make_pair(5, 2)));

// With no data, gradient or match weight, the diagonal is the sum of the neighbour weights and the right-hand
// side the weighted flow differences: u = x and v = 2y with unit edges and alpha 0.5 give small integers.
TEST(MakeMatrix, DiagonalAndRightHandSideFromTheNeighbours) {
  const Grid g(4, 3);
  auto zero = [](int, int, int) { return 0.0f; };
  auto one = [](int, int, int) { return 1.0f; };
  SystemInputs in{g.planes(1, zero),
                  g.planes(1, zero),
                  g.planes(1, zero),
                  g.planes(6, one),
                  g.planes(6, one),
                  g.planes(1, zero),
                  g.planes(1, zero),
                  g.planes(1, [](int x, int, int) { return float(x); }),
                  g.planes(1, [](int, int y, int) { return 2.0f * y; }),
                  g.planes(1, one),
                  g.planes(1, one)};
  const SystemOutputs out = assemble(g, in, 0.5f);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const int horizontal = (x > 0) + (x < g.w - 1), vertical = (y > 0) + (y < g.h - 1);
      EXPECT_EQ(out.M[g.at(x, y, 0)], 0.5f * (horizontal + vertical));
      EXPECT_EQ(out.M[g.at(x, y, 3)], 0.5f * (horizontal + vertical));
      EXPECT_EQ(out.M[g.at(x, y, 1)], 0.0f);
      EXPECT_EQ(out.b[g.at(x, y, 0)], 0.5f * ((x < g.w - 1) - (x > 0)));
      EXPECT_EQ(out.b[g.at(x, y, 1)], 1.0f * ((y < g.h - 1) - (y > 0)));
    }
}

// On one pixel the system is the data, gradient and match parts alone (exact small integers).
TEST(MakeMatrix, BlockOfASinglePixel) {
  const Grid g(1, 1);
  auto c = [](float value) { return [value](int, int, int) { return value; }; };
  SystemInputs in{g.planes(1, c(3.0f)),
                  g.planes(1, c(7.0f)),
                  g.planes(1, c(1.0f)),
                  g.planes(6, [](int, int, int k) { return float(k + 2); }),
                  g.planes(6, [](int, int, int k) { return float(k + 5); }),
                  g.planes(1, c(0.5f)),
                  g.planes(1, c(-2.0f)),
                  g.planes(1, c(9.0f)),
                  g.planes(1, c(9.0f)),
                  g.planes(1, c(1.0f)),
                  g.planes(1, c(1.0f))};
  const SystemOutputs out = assemble(g, in, 30.0f);
  // ST = 2..7, ST2 = 5..10: A11 = 1 + 2*3 + 5*7, A12 = 5*3 + 8*7, A22 = 1 + 3*3 + 6*7
  const auto M = [&](int k) { return out.M[g.at(0, 0, k)]; };
  EXPECT_EQ(M(0), 42.0f);
  EXPECT_EQ(M(1), 71.0f);
  EXPECT_EQ(M(2), 71.0f);
  EXPECT_EQ(M(3), 52.0f);
  for (int k : {4, 6, 8, 10}) EXPECT_EQ(M(k), 0.0f);
  EXPECT_EQ(out.b[g.at(0, 0, 0)], -(0.5f + (6.0f * 3 + 9.0f * 7)));
  EXPECT_EQ(out.b[g.at(0, 0, 1)], -(-2.0f + (7.0f * 3 + 10.0f * 7)));
}

// The verification form does not scale by alpha, the main form does not read gamma.
TEST(MakeMatrix, DummyFormAndUnreadParameters) {
  const Grid g(6, 5);
  const SystemInputs in = variedInputs(g);
  const SystemOutputs unit = assemble(g, in, 1.0f, 5.0f);
  const SystemOutputs dummy = assemble(g, in, 7.0f, 2.0f, true);
  const SystemOutputs otherGamma = assemble(g, in, 1.0f, 100.0f);
  for (size_t i = 0; i < unit.M.size(); ++i) {
    ASSERT_TRUE(sameBits(unit.M[i], dummy.M[i])) << "matrix element " << i;
    ASSERT_TRUE(sameBits(unit.M[i], otherGamma.M[i])) << "matrix element " << i;
  }
  for (size_t i = 0; i < unit.b.size(); ++i) ASSERT_TRUE(sameBits(unit.b[i], dummy.b[i])) << "rhs element " << i;
}

// One pixel of the data and gradient weights: the tensor, the increment and the expected weight.
struct RobustCase {
  const char* name;
  float J[6];
  float du, dv;
  double E;  // the squared residual the weight belongs to (NaN: the weight is NaN)
};

void PrintTo(const RobustCase& c, std::ostream* os) { *os << c.name; }

class RobustWeights : public ::testing::TestWithParam<RobustCase> {};

// (Ix du + Iy dv + Iz)^2 of a tensor built from Ix = 1, Iy = 2, Iz = 3 at (0.5, -1) is 2.25; a residual
// of 0 or one below 0 gives the largest weight 1 / sqrt(1e-6).
TEST_P(RobustWeights, DataAndGradientWeight) {
  const RobustCase& c = GetParam();
  const Grid g(3, 2);
  DeviceArrays d;
  float* ST = d.upload(g.planes(6, [&](int, int, int k) { return c.J[k]; }));
  float* du = d.upload(g.planes(1, [&](int, int, int) { return c.du; }));
  float* dv = d.upload(g.planes(1, [&](int, int, int) { return c.dv; }));
  float* data = d.filled(g.P, kUntouched);
  float* grad = d.filled(g.P, kUntouched);
  DataFactor_kernel(ST, du, dv, data, g.h, g.w, g.pitch);
  GradientFactor_kernel(ST, du, dv, grad, g.h, g.w, g.pitch, 5.0f);
  const std::vector<float> dataOut = copyFromDevice(data, g.P);
  const std::vector<float> gradOut = copyFromDevice(grad, g.P);
  for (size_t i = 0; i < g.P; ++i) {
    if (g.padding(i)) {
      EXPECT_EQ(dataOut[i], kUntouched);
      EXPECT_EQ(gradOut[i], kUntouched);
      continue;
    }
    if (std::isnan(c.E)) {
      EXPECT_TRUE(std::isnan(dataOut[i]) && std::isnan(gradOut[i]));
      continue;
    }
    EXPECT_EQ(dataOut[i], float(1.0 / std::sqrt(c.E + 1e-6)));
    EXPECT_EQ(gradOut[i], float(5.0 / std::sqrt(c.E + 1e-6)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RobustWeights,
                         ::testing::Values(RobustCase{"ZeroTensor", {0, 0, 0, 0, 0, 0}, 0.5f, -1.0f, 0.0},
                                           RobustCase{"KnownResidual", {1, 4, 9, 2, 3, 6}, 0.5f, -1.0f, 2.25},
                                           RobustCase{"BelowZeroIsZero", {0, 0, 0, 0, -1, 0}, 0.001f, 0.0f, 0.0},
                                           RobustCase{"NaNPasses", {kNaN, 0, 0, 0, 0, 0}, 1.0f, 0.0f, double(kNaN)}),
                         [](const testing::TestParamInfo<RobustCase>& info) { return std::string(info.param.name); });

struct MatchCase {
  const char* name;
  int hypos;
  float conf[2];  // per hypothesis
  float gu[2], gv[2];
  float S, SU, SV;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchWeights : public ::testing::TestWithParam<MatchCase> {};

// Flow (1, 0) with increment (0.5, 0) at every pixel, beta 2.
TEST_P(MatchWeights, SumsOverConfidentHypotheses) {
  const MatchCase& c = GetParam();
  const Grid g(3, 2);
  DeviceArrays d;
  auto constant = [&](float value) { return d.upload(g.planes(1, [value](int, int, int) { return value; })); };
  auto hypothesisPlanes = [&](const float* values) {
    return d.upload(g.planes(2, [values](int, int, int k) { return values[k]; }));
  };
  float* S = d.filled(g.P, kUntouched);
  float* SU = d.filled(g.P, kUntouched);
  float* SV = d.filled(g.P, kUntouched);
  MatchFactor_kernel(constant(1.0f), constant(0.0f), constant(0.5f), constant(0.0f), hypothesisPlanes(c.gu),
                     hypothesisPlanes(c.gv), hypothesisPlanes(c.conf), S, SU, SV, c.hypos, g.h, g.w, g.pitch, 2.0f);
  const std::vector<float> s = copyFromDevice(S, g.P), su = copyFromDevice(SU, g.P), sv = copyFromDevice(SV, g.P);
  for (size_t i = 0; i < g.P; ++i) {
    if (g.padding(i)) {
      EXPECT_EQ(s[i], kUntouched);
      continue;
    }
    EXPECT_EQ(s[i], c.S);
    EXPECT_EQ(su[i], c.SU);
    EXPECT_EQ(sv[i], c.SV);
  }
}

const float kAtMatch = float(2.0 * 0.5 / std::sqrt(1e-6));  // beta conf / sqrt(0 + 1e-6), conf 0.5
const float kOffByOne = float(2.0 * 0.5 / std::sqrt(1.0 + 1e-6));

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchWeights,
    ::testing::Values(
        MatchCase{"ZeroConfidence", 1, {0.0f, 0}, {1.5f, 0}, {0, 0}, 0, 0, 0},
        MatchCase{"NegativeConfidence", 1, {-1.0f, 0}, {1.5f, 0}, {0, 0}, 0, 0, 0},
        MatchCase{"NaNConfidence", 1, {kNaN, 0}, {1.5f, 0}, {0, 0}, 0, 0, 0},
        MatchCase{"NoHypotheses", 0, {0.5f, 0}, {1.5f, 0}, {0, 0}, 0, 0, 0},
        // u + du = gu: the largest weight, and SU = w (u - gu)
        MatchCase{"AtTheMatch", 1, {0.5f, 0}, {1.5f, 0}, {0, 0}, kAtMatch, -0.5f * kAtMatch, 0},
        // u + du - gu = 1: the weight of a unit distance, and SU = w (u - gu) = w / 2
        MatchCase{"Offset", 1, {0.5f, 0}, {0.5f, 0}, {0, 0}, kOffByOne, 0.5f * kOffByOne, 0},
        MatchCase{"SecondHypothesisOnly", 2, {0.0f, 0.5f}, {7.0f, 1.5f}, {3, 0}, kAtMatch, -0.5f * kAtMatch, 0}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// A fixed-point step's system on g from varied inputs with match confidences of every sign: by the four kernels
// (M, b, then the five weight planes) or by assembleSystem (M and b), outputs preset to kUntouched.
struct StepSystem {
  explicit StepSystem(const Grid& grid) : g(grid), in(variedInputs(grid)) {
    du = g.planes(1, [](int x, int y, int) { return std::sin(0.1f * x) * std::cos(0.07f * y); });
    dv = g.planes(1, [](int x, int y, int) { return std::cos(0.05f * x + 0.11f * y); });
    conf = g.planes(1, [](int x, int y, int) { return float((x * 7 + y * 3) % 5) - 1.0f; });
  }

  std::vector<float> run(bool oneCall) const {
    DeviceArrays d;
    float *pD = d.filled(g.P, 0), *pG = d.filled(g.P, 0), *pM = d.filled(g.P, 0), *mU = d.filled(g.P, 0),
          *mV = d.filled(g.P, 0), *M = d.filled(12 * g.P, kUntouched), *b = d.filled(2 * g.P, kUntouched);
    float *ST = d.upload(in.ST), *ST2 = d.upload(in.ST2), *u = d.upload(in.u), *v = d.upload(in.v);
    float *ddu = d.upload(du), *ddv = d.upload(dv), *geoU = d.upload(in.matchU), *geoV = d.upload(in.matchV);
    float *diffX = d.upload(in.diffX), *diffY = d.upload(in.diffY);
    std::vector<const float*> outputs = {b};
    if (oneCall) {
      assembleSystem(M, b, ST, ST2, u, v, ddu, ddv, geoU, geoV, d.upload(conf), diffX, diffY, g.h, g.w, g.pitch, 30.0f,
                     300.0f, 5.0f);
    } else {
      DataFactor_kernel(ST, ddu, ddv, pD, g.h, g.w, g.pitch);
      GradientFactor_kernel(ST2, ddu, ddv, pG, g.h, g.w, g.pitch, 5.0f);
      MatchFactor_kernel(u, v, ddu, ddv, geoU, geoV, d.upload(conf), pM, mU, mV, 1, g.h, g.w, g.pitch, 300.0f);
      MakeMatrix_kernel(M, b, pD, pG, pM, ST, ST2, mU, mV, u, v, diffX, diffY, g.h, g.w, g.pitch, 5.0f, 30.0f);
      outputs.insert(outputs.end(), {pD, pG, pM, mU, mV});
    }
    std::vector<float> all = copyFromDevice(M, 12 * g.P);
    for (const float* p : outputs) {
      const std::vector<float> part = copyFromDevice(p, p == b ? 2 * g.P : g.P);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  const Grid g;
  const SystemInputs in;
  std::vector<float> du, dv, conf;
};

// The four kernels, and the one-pass assembly, give the same bits on one thread and on all (a level large enough
// to be split).
TEST(LinearSystem, SameBitsForEveryThreadCount) {
  const StepSystem system{Grid(301, 203)};
  for (bool oneCall : {false, true}) testutil::expectSameBitsForThreadCounts([&] { return system.run(oneCall); });
}

class OnePassAssembly : public ::testing::TestWithParam<std::pair<int, int>> {};

// The one-pass assembly writes the matrix and right-hand side of the four kernels, bit for bit, and nothing else.
TEST_P(OnePassAssembly, SameBitsAsTheFourKernels) {
  const StepSystem system{Grid(GetParam().first, GetParam().second)};
  const std::vector<float> four = system.run(false), one = system.run(true);
  const size_t systemFloats = 14 * system.g.P;
  EXPECT_TRUE(sameBits(std::vector<float>(four.begin(), four.begin() + systemFloats), one));
}

INSTANTIATE_TEST_SUITE_P(Sizes, OnePassAssembly,
                         ::testing::Values(std::make_pair(301, 203), std::make_pair(5, 1), std::make_pair(1, 4),
                                           std::make_pair(2, 2), std::make_pair(4, 3)));

}  // namespace
