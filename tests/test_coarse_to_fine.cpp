// The coarse-to-fine driver on host arrays: level plan, printed lines, the match term's wiring, refusals.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "gpu/variational/OpticalFlowGPU.h"
#include "pipeline/SyntheticPair.h"
#include "test_util.h"

namespace {

TEST(CoarseToFine, LevelPlan) {
  EXPECT_EQ(pyramidLevels(480, 640, 0.95f), 67);
  EXPECT_EQ(pyramidLevels(388, 584, 0.95f), 63);
  EXPECT_EQ(pyramidLevels(16, 16, 0.9f), 0);
  EXPECT_EQ(pyramidLevels(15, 300, 0.95f), 0);
  // No level below full resolution where eta gives no defined count.
  for (float eta : {NAN, INFINITY, -INFINITY, 0.0f, -0.5f, 1.0f, 1.5f, 1e30f})
    EXPECT_EQ(pyramidLevels(480, 640, eta), 0);
}

struct FlowRun {
  std::vector<float> u, v;
  std::string out;
};

class SmallPair : public ::testing::Test {
protected:
  void SetUp() override {
    // width, height, background motion, square corner, size and motion
    const SyntheticMotion m{w, h, 3, -2, 8, 8, 12, 3, 2};
    makeSyntheticPair(m, frame1, frame2, truth);
    // A few matches at the true displacement.
    matchU.assign(w * h, 0.0f);
    matchV.assign(w * h, 0.0f);
    conf.assign(w * h, 0.0f);
    for (int y = 4; y < h - 4; y += 4)
      for (int x = 4; x < w - 4; x += 4) {
        matchU[y * w + x] = truth(x, y, 0) < 1e9f ? truth(x, y, 0) : 0.0f;
        matchV[y * w + x] = truth(x, y, 1) < 1e9f ? truth(x, y, 1) : 0.0f;
        conf[y * w + x] = 0.5f;
      }
  }

  FlowRun run(std::vector<float> confidence, float beta, float eta = 0.9f, int linIters = 4) {
    FlowRun r{std::vector<float>(w * h), std::vector<float>(w * h), ""};
    testing::internal::CaptureStdout();
    variationalFlowTezmar(frame1.data, frame2.data, r.u.data(), r.v.data(), matchU.data(), matchV.data(),
                          confidence.data(), 1, h, w, 3, 0.0f, 30.0f, beta, 5.0f, eta, 2, linIters, 1);
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  // The stage without matches, given the match planes `geo` (all three) and sigma.
  FlowRun runWithoutMatches(float* geo, float sigma, float eta = 0.9f) {
    FlowRun r{std::vector<float>(w * h), std::vector<float>(w * h), ""};
    testing::internal::CaptureStdout();
    variationalFlow(frame1.data, frame2.data, r.u.data(), r.v.data(), geo, geo, geo, 1, h, w, 3, sigma, 30.0f, 300.0f,
                    5.0f, eta, 2, 4, 1);
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  const int w = 40, h = 32;
  CTensor<float> frame1, frame2, truth;
  std::vector<float> matchU, matchV, conf;
};

TEST_F(SmallPair, PrintsTheScalesAndTimingLines) {
  FlowRun r = run(conf, 300.0f);
  const std::string expectedStart = "# scales = " + std::to_string(pyramidLevels(h, w, 0.9f)) + " \n";
  EXPECT_EQ(r.out.compare(0, expectedStart.size(), expectedStart), 0) << r.out;
  size_t at = 0;
  for (const char* line :
       {"Solver time = ", "MakeMatrix time = ", "Interp time = ", "downsampling time = ", "memcpy time = "}) {
    at = r.out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  for (float x : r.u) ASSERT_TRUE(std::isfinite(x));
}

TEST_F(SmallPair, ZeroConfidenceEqualsNoMatchTerm) {
  const std::vector<float> none(w * h, 0.0f);
  FlowRun noConfidence = run(none, 300.0f);
  FlowRun noBeta = run(conf, 0.0f);
  EXPECT_EQ(noConfidence.u, noBeta.u);
  EXPECT_EQ(noConfidence.v, noBeta.v);
  // With confidences the matches change the result.
  EXPECT_NE(run(conf, 300.0f).u, noBeta.u);
}

// The stage without matches is the stage with every match confidence 0, bit for bit; it never reads the match
// planes it is given (null, or planes of not-a-number), and sigma only prints a line.
TEST_F(SmallPair, WithoutMatchesEqualsZeroConfidence) {
  const FlowRun expected = run(std::vector<float>(w * h, 0.0f), 300.0f);
  std::vector<float> nan(w * h, NAN);
  const struct {
    const char* what;
    float* geo;
    float sigma;
  } cases[] = {{"null match planes", nullptr, 0.0f},
               {"match planes of not-a-number", nan.data(), 0.0f},
               {"sigma 1", nullptr, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FlowRun r = runWithoutMatches(c.geo, c.sigma);
    EXPECT_TRUE(testutil::sameBits(r.u, expected.u));
    EXPECT_TRUE(testutil::sameBits(r.v, expected.v));
    const std::string filters = "Filters not yet implemented\n";
    const size_t at = r.out.find(filters);
    EXPECT_EQ(at != std::string::npos, c.sigma > 0.0f) << r.out;
    if (at != std::string::npos) {
      EXPECT_EQ(r.out.find(filters, at + 1), std::string::npos);
    }
    size_t line = 0;
    for (const char* text : {"# scales = 7 \n", "Solver time = ", "MakeMatrix time = ", "Interp time = ",
                             "downsampling time = ", "memcpy time = "}) {
      line = r.out.find(text, line);
      EXPECT_NE(line, std::string::npos) << text << " in\n" << r.out;
    }
  }
}

// An eta for which the pyramid is undefined is refused by both forms of the stage before any level is computed.
TEST_F(SmallPair, EtaOutsideTheUnitIntervalIsRefused) {
  std::vector<float> u(w * h), v(w * h);
  for (float eta : {NAN, INFINITY, -INFINITY, 0.0f, -0.5f, 1.5f, 1e30f}) {
    SCOPED_TRACE(eta);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_THROW(variationalFlowTezmar(frame1.data, frame2.data, u.data(), v.data(), matchU.data(), matchV.data(),
                                       conf.data(), 1, h, w, 3, 0.0f, 30.0f, 300.0f, 5.0f, eta, 2, 4, 1),
                 EInvalidArgument);
    EXPECT_THROW(variationalFlow(frame1.data, frame2.data, u.data(), v.data(), nullptr, nullptr, nullptr, 1, h, w, 3,
                                 0.0f, 30.0f, 300.0f, 5.0f, eta, 2, 4, 1),
                 EInvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("must lie between 0 and 1"), std::string::npos);
  }
}

// A linear-iteration count too large to double still runs the refinement solves: they stop when converged, so
// any count beyond convergence gives the same flow.
TEST_F(SmallPair, HugeIterationCountStillRefines) {
  const FlowRun converged = run(conf, 300.0f, 0.9f, 1 << 20);
  const FlowRun huge = run(conf, 300.0f, 0.9f, 1 << 30);
  EXPECT_TRUE(testutil::sameBits(huge.u, converged.u));
  EXPECT_TRUE(testutil::sameBits(huge.v, converged.v));
}

TEST_F(SmallPair, RepeatedLevelSizesAreSkipped) {
  FlowRun r = run(conf, 300.0f, 0.99f);
  EXPECT_NE(r.out.find("Increase eta or increase minimum dimension\n"), std::string::npos);
  for (float x : r.u) ASSERT_TRUE(std::isfinite(x));
}

TEST_F(SmallPair, NoLevelToProcessIsRefused) {
  std::vector<float> u(w * h), v(w * h);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_THROW(variationalFlowTezmar(frame1.data, frame2.data, u.data(), v.data(), matchU.data(), matchV.data(),
                                     conf.data(), 1, h, w, 3, 0.0f, 30.0f, 300.0f, 5.0f, 1.0f, 2, 4, 1),
               EInvalidArgument);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("eta"), std::string::npos);
}

}  // namespace
