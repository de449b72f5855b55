// The host reference solver: its system against the device assembly, the fixed-point step, the bilinear warp and
// the coarse-to-fine driver.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "flow/FlowError.h"
#include "flow/ReferenceSolver.h"
#include "flow/ReferenceSteps.h"
#include "gpu/variational/Diffusivity.h"
#include "gpu/variational/LinearSystem.h"
#include "gpu/variational/MotionTensor.h"
#include "gpu/variational/OpticalFlowGPU.h"
#include "pipeline/SyntheticPair.h"

namespace {

using testutil::DevicePlanes;

// A smooth three-channel texture at a real position.
float texture(float x, float y, int c) {
  return 128.0f + 50.0f * std::sin(0.31f * x + 0.12f * y + c) + 35.0f * std::cos(0.23f * y - 0.17f * x) +
         20.0f * std::sin(0.5f * x + 0.7f * c) * std::cos(0.37f * y);
}

// A tensor of W x H x Z with the value f(x, y, z).
template <class F>
CTensor<float> tensor(int W, int H, int Z, F f) {
  CTensor<float> t(W, H, Z);
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) t(x, y, z) = f(x, y, z);
  return t;
}

// The dense planes of a tensor as one vector.
std::vector<float> planes(const CTensor<float>& t) { return std::vector<float>(t.data, t.data + t.count()); }
std::vector<float> planes(const CMatrix<float>& m) { return std::vector<float>(m.data, m.data + m.count()); }

// Same inputs for both: frames of a moved texture, a warp confidence with holes, a flow and an increment that
// vary, and one match plane with matches at some pixels. Host: tensors, diffusivity, weights and assembly of the
// reference step. Device: the stages of the fixed-point step with alpha. The device system equals alpha times the
// host one within the verification tolerances (relative 1e-3 on the matrix, absolute 1e-3 on the host-scaled
// right-hand side) away from the border, where the two derivative masks handle the border differently.
TEST(ReferenceSystem, AlphaTimesTheHostSystemIsTheDeviceSystem) {
  const int W = 41, H = 29, margin = 4;
  const float alpha = 30.0f, beta = 300.0f, gamma = 5.0f;
  const CTensor<float> I1 = tensor(W, H, 3, [](int x, int y, int c) { return texture(x, y, c); });
  const CTensor<float> I2 = tensor(W, H, 3, [](int x, int y, int c) { return texture(x - 0.7f, y + 0.4f, c); });
  CMatrix<float> conf(W, H, 1.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if ((x * 7 + y * 3) % 11 == 0) conf(x, y) = 0.0f;
  const CTensor<float> flow =
      tensor(W, H, 2, [](int x, int y, int k) { return 0.5f * std::sin(0.2f * x + k) + 0.3f * std::cos(0.15f * y); });
  const CTensor<float> inc =
      tensor(W, H, 2, [](int x, int y, int k) { return 0.05f * std::cos(0.3f * x - 0.2f * y + k); });
  const CTensor<float> geoU = tensor(W, H, 1, [](int x, int, int) { return 0.02f * x; });
  const CTensor<float> geoV = tensor(W, H, 1, [](int, int y, int) { return -0.03f * y; });
  const CTensor<float> geoConf =
      tensor(W, H, 1, [](int x, int y, int) { return (x % 4 == 0 && y % 4 == 0) ? 0.2f + 0.01f * (x + y) : 0.0f; });

  CTensor<float> ST, ST2, M, b;
  CMatrix<float> diffX, diffY;
  COpticFlow::RobustWeights weights;
  COpticFlow::motionTensors(I1, I2, conf, ST, ST2);
  COpticFlow::diffusivity(flow, inc, diffX, diffY, nullptr, 0.0f);
  COpticFlow::robustWeights(ST, ST2, geoU, geoV, geoConf, flow, inc, alpha, beta, gamma, weights);
  COpticFlow::assembleSystem(ST, ST2, weights, flow, diffX, diffY, M, b);

  DevicePlanes dI1(W, H, 3, planes(I1)), dI2(W, H, 3, planes(I2)), dConf(W, H, 1, planes(conf));
  DevicePlanes dU(W, H, 1, std::vector<float>(flow.data, flow.data + W * H));
  DevicePlanes dV(W, H, 1, std::vector<float>(flow.data + W * H, flow.data + 2 * W * H));
  DevicePlanes dDu(W, H, 1, std::vector<float>(inc.data, inc.data + W * H));
  DevicePlanes dDv(W, H, 1, std::vector<float>(inc.data + W * H, inc.data + 2 * W * H));
  DevicePlanes dGu(W, H, 1, planes(geoU)), dGv(W, H, 1, planes(geoV)), dGc(W, H, 1, planes(geoConf));
  DevicePlanes dST(W, H, 6), dST2(W, H, 6), dX(W, H), dY(W, H), pD(W, H), pG(W, H), pM(W, H), mU(W, H), mV(W, H);
  DevicePlanes dM(W, H, 12), db(W, H, 2);
  const int p = dI1.pitch();
  ASSERT_EQ(dM.pitch(), p);
  MakeST(dI1.get(), dI2.get(), dST.get(), dST2.get(), dConf.get(), H, W, p, 3);
  gDiffusivity(dU.get(), dV.get(), dDu.get(), dDv.get(), dX.get(), dY.get(), H, W, p);
  DataFactor_kernel(dST.get(), dDu.get(), dDv.get(), pD.get(), H, W, p);
  GradientFactor_kernel(dST2.get(), dDu.get(), dDv.get(), pG.get(), H, W, p, gamma);
  MatchFactor_kernel(dU.get(), dV.get(), dDu.get(), dDv.get(), dGu.get(), dGv.get(), dGc.get(), pM.get(), mU.get(),
                     mV.get(), 1, H, W, p, beta);
  MakeMatrix_kernel(dM.get(), db.get(), pD.get(), pG.get(), pM.get(), dST.get(), dST2.get(), mU.get(), mV.get(),
                    dU.get(), dV.get(), dX.get(), dY.get(), H, W, p, gamma, alpha);
  const std::vector<float> deviceM = dM.download(), deviceB = db.download();

  const size_t P = static_cast<size_t>(W) * H;
  int compared = 0;
  for (int y = margin; y < H - margin; ++y)
    for (int x = margin; x < W - margin; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      for (int k : {0, 1, 2, 3, 4, 6, 8, 10}) {
        const float dev = deviceM[k * P + i], host = alpha * M.data[k * P + i];
        const bool offDiagonal = k == 1 || k == 2;
        const bool close =
            std::fabs(dev - host) <= 1e-3f * std::fabs(dev) || (offDiagonal && std::fabs(dev - host) < 1e-3f * alpha);
        EXPECT_TRUE(close) << "plane " << k << " at " << x << ", " << y << ": " << dev << " against " << host;
        // The host system writes the dv couplings too: the same as the du couplings.
        if (k >= 4) {
          EXPECT_EQ(M.data[(k + 1) * P + i], M.data[k * P + i]);
        }
      }
      for (int k : {0, 1})
        EXPECT_NEAR(deviceB[k * P + i], alpha * b.data[k * P + i], 1e-3f * alpha)
            << "rhs " << k << " at " << x << ", " << y;
      ++compared;
    }
  EXPECT_GT(compared, 500);
}

struct StepCase {
  const char* name;
  int fpIters;
  bool extra;
  const char* output;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ReferenceStep : public ::testing::TestWithParam<StepCase> {};

// The size line first; "DF" once per iteration with an extra term; no iteration leaves the flow as it was.
TEST_P(ReferenceStep, OutputAndFlow) {
  const StepCase& c = GetParam();
  const int W = 12, H = 9;
  const CTensor<float> I1 = tensor(W, H, 3, [](int x, int y, int ch) { return texture(x, y, ch); });
  const CTensor<float> I2 = tensor(W, H, 3, [](int x, int y, int ch) { return texture(x - 0.3f, y, ch); });
  const CTensor<float> none(W, H, 0);
  CTensor<float> flow(W, H, 2, 0.1f);
  CMatrix<float> extra(W, H, 2.0f);
  testing::internal::CaptureStdout();
  COpticFlow::nonlinearIteration(I1, I2, CMatrix<float>(W, H, 1.0f), none, none, none, flow, c.extra ? &extra : nullptr,
                                 30.0f, 300.0f, 5.0f, 0.5f, c.fpIters, 10, 1.85f, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  const bool unchanged = testutil::sameBits(planes(flow), std::vector<float>(2 * W * H, 0.1f));
  EXPECT_EQ(unchanged, c.fpIters == 0);
  for (float v : planes(flow)) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceStep,
                         ::testing::Values(StepCase{"NoIteration", 0, false, "12x9 \n"},
                                           StepCase{"TwoIterations", 2, false, "12x9 \n"},
                                           StepCase{"ExtraTerm", 2, true, "12x9 \nDFDF"}),
                         [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

struct WarpCase {
  const char* name;
  float u, v;
  bool outside;
};

void PrintTo(const WarpCase& c, std::ostream* os) { *os << c.name; }

class ReferenceWarp : public ::testing::TestWithParam<WarpCase> {};

// Pixel (2, 1) of a 5 x 4 ramp moved by (u, v): a bilinear sample inside; outside (result kept) when the sample
// has no bilinear neighbourhood in the image, also for positions that are not numbers or are far away.
TEST_P(ReferenceWarp, SamplesInsideAndMarksOutside) {
  const WarpCase& c = GetParam();
  const int W = 5, H = 4;
  const CTensor<float> image = tensor(W, H, 2, [](int x, int y, int z) { return 10.0f * x + 100.0f * y + z; });
  CTensor<float> flow(W, H, 2, 0.0f), result(W, H, 2, -1.0f);
  flow(2, 1, 0) = c.u;
  flow(2, 1, 1) = c.v;
  CMatrix<bool> outside(W, H, true);
  COpticFlow::warp(image, result, outside, flow);
  EXPECT_EQ(outside(2, 1), c.outside);
  for (int z = 0; z < 2; ++z)
    EXPECT_NEAR(result(2, 1, z), c.outside ? -1.0f : 10.0f * (2 + c.u) + 100.0f * (1 + c.v) + z, 1e-4);
  EXPECT_FALSE(outside(1, 1));  // zero flow: inside, except in the last column and row
  EXPECT_TRUE(outside(4, 1));
  EXPECT_TRUE(outside(1, 3));
}

const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceWarp,
    ::testing::Values(WarpCase{"Inside", 0.25f, 0.5f, false}, WarpCase{"LastInside", 1.9f, 1.9f, false},
                      WarpCase{"RightEdge", 2.0f, 0.0f, true}, WarpCase{"BelowLeft", -3.0f, 0.0f, true},
                      WarpCase{"NaN", testutil::kNaN, 0.0f, true}, WarpCase{"NaNVertical", 0.0f, testutil::kNaN, true},
                      WarpCase{"Huge", 3e9f, 0.0f, true}, WarpCase{"HugeNegative", 0.0f, -3e9f, true},
                      WarpCase{"Infinite", -kInf, 0.0f, true}),
    [](const testing::TestParamInfo<WarpCase>& info) { return std::string(info.param.name); });

// Mean u and v away from a 3-pixel border.
std::array<double, 2> interiorMean(const CTensor<float>& flow) {
  std::array<double, 2> sum{0.0, 0.0};
  int n = 0;
  for (int y = 3; y < flow.ySize - 3; ++y)
    for (int x = 3; x < flow.xSize - 3; ++x, ++n)
      for (int k = 0; k < 2; ++k) sum[k] += flow(x, y, k);
  return {sum[0] / n, sum[1] / n};
}

// Model parameters of the driver.
struct Model {
  float sigma = 0.8f, alpha = 30.0f, beta = 300.0f, gamma = 5.0f, extraWeight = 0.0f, eta = 0.9f;
  int fpIters = 5, sorIters = 10;
  float omega = 1.85f;
};

// Runs the driver without match planes (empty tensors); returns its output.
std::string run(const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& flow, const Model& m) {
  CTensor<float> none;
  testing::internal::CaptureStdout();
  COpticFlow::warpingGeometric(a, b, flow, none, none, none, nullptr, m.sigma, m.alpha, m.beta, m.gamma, m.extraWeight,
                               m.eta, m.fpIters, m.sorIters, m.omega);
  return testing::internal::GetCapturedStdout();
}

// A generated pair with a moving square: the flow is close to the truth and to the device stage's flow without
// matches; the scales line comes first, then one size line per pass, the coarsest first and full resolution
// last, then the two time totals.
TEST(ReferenceDriver, FindsTheMotionOfAGeneratedPair) {
  SyntheticMotion motion;
  motion.width = 96;
  motion.height = 72;
  motion.objectX = 30;
  motion.objectY = 20;
  motion.objectSize = 32;
  motion.objectU = 2;
  motion.objectV = 1;
  motion.backgroundU = 1;
  motion.backgroundV = -1;
  CTensor<float> a, b, truth, flow;
  makeSyntheticPair(motion, a, b, truth);
  Model m;
  m.sigma = 0.0f;  // the device stage does not presmooth
  const double setupBefore = setup_time;
  const std::string out = run(a, b, flow, m);
  EXPECT_GT(setup_time, setupBefore);
  ASSERT_EQ(flow.xSize, 96);
  ASSERT_EQ(flow.ySize, 72);
  const double host = COpticFlow::endpointError(flow, truth);
  EXPECT_LT(host, 0.1);
  EXPECT_EQ(out.rfind("# scales = 14\n22x17 \n", 0), 0u) << out.substr(0, 40);
  EXPECT_NE(out.find("\n96x72 \n96x72 \n96x72 \n96x72 \n96x72 \n96x72 \ntime in matrix setup = "), std::string::npos);
  EXPECT_NE(out.find("\ntime in matrix solve = "), std::string::npos);

  const size_t P = 96 * 72;
  std::vector<float> zero(P, 0.0f), u(P), v(P);
  testing::internal::CaptureStdout();
  variationalFlowTezmar(a.data, b.data, u.data(), v.data(), zero.data(), zero.data(), zero.data(), 1, 72, 96, 3, 0.0f,
                        m.alpha, m.beta, m.gamma, m.eta, m.fpIters, m.sorIters, 0);
  testing::internal::GetCapturedStdout();
  CTensor<float> deviceFlow(96, 72, 2);
  std::copy(u.begin(), u.end(), deviceFlow.data);
  std::copy(v.begin(), v.end(), deviceFlow.data + P);
  const double device = COpticFlow::endpointError(deviceFlow, truth);
  EXPECT_NEAR(host, device, 0.2 * device + 0.005);
}

// Frames with a smaller side of at most 15 pixels have no pyramid level: six passes at full resolution. Each pass
// after the first warps by the flow found so far, so the flow converges to the motion instead of adding the
// first pass's displacement six times.
TEST(ReferenceDriver, PassesWithoutPyramidWarpByTheFlowSoFar) {
  const int W = 15, H = 14;
  const float tu = 0.6f, tv = -0.3f;
  const CTensor<float> a = tensor(W, H, 3, [](int x, int y, int c) { return texture(x, y, c); });
  const CTensor<float> b = tensor(W, H, 3, [&](int x, int y, int c) { return texture(x - tu, y - tv, c); });
  CTensor<float> flow;
  Model m;
  m.sigma = 0.0f;
  const std::string out = run(a, b, flow, m);
  EXPECT_EQ(out.rfind("# scales = 0\n15x14 \n", 0), 0u) << out;
  const std::array<double, 2> mean = interiorMean(flow);
  EXPECT_NEAR(mean[0], tu, 0.1);
  EXPECT_NEAR(mean[1], tv, 0.1);
}

// A factor so close to 1 that every level has the size of the one below it: nothing is solved, the flow is zero at
// full resolution.
TEST(ReferenceDriver, NoPassLeavesZeroFlow) {
  const CTensor<float> a = tensor(15, 14, 3, [](int x, int y, int c) { return texture(x, y, c); });
  CTensor<float> flow(3, 3, 2, 7.0f);
  Model m;
  m.eta = 0.99f;
  EXPECT_EQ(run(a, a, flow, m).find("15x14"), std::string::npos);  // no pass
  ASSERT_EQ(flow.xSize, 15);
  ASSERT_EQ(flow.ySize, 14);
  for (float v : planes(flow)) EXPECT_EQ(v, 0.0f);
}

struct RefusalCase {
  const char* name;
  int secondW, secondZ, matchW, matchPlanes, confPlanes, extraW;
  float eta;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReferenceDriverRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReferenceDriverRefuses, MismatchedInputsAndFactorsOutsideTheUnitInterval) {
  const RefusalCase& c = GetParam();
  const CTensor<float> a(20, 16, 3, 1.0f), b(c.secondW, 16, c.secondZ, 1.0f);
  CTensor<float> geoU(c.matchW, 16, c.matchPlanes, 0.0f), geoV = geoU, geoConf(c.matchW, 16, c.confPlanes, 0.0f);
  CMatrix<float> extra(c.extraW, 16, 0.0f);
  CTensor<float> flow;
  testing::internal::CaptureStderr();
  EXPECT_THROW(COpticFlow::warpingGeometric(a, b, flow, geoU, geoV, geoConf, &extra, 0.8f, 30.0f, 300.0f, 5.0f, 1.0f,
                                            c.eta, 1, 1, 1.85f),
               EInvalidArgument);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

const float kNaN = testutil::kNaN;

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceDriverRefuses,
                         ::testing::Values(RefusalCase{"SecondFrameWidth", 21, 3, 20, 1, 1, 20, 0.9f},
                                           RefusalCase{"SecondFrameChannels", 20, 1, 20, 1, 1, 20, 0.9f},
                                           RefusalCase{"MatchPlaneSize", 20, 3, 19, 1, 1, 20, 0.9f},
                                           RefusalCase{"MatchPlaneCount", 20, 3, 20, 1, 2, 20, 0.9f},
                                           RefusalCase{"ExtraSize", 20, 3, 20, 1, 1, 10, 0.9f},
                                           RefusalCase{"EtaZero", 20, 3, 20, 1, 1, 20, 0.0f},
                                           RefusalCase{"EtaOne", 20, 3, 20, 1, 1, 20, 1.0f},
                                           RefusalCase{"EtaAboveOne", 20, 3, 20, 1, 1, 20, 1.5f},
                                           RefusalCase{"EtaNaN", 20, 3, 20, 1, 1, 20, kNaN}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
