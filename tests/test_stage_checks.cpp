// The device stage checks against the host reference path: a real pair passes, a perturbed reference fails with
// the condition text of the broken requirement, exact zeros pass, the unwritten matrix planes come back cleared,
// frames without interior pixels compare nothing; the descriptor checks leave out windows a frame does not hold;
// and the tezmar-check program.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "device_buffers.h"
#include "flow/FlowFile.h"
#include "pipeline/DescriptorChecks.h"
#include "pipeline/PairChecks.h"
#include "pipeline/StageChecks.h"
#include "test_util.h"

namespace {

// A regular expression matching `text` literally.
std::string literally(const std::string& text) {
  std::string re;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re;
}

// The inputs and host planes of one fixed-point step on RubberWhale at its true flow, model defaults.
StageCheckInputs rubberWhale() {
  const std::string dir = testutil::dataDir() + "/middlebury/RubberWhale/";
  CTensor<float> f1, f2, truth;
  f1.readFromPPM((dir + "frame10.ppm").c_str());
  f2.readFromPPM((dir + "frame11.ppm").c_str());
  COpticFlow::readMiddlebury((dir + "flow10.flo").c_str(), truth);
  StageCheckInputs in;
  makeStageCheckInputs(f1, f2, truth, 0.8f, 30.0f, 300.0f, 5.0f, 10, in);
  return in;
}

// The text between two lines of the output.
std::string between(const std::string& out, const std::string& first, const std::string& next) {
  const size_t from = out.find(first), to = out.find(next);
  if (from == std::string::npos || to == std::string::npos || to < from) return "<missing>";
  return out.substr(from + first.size(), to - from - first.size());
}

TEST(StageChecks, PassOnARealPairAtItsTrueFlow) {
  TEZMAR_REQUIRE_DATA();
  StageCheckInputs in = rubberWhale();
  // The inputs exercise every term: increments, matches and pixels warped from outside.
  float inc = 0.0f, match = 0.0f, outside = 0.0f;
  for (size_t i = 0; i < in.increment.count(); ++i) inc = std::fmax(inc, std::fabs(in.increment.data[i]));
  for (size_t i = 0; i < in.conf.count(); ++i) {
    match = std::fmax(match, in.weights.match.data[i]);
    outside += in.conf.data[i] == 0.0f;
  }
  EXPECT_GT(inc, 0.01f);
  EXPECT_GT(match, 0.0f);
  EXPECT_GT(outside, 0.0f);
  testing::internal::CaptureStdout();
  runStageChecks(in);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("MakeST_check: motion tensors of MakeST\n", 0), 0u) << out.substr(0, 200);
  EXPECT_EQ(out.substr(out.size() - 20), "stage checks passed\n");
  // The device weights agree with the host's to 1 %: nothing printed.
  EXPECT_EQ(between(out, "(differences are printed, nothing is required)\n", "diffusivity_check:"), "");
}

struct Perturbation {
  const char* name;
  std::function<void(StageCheckInputs&, size_t gid, size_t P)> apply;
  const char* failure;  // the report on the standard error stream
};

void PrintTo(const Perturbation& p, std::ostream* os) { *os << p.name; }

class StageCheckFails : public ::testing::TestWithParam<Perturbation> {};

// One reference value at pixel (100, 60) moved out of tolerance: the check of that stage ends the process with
// status 1 and names the condition of that plane and the pixel.
TEST_P(StageCheckFails, OnAPerturbedReference) {
  TEZMAR_REQUIRE_DATA();
  const Perturbation& p = GetParam();
  StageCheckInputs in = rubberWhale();
  const size_t P = in.conf.count(), gid = 60 * static_cast<size_t>(in.conf.xSize) + 100;
  p.apply(in, gid, P);
  EXPECT_EXIT(runStageChecks(in), ::testing::ExitedWithCode(1), literally(p.failure));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageCheckFails,
    ::testing::Values(
        Perturbation{"MotionTensorJ13",
                     [](StageCheckInputs& in, size_t gid, size_t P) { in.ST.data[4 * P + gid] += 1.0f; },
                     "MakeST_check: requirement failed at pixel (100, 60): fabs((myST[gid+4*width*height] - "
                     "in_ST[gid+4*width*height])/myST[gid+4*width*height]) <= 1e-2 || fabs(myST[gid+4*width*height] - "
                     "in_ST[gid+4*width*height]) <= 1e-2\n"},
        Perturbation{
            "GradientTensorJ11",
            [](StageCheckInputs& in, size_t gid, size_t) { in.ST2.data[gid] = 2.0f * in.ST2.data[gid] + 1.0f; },
            "MakeST_check: requirement failed at pixel (100, 60): fabs((myST2[gid] - in_ST2[gid])/myST2[gid]) "
            "<= 1e-2|| fabs(myST2[gid+0*width*height] - in_ST2[gid+0*width*height]) <= 1e-2\n"},
        Perturbation{"VerticalEdgeWeight",
                     [](StageCheckInputs& in, size_t gid, size_t) { in.diffY.data[gid] *= 1.01f; },
                     "diffusivity_check: requirement failed at pixel (100, 60): fabs((diffY[gid] - "
                     "GY[gid])/diffY[gid]) <= 5e-3\n"},
        Perturbation{"WestCoupling",
                     [](StageCheckInputs& in, size_t gid, size_t P) { in.matrix.data[6 * P + gid] *= 1.002f; },
                     "CreateMatrix_check: requirement failed at pixel (100, 60): fabs((Mat[gid+6*width*height] - "
                     "InMat[gid+6*width*height])/Mat[gid+6*width*height]) <= 1e-3\n"},
        Perturbation{"OffDiagonal",
                     [](StageCheckInputs& in, size_t gid, size_t P) { in.matrix.data[2 * P + gid] += 0.01f; },
                     "CreateMatrix_check: requirement failed at pixel (100, 60): fabs((Mat[gid+2*width*height] - "
                     "InMat[gid+2*width*height])/Mat[gid+2*width*height]) <= 1e-3|| fabs(Mat[gid+2*width*height] - "
                     "InMat[gid+2*width*height])<1e-3\n"},
        Perturbation{"SecondRightHandSide",
                     [](StageCheckInputs& in, size_t gid, size_t P) { in.rhs.data[P + gid] += 0.002f; },
                     "CreateMatrix_check: requirement failed at pixel (100, 60): fabs(rhs[gid+width*height] - "
                     "InRhs[gid+width*height]) <= 1e-3\n"}),
    [](const testing::TestParamInfo<Perturbation>& info) { return std::string(info.param.name); });

// DataGrad_check requires nothing: a reference weight off by half is printed, once for each weight that differs.
TEST(StageChecks, DataGradPrintsEachDifferingWeight) {
  TEZMAR_REQUIRE_DATA();
  StageCheckInputs in = rubberWhale();
  const int W = in.conf.xSize, H = in.conf.ySize;
  const size_t gid = 60 * static_cast<size_t>(W) + 100;
  const float data = in.weights.data.data[gid], grad = in.weights.gradient.data[gid];
  const auto run = [&] {
    testing::internal::CaptureStdout();
    DataGrad_check(in.ST.data, in.ST2.data, in.increment.data, in.increment.data + W * H, in.weights.data.data,
                   in.weights.gradient.data, H, W, in.alpha, in.gamma);
    return testing::internal::GetCapturedStdout();
  };
  ASSERT_GT(grad, 0.1f);
  in.weights.gradient.data[gid] = 1.5f * grad;
  const std::string once = run();
  EXPECT_EQ(once.rfind("100 60 : ", 0), 0u) << once;
  EXPECT_EQ(std::count(once.begin(), once.end(), '\n'), 1) << once;
  in.weights.data.data[gid] = 1.5f * data + 1.0f;
  const std::string twice = run();
  EXPECT_EQ(twice.rfind("100 60 : ", 0), 0u) << twice;
  EXPECT_EQ(twice.substr(0, twice.size() / 2), twice.substr(twice.size() / 2));
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 2) << twice;
}

// A smooth texture with a flow and increments that vary.
float texture(int x, int y, int c) {
  return 128.0f + 50.0f * std::sin(0.31f * x + 0.12f * y + c) + 35.0f * std::cos(0.23f * y - 0.17f * x);
}

// Edge weights of 0 and no matches make the couplings and the match terms exactly 0 on both sides: equal values
// pass the relative requirements, and the matrix planes the device never writes come back as 0.
TEST(StageChecks, CreateMatrixPassesExactZerosAndClearsTheUnwrittenPlanes) {
  const int W = 17, H = 14;
  const size_t P = static_cast<size_t>(W) * H;
  CTensor<float> I1(W, H, 3), I2(W, H, 3), flow(W, H, 2), inc(W, H, 2);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        I1(x, y, c) = texture(x, y, c);
        I2(x, y, c) = texture(x + 1, y, c);
        if (c < 2) flow(x, y, c) = 0.1f * x - 0.05f * y * c;
        if (c < 2) inc(x, y, c) = 0.01f * (x + c);
      }
  const CTensor<float> none(W, H, 0);
  CTensor<float> ST, ST2, M, b;
  CMatrix<float> zero(W, H, 0.0f);
  COpticFlow::RobustWeights w;
  COpticFlow::motionTensors(I1, I2, CMatrix<float>(W, H, 1.0f), ST, ST2);
  COpticFlow::robustWeights(ST, ST2, none, none, none, flow, inc, 30.0f, 300.0f, 5.0f, w);
  COpticFlow::assembleSystem(ST, ST2, w, flow, zero, zero, M, b);
  std::vector<float> Mat(12 * P, testutil::kNaN), rhs(2 * P, testutil::kNaN);
  { testutil::DevicePlanes dirty(W, H, 12, testutil::kNaN); }  // freed memory the check's matrix may reuse
  CreateMatrix_check(Mat.data(), rhs.data(), ST.data, ST2.data, w.data.data, w.gradient.data, w.match.data, flow.data,
                     flow.data + P, w.matchU.data, w.matchV.data, zero.data, zero.data, H, W, 5.0f, 30.0f, M.data,
                     b.data);
  for (int k = 4; k < 12; ++k)
    for (size_t i = 0; i < P; ++i) ASSERT_EQ(Mat[k * P + i], 0.0f) << "plane " << k << " element " << i;
  for (float v : rhs) ASSERT_TRUE(std::isfinite(v));
}

// Frames of 10 pixels or fewer in a direction have no interior pixels: references that are not even numbers pass.
TEST(StageChecks, FramesWithoutInteriorPixelsCompareNothing) {
  for (const auto& [W, H] : {std::pair{10, 40}, std::pair{40, 10}}) {
    const size_t P = static_cast<size_t>(W) * H;
    std::vector<float> plane(P, 1.0f), nan(12 * P, testutil::kNaN), out(12 * P);
    testing::internal::CaptureStdout();
    diffusivity_check(plane.data(), plane.data(), plane.data(), plane.data(), nan.data(), nan.data(), H, W);
    MakeST_check(nan.data(), nan.data(), nan.data(), nan.data(), plane.data(), H, W, 1);
    CreateMatrix_check(out.data(), out.data(), nan.data(), nan.data(), plane.data(), plane.data(), plane.data(),
                       plane.data(), plane.data(), plane.data(), plane.data(), plane.data(), plane.data(), H, W, 5.0f,
                       30.0f, nan.data(), nan.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << W << " x " << H;
  }
}

TEST(StageChecks, RefuseFramesThatDoNotFit) {
  const CTensor<float> a(20, 16, 3, 1.0f), flow(20, 16, 2, 0.0f);
  const CTensor<float> others[] = {CTensor<float>(21, 16, 3, 1.0f), CTensor<float>(20, 16, 1, 1.0f)};
  StageCheckInputs in;
  testing::internal::CaptureStderr();
  for (const CTensor<float>& b : others)
    EXPECT_THROW(makeStageCheckInputs(a, b, flow, 0.8f, 30.0f, 300.0f, 5.0f, 10, in), EInvalidArgument);
  EXPECT_THROW(makeStageCheckInputs(a, a, CTensor<float>(20, 15, 2, 0.0f), 0.8f, 30.0f, 300.0f, 5.0f, 10, in),
               EInvalidArgument);
  EXPECT_THROW(diffusivity_check(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, 20), EInvalidArgument);
  std::vector<float> plane(20 * 16 * 6, 1.0f);
  EXPECT_THROW(MakeST_check(plane.data(), plane.data(), plane.data(), plane.data(), plane.data(), 16, 20, 0),
               EInvalidArgument);
  testing::internal::GetCapturedStderr();
}

struct DescriptorCase {
  const char* name;
  int size;
  int confLines, hogLines;  // lines of each check's output
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class DescriptorChecks : public ::testing::TestWithParam<DescriptorCase> {};

// The cornerness window (rows and columns 100 to 106), the HOG bins at (108, 108) and the HOG block (150 to 158)
// are printed only when the frame holds them; the whole-map sums always.
TEST_P(DescriptorChecks, LeaveOutWindowsTheFrameDoesNotHold) {
  const DescriptorCase& c = GetParam();
  CTensor<float> image(c.size, c.size, 3);
  for (int ch = 0; ch < 3; ++ch)
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x) image(x, y, ch) = texture(x, y, ch);
  testing::internal::CaptureStdout();
  confCheck(image);
  const std::string conf = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  HOGCheck(image);
  const std::string hog = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), c.confLines) << conf;
  EXPECT_EQ(conf.substr(conf.rfind("sums"), 17), "sums (cpu,gpu) = ");
  EXPECT_EQ(std::count(hog.begin(), hog.end(), '\n'), c.hogLines) << hog;
  if (c.size < 159) return;
  EXPECT_NE(hog.find("\n108 108 14 "), std::string::npos);
  EXPECT_NE(hog.find("\n108 108 5\n"), std::string::npos);
  float sum = 0.0f, avg = 0.0f;
  ASSERT_EQ(std::sscanf(hog.c_str() + hog.rfind("sum = "), "sum = %f avg=%f", &sum, &avg), 2);
  EXPECT_NEAR(avg, sum / 81.0f, 1e-5f * std::fabs(sum) + 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorChecks,
                         ::testing::Values(DescriptorCase{"Small", 60, 1, 1},            // "hog end" only
                                           DescriptorCase{"HoldsTheBins", 120, 16, 16},  // + 15 bin lines
                                           DescriptorCase{"HoldsEverything", 159, 16, 39}),
                         [](const testing::TestParamInfo<DescriptorCase>& info) {
                           return std::string(info.param.name);
                         });

// The program: a usage error, and a real pair at its true flow that passes.
TEST(CheckProgram, UsageAndARealPair) {
  testutil::TempDir dir;
  const testutil::Result usage = testutil::runCommand(dir.file(""), std::string(TEZMAR_CHECK) + " a.ppm");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("Usage : ", 0), 0u) << usage.err;
  TEZMAR_REQUIRE_DATA();
  const std::string seq = testutil::dataDir() + "/middlebury/Venus/";
  const testutil::Result r = testutil::runCommand(
      dir.file(""), std::string(TEZMAR_CHECK) + " " + seq + "frame10.ppm " + seq + "frame11.ppm " + seq + "flow10.flo");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nCreateMatrix_check: system of MakeMatrix_dummy_kernel\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 20), "stage checks passed\n");
}

}  // namespace
