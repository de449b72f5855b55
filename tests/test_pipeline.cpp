// The whole pipeline on frame pairs: accuracy on a large displacement, the role of the match term, forward and
// backward flows, thread-count independence, and the refusals before any device work.
#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/variational/OpticalFlowGPU.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/SyntheticPair.h"
#include "test_util.h"

namespace {

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize == b.xSize && a.ySize == b.ySize && a.zSize == b.zSize &&
         testutil::sameBits(a.data, b.data, a.count());
}

// Each pair: width, height, background motion, square corner, size and motion.
const SyntheticMotion kLargeMotion{320, 240, 3, -2, 90, 70, 90, 42, 25};

double flowError(const SyntheticMotion& m, float beta) {
  CTensor<float> a, b, truth, flow;
  makeSyntheticPair(m, a, b, truth);
  testing::internal::CaptureStdout();
  runFlowGPU(a, b, flow, 0.8f, 30.0f, beta, 5.0f, 0.95f, 5, 10);
  testing::internal::GetCapturedStdout();
  return averageEndpointError(flow, truth);
}

TEST(Pipeline, LargeDisplacementNeedsTheMatchTerm) {
  const double withMatches = flowError(kLargeMotion, 300.0f);
  const double withoutMatches = flowError(kLargeMotion, 0.0f);
  RecordProperty("epe_with_matches", std::to_string(withMatches));
  RecordProperty("epe_without_matches", std::to_string(withoutMatches));
  EXPECT_LT(withMatches, 1.0);
  EXPECT_GT(withoutMatches, 3.0 * withMatches);
}

TEST(Pipeline, BackwardFlowIsTheForwardFlowOfTheSwappedPair) {
  const SyntheticMotion m{96, 80, 3, -2, 30, 20, 30, 8, 5};
  CTensor<float> a, b, truth, forward, backward, swapped, unused;
  makeSyntheticPair(m, a, b, truth);
  const CTensor<float> original(a);
  testing::internal::CaptureStdout();
  tezmar(a, b, forward, backward, 0.8f, 30.0f, 300.0f, 5.0f, 0.95f, 3, 5);
  tezmar(b, a, swapped, unused, 0.8f, 30.0f, 300.0f, 5.0f, 0.95f, 3, 5);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sameBits(a, original));  // the caller's frames stay unchanged
  EXPECT_TRUE(sameBits(backward, swapped));
  EXPECT_TRUE(sameBits(unused, forward));
}

TEST(Pipeline, SameBitsOnOneThreadAndOnAll) {
  TEZMAR_REQUIRE_DATA();
  const std::string folder = testutil::dataDir() + "/middlebury/Venus/";
  CTensor<float> a, b;
  a.readFromPPM((folder + "frame10.ppm").c_str());
  b.readFromPPM((folder + "frame11.ppm").c_str());
  CTensor<float> flows[2];
  const int all = device::hostThreads();
  const int threads[2] = {1, all};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    device::setHostThreads(threads[i]);
    CTensor<float> first(a), second(b);
    runFlowGPU(first, second, flows[i], 0.8f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
  }
  testing::internal::GetCapturedStdout();
  device::setHostThreads(all);
  EXPECT_TRUE(sameBits(flows[0], flows[1]));
}

TEST(Pipeline, FramesAreRefusedBeforeAnyDeviceWork) {
  struct Case {
    int w1, h1, z1, w2, h2, z2;
  } cases[] = {
      {64, 48, 3, 64, 47, 3},  // different heights
      {64, 48, 3, 63, 48, 3},  // different widths
      {64, 48, 1, 64, 48, 1},  // not three planes
      {24, 48, 3, 24, 48, 3},  // too narrow for the descriptor search
      {64, 24, 3, 64, 24, 3},  // too low
  };
  for (const Case& c : cases) {
    CTensor<float> a(c.w1, c.h1, c.z1, 1.0f), b(c.w2, c.h2, c.z2, 1.0f), flow;
    testing::internal::CaptureStderr();
    EXPECT_THROW(runFlowGPU(a, b, flow, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 1, 1), EInvalidArgument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Exception EInvalidArgument: "), std::string::npos);
  }
}

TEST(Pipeline, SigmaZeroLeavesTheFramesUnchangedAndFlowIsReplaced) {
  const SyntheticMotion m{48, 40, 3, -2, 10, 10, 12, 3, 2};
  CTensor<float> a, b, truth;
  makeSyntheticPair(m, a, b, truth);
  const CTensor<float> a0(a), b0(b);
  CTensor<float> flow(7, 3, 5, 1.0f);
  testing::internal::CaptureStdout();
  runFlowGPU(a, b, flow, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 1, 2);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sameBits(a, a0));
  EXPECT_TRUE(sameBits(b, b0));
  EXPECT_EQ(flow.xSize, 48);
  EXPECT_EQ(flow.ySize, 40);
  EXPECT_EQ(flow.zSize, 2);
}

}  // namespace
