// The whole pipeline on frame pairs: accuracy on a large displacement, the role of the match term, forward and
// backward flows, thread-count independence, the refusals before any device work, and the model presets.
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowError.h"
#include "gpu/device/Device.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/variational/OpticalFlowGPU.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"
#include "pipeline/SyntheticPair.h"
#include "test_util.h"

namespace {

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize == b.xSize && a.ySize == b.ySize && a.zSize == b.zSize &&
         testutil::sameBits(a.data, b.data, a.count());
}

// Each pair: width, height, background motion, square corner, size and motion.
const SyntheticMotion kLargeMotion{320, 240, 3, -2, 90, 70, 90, 42, 25};

double flowError(const SyntheticMotion& m, const ModelParams& params) {
  CTensor<float> a, b, truth, flow;
  makeSyntheticPair(m, a, b, truth);
  testing::internal::CaptureStdout();
  runFlowGPU(a, b, flow, params);
  testing::internal::GetCapturedStdout();
  return COpticFlow::endpointError(flow, truth);
}

TEST(Pipeline, LargeDisplacementNeedsTheMatchTerm) {
  ModelParams noMatches;
  noMatches.beta = 0.0f;
  const double withMatches = flowError(kLargeMotion, ModelParams{});
  const double withoutMatches = flowError(kLargeMotion, noMatches);
  RecordProperty("epe_with_matches", std::to_string(withMatches));
  RecordProperty("epe_without_matches", std::to_string(withoutMatches));
  EXPECT_LT(withMatches, 1.0);
  EXPECT_GT(withoutMatches, 3.0 * withMatches);
}

// The coarser pyramid of the fast preset still finds the square's large motion through the matches.
TEST(Pipeline, FastPresetKeepsLargeDisplacements) {
  const double error = flowError(kLargeMotion, modelPreset("fast"));
  RecordProperty("epe_fast", std::to_string(error));
  EXPECT_LT(error, 1.0);
}

// The short form of tezmar is the record's defaults without presmoothing, in both directions.
TEST(Pipeline, ShortTezmarUsesTheDefaultsWithoutPresmoothing) {
  const SyntheticMotion m{64, 48, 3, -2, 20, 14, 20, 6, 3};
  CTensor<float> a, b, truth, forward, backward, expectedForward, expectedBackward;
  makeSyntheticPair(m, a, b, truth);
  testing::internal::CaptureStdout();
  tezmar(a, b, forward, backward);
  CTensor<float> a1(a), b1(b), a2(a), b2(b);
  runFlowGPU(a1, b1, expectedForward, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
  runFlowGPU(b2, a2, expectedBackward, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sameBits(forward, expectedForward));
  EXPECT_TRUE(sameBits(backward, expectedBackward));
}

TEST(Pipeline, BackwardFlowIsTheForwardFlowOfTheSwappedPair) {
  const SyntheticMotion m{96, 80, 3, -2, 30, 20, 30, 8, 5};
  CTensor<float> a, b, truth, forward, backward, swapped, unused;
  makeSyntheticPair(m, a, b, truth);
  const CTensor<float> original(a);
  testing::internal::CaptureStdout();
  ModelParams params;
  params.fpIters = 3;
  params.linIters = 5;
  tezmar(a, b, forward, backward, params);
  tezmar(b, a, swapped, unused, params);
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
    runFlowGPU(first, second, flows[i], ModelParams{});
  }
  testing::internal::GetCapturedStdout();
  device::setHostThreads(all);
  EXPECT_TRUE(sameBits(flows[0], flows[1]));
}

// Each computation leaves its blocks to the next, at its own frame size or another: a computation that read
// memory it had not written would take what the one before left there.
TEST(Pipeline, SameBitsAfterAComputationOnOtherFrames) {
  const SyntheticMotion other{400, 300, -1, 2, 120, 90, 100, -20, 14};
  CTensor<float> a, b, truth, c, d, flows[2], between;
  makeSyntheticPair(kLargeMotion, a, b, truth);
  makeSyntheticPair(other, c, d, truth);
  testing::internal::CaptureStdout();
  for (CTensor<float>& flow : flows) {
    CTensor<float> first(a), second(b);  // presmoothed in place
    runFlowGPU(first, second, flow, ModelParams{});
    runFlowGPU(c, d, between, ModelParams{});
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sameBits(flows[0], flows[1]));
}

// On a GPU, against the host backend: the matching stage gives the host's bits; the flow, whose conjugate
// gradient takes cuBLAS's dot products, agrees to rounding (carried through the levels and iterations).
TEST(Pipeline, GpuAgreesWithTheHostBackend) {
  if (device::backend() != device::Backend::Cuda) GTEST_SKIP() << "no GPU: the host backend is the only one";
  CTensor<float> a, b, truth;
  makeSyntheticPair(kLargeMotion, a, b, truth);
  const int w = a.xSize, h = a.ySize;
  std::vector<float> match[2];
  CTensor<float> flow[2];
  auto compute = [&](int run) {
    match[run].assign(3 * w * h, 0.0f);
    CTensor<float> first(a), second(b);
    createAndMatchHOG(first.data, second.data, match[run].data(), match[run].data() + w * h,
                      match[run].data() + 2 * w * h, h, w, 3);
    runFlowGPU(first, second, flow[run], ModelParams{});
  };
  testing::internal::CaptureStdout();
  compute(0);
  {
    const testutil::HostBackendOnly host;
    compute(1);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testutil::sameBits(match[0], match[1]));
  EXPECT_LT(COpticFlow::endpointError(flow[0], flow[1]), 1e-3);
}

TEST(Pipeline, FramesAreRefusedBeforeAnyDeviceWork) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    int w1, h1, z1, w2, h2, z2;
    int frame = 0;  // 1 or 2: the frame that gets `sample` at (5, 7) in plane 2
    float sample = 0.0f;
    const char* reason = "";
  } cases[] = {
      {64, 48, 3, 64, 47, 3},  // different heights
      {64, 48, 3, 63, 48, 3},  // different widths
      {64, 48, 1, 64, 48, 1},  // not three planes
      {24, 48, 3, 24, 48, 3},  // too narrow for the descriptor search
      {64, 24, 3, 64, 24, 3},  // too low
      {64, 48, 3, 64, 48, 3, 1, nan, "frame 1 holds a sample that is not a finite number at (5, 7) in plane 2"},
      {64, 48, 3, 64, 48, 3, 2, -inf, "frame 2 holds a sample that is not a finite number at (5, 7) in plane 2"},
  };
  for (const Case& c : cases) {
    CTensor<float> a(c.w1, c.h1, c.z1, 1.0f), b(c.w2, c.h2, c.z2, 1.0f), flow;
    if (c.frame) (c.frame == 1 ? a : b).data[2 * 64 * 48 + 7 * 64 + 5] = c.sample;
    testing::internal::CaptureStderr();
    EXPECT_THROW(runFlowGPU(a, b, flow, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 1, 1), EInvalidArgument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string("Exception EInvalidArgument: ") + c.reason),
              std::string::npos);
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

TEST(ModelParams, DefaultPresetHoldsTheProgramsDefaults) {
  const ModelParams d = modelPreset("default");
  EXPECT_EQ(d.sigma, 0.8f);
  EXPECT_EQ(d.alpha, 30.0f);
  EXPECT_EQ(d.beta, 300.0f);
  EXPECT_EQ(d.gamma, 5.0f);
  EXPECT_EQ(d.eta, 0.95f);
  EXPECT_EQ(d.fpIters, 5);
  EXPECT_EQ(d.linIters, 10);
  EXPECT_EQ(commandLineText(d), "0.8 30 300 5 0.95 5 10");
}

// Every listed preset is accepted, and its command-line text, parsed as the driver parses it, gives back the
// preset's values bit for bit.
TEST(ModelParams, PresetTextReadsBackThroughTheDriversParsing) {
  std::istringstream names(modelPresetNames());
  std::string name;
  while (std::getline(names >> std::ws, name, ',')) {
    const ModelParams p = modelPreset(name);
    std::istringstream words(commandLineText(p));
    std::string w[7];
    for (std::string& word : w) words >> word;
    EXPECT_TRUE(words && words.eof()) << name;
    const float floats[5] = {p.sigma, p.alpha, p.beta, p.gamma, p.eta};
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(testutil::sameBits(static_cast<float>(std::atof(w[i].c_str())), floats[i])) << name << " " << i;
    EXPECT_EQ(std::atoi(w[5].c_str()), p.fpIters) << name;
    EXPECT_EQ(std::atoi(w[6].c_str()), p.linIters) << name;
  }
}

TEST(ModelParams, UnknownPresetIsRefusedNamingTheKnownOnes) {
  for (const char* name : {"", "Default", "fast ", "quick"}) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(modelPreset(name), EInvalidArgument) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Exception EInvalidArgument: unknown model preset \"") + name +
                  "\": the known presets are default, fast\n");
  }
}

}  // namespace
