// The host reference pipeline: its flow against the device pipeline's on a real pair, its output lines and
// the host re-check of the device matches, presmoothing only for a positive sigma, refused frames.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowError.h"
#include "flow/FlowFile.h"
#include "gpu/matching/HOGMatch.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/HostDescriptors.h"
#include "pipeline/ModelParams.h"
#include "pipeline/ReferencePipeline.h"
#include "test_util.h"

namespace {

void runFlow(CTensor<float>& a, CTensor<float>& b, CTensor<float>& flow, const ModelParams& p) {
  runFlow(a, b, flow, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.fpIters, p.linIters);
}

}  // namespace

// The host check may only disagree with the device where the two cornerness tests do: the host compares the
// cornerness itself with an eighth of the mean, the device its integer part, so a pixel whose cornerness lies
// just above the threshold is checked on the host but was skipped by the device (whose planes hold 0 there).
TEST(ReferencePipeline, CloseToTheDevicePipelineAndItsMatchesRecheckOnTheHost) {
  TEZMAR_REQUIRE_DATA();
  const std::string dir = testutil::dataDir() + "/middlebury/RubberWhale/";
  CTensor<float> f1, f2, truth;
  f1.readFromPPM((dir + "frame10.ppm").c_str());
  f2.readFromPPM((dir + "frame11.ppm").c_str());
  COpticFlow::readMiddlebury((dir + "flow10.flo").c_str(), truth);
  const ModelParams params = modelPreset("fast");
  CTensor<float> d1(f1), d2(f2), deviceFlow, hostFlow;
  testing::internal::CaptureStdout();
  runFlowGPU(d1, d2, deviceFlow, params);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  runFlow(f1, f2, hostFlow, params);
  const std::string out = testing::internal::GetCapturedStdout();

  const double hostError = COpticFlow::endpointError(hostFlow, truth);
  const double deviceError = COpticFlow::endpointError(deviceFlow, truth);
  std::printf("average endpoint error: host pipeline %.4f, device pipeline %.4f\n", hostError, deviceError);
  EXPECT_LT(std::fabs(hostError - deviceError), 0.2 * deviceError);

  EXPECT_EQ(out.rfind("avg = ", 0), 0u);
  for (const char* line : {"\n108,108: E1=", "\nGPU Match\n", "\nHog over\n", "\nz=3 \nFilter time = "})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(out.substr(out.size() - 5), " sec\n");

  // f1 is left smoothed: its cornerness is the one the pipeline used.
  CMatrix<float> conf;
  computeConfidence(f1, f2, conf);
  const int w = f1.xSize;
  float hostSum = 0.0f;
  for (size_t i = 0; i < conf.count(); ++i) hostSum = hostSum + conf.data[i];
  const float hostAvg = hostSum / static_cast<float>(conf.count());
  const float deviceAvg = compute2DSum(conf.data, conf.ySize, conf.xSize) / static_cast<float>(conf.count());
  std::istringstream in(out);
  std::string line;
  int errors = 0;
  while (std::getline(in, line)) {
    int x, y, a, b, c, d;
    float stored;
    const bool u = std::sscanf(line.c_str(), "Error U %d %d : %d %d %d %d %f", &x, &y, &a, &b, &c, &d, &stored) == 7;
    const bool v = std::sscanf(line.c_str(), "Error V %d %d : %d %d %d %f", &x, &y, &a, &b, &c, &stored) == 6;
    if (!u && !v) continue;
    ++errors;
    const float corner = conf.data[static_cast<size_t>(y) * w + x];
    EXPECT_EQ(stored, 0.0f) << line;
    EXPECT_GE(corner, hostAvg * 0.125f) << line;
    EXPECT_LT(static_cast<double>(static_cast<int>(corner)), 0.125 * static_cast<double>(deviceAvg)) << line;
  }
  std::printf("%d Error U or V lines, each at a pixel the device's truncated cornerness test skipped\n", errors);
}

// 24 x 24 frames have no pixel for the host check; with sigma 0 nothing is smoothed and the solver still runs.
TEST(ReferencePipeline, SmallFramesWithoutPresmoothing) {
  CTensor<float> f1(24, 24, 3), f2(24, 24, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) {
        f1(x, y, c) = static_cast<float>((x * 37 + y * 11 + c * 5) % 97);
        f2(x, y, c) = static_cast<float>(((x - 1) * 37 + y * 11 + c * 5) % 97);
      }
  const CTensor<float> g1(f1), g2(f2);
  CTensor<float> flow;
  ModelParams p = modelPreset("fast");
  p.sigma = 0.0f;
  testing::internal::CaptureStdout();
  runFlow(f1, f2, flow, p);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testutil::sameBits(f1.data, g1.data, f1.count()));
  EXPECT_TRUE(testutil::sameBits(f2.data, g2.data, f2.count()));
  EXPECT_EQ(flow.xSize, 24);
  EXPECT_EQ(flow.ySize, 24);
  EXPECT_EQ(flow.zSize, 2);
  EXPECT_EQ(out.find("0 : "), std::string::npos);
  EXPECT_EQ(out.find("108,108"), std::string::npos);
}

TEST(ReferencePipeline, RefusesFramesThatDoNotFit) {
  CTensor<float> flow;
  const struct {
    int w1, h1, z1, w2, h2, z2;
  } cases[] = {{30, 30, 3, 31, 30, 3}, {30, 30, 3, 30, 29, 3}, {30, 30, 2, 30, 30, 2}, {0, 30, 3, 0, 30, 3}};
  for (const auto& c : cases) {
    CTensor<float> a(c.w1, c.h1, c.z1, 1.0f), b(c.w2, c.h2, c.z2, 1.0f);
    EXPECT_THROW(runFlow(a, b, flow, ModelParams{}), EInvalidArgument);
  }
}
