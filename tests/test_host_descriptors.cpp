// Host HOG planes, cornerness and edge strength: the exact bin rules, the clamped cornerness radicand, refused
// empty frames, the agreement with the device stage on a real frame, and the host re-check of device matches
// on fixtures whose searches are decided by the colour test alone.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "gpu/matching/HOGMatch.h"
#include "pipeline/HostDescriptors.h"
#include "pipeline/HostMatchCheck.h"
#include "test_util.h"

namespace {

constexpr int kBins = 15;

CTensor<float> frameOf(int w, int h, int planes, float (*value)(int x, int y, int c)) {
  CTensor<float> f(w, h, planes);
  for (int c = 0; c < planes; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f(x, y, c) = value(x, y, c);
  return f;
}

int strongestBin(const CTensor<float>& hog, int x, int y) {
  int best = 0;
  for (int b = 1; b < kBins; ++b)
    if (hog(x, y, b) > hog(x, y, best)) best = b;
  return best;
}

// Sum of |a - b| over sum of |b|, over the pixels at least `margin` from the border.
double relativeL1(const float* a, const float* b, int w, int h, int planes, int margin) {
  double diff = 0.0, size = 0.0;
  for (int p = 0; p < planes; ++p)
    for (int y = margin; y < h - margin; ++y)
      for (int x = margin; x < w - margin; ++x) {
        const size_t i = (static_cast<size_t>(p) * h + y) * w + x;
        diff += std::fabs(static_cast<double>(a[i]) - b[i]);
        size += std::fabs(static_cast<double>(b[i]));
      }
  return diff / size;
}

float meanOf(const float* v, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum / static_cast<float>(n);
}

double correlation(const float* a, const float* b, size_t n) {
  double ma = 0.0, mb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

}  // namespace

// A gradient of one direction everywhere: its bin holds the most after the smoothing across bins. The
// direction pi (values falling to the right) is bin 0, not a sixteenth bin.
TEST(HostHOG, GradientDirectionSelectsTheBin) {
  const struct {
    const char* name;
    float (*value)(int x, int y, int c);
    int bin;
  } cases[] = {
      {"falling along x (a = pi)", [](int x, int, int) { return 200.0f - 2.0f * x; }, 0},
      {"rising along x (a = 0)", [](int x, int, int) { return 2.0f * x; }, 7},
      {"rising along y (a = pi/2)", [](int, int y, int) { return 3.0f * y; }, 11},
      {"falling along y (a = -pi/2)", [](int, int y, int) { return 100.0f - 3.0f * y; }, 3},
  };
  for (const auto& c : cases) {
    CTensor<float> hog;
    computeHOG(frameOf(30, 20, 3, c.value), hog);
    ASSERT_EQ(hog.zSize, kBins);
    EXPECT_EQ(strongestBin(hog, 15, 10), c.bin) << c.name;
  }
}

// A zero gradient adds nothing: a constant frame has empty histograms, and a constant plane beside a ramp
// leaves the ramp's histograms as they are.
TEST(HostHOG, ZeroGradientAddsNothing) {
  CTensor<float> hog;
  computeHOG(frameOf(12, 9, 3, [](int, int, int c) { return 40.0f + c; }), hog);
  for (size_t i = 0; i < hog.count(); ++i) ASSERT_EQ(hog.data[i], 0.0f);
  CTensor<float> ramp, rampAndFlat;
  computeHOG(frameOf(12, 9, 1, [](int x, int, int) { return 5.0f * x; }), ramp);
  computeHOG(frameOf(12, 9, 2, [](int x, int, int c) { return c == 0 ? 5.0f * x : 7.0f; }), rampAndFlat);
  EXPECT_TRUE(testutil::sameBits(ramp.data, rampAndFlat.data, ramp.count()));
}

// Edge strength is 0 on a constant frame; frames without pixels or planes are refused by all three.
TEST(HostDescriptors, ConstantFrameHasNoEdgesAndEmptyFramesAreRefused) {
  EXPECT_EQ(edgeStrength(frameOf(7, 5, 3, [](int, int, int) { return 9.0f; })), 0.0f);
  EXPECT_GT(edgeStrength(frameOf(7, 5, 3, [](int x, int, int) { return x * 30.0f; })), 0.0f);
  for (const CTensor<float>& empty : {CTensor<float>(0, 5, 3), CTensor<float>(5, 0, 3), CTensor<float>(5, 5, 0)}) {
    CTensor<float> hog;
    CMatrix<float> conf;
    EXPECT_THROW(edgeStrength(empty), EInvalidArgument);
    EXPECT_THROW(computeHOG(empty, hog), EInvalidArgument);
    EXPECT_THROW(computeConfidence(empty, empty, conf), EInvalidArgument);
  }
}

// jxx and jyy one ulp apart, jxy = 0: the radicand rounds below 0 and counts as 0, so the value is mag * t.
TEST(HostCornerness, NearlyIsotropicTensorGivesAFiniteValue) {
  const float a = 0x1.20ccc4p+0f, d = 0x1.20ccc6p+0f, m = 2.0f;
  const float t = (a + d) * 0.5f;
  ASSERT_LT(t * t + 0.0f - a * d, 0.0f);  // the fixture rounds negative
  EXPECT_EQ(cornernessOf(a, 0.0f, d, m), m * t);
  CMatrix<float> conf;
  const CTensor<float> flat = frameOf(10, 10, 3, [](int, int, int) { return 3.0f; });
  computeConfidence(flat, flat, conf);
  for (size_t i = 0; i < conf.count(); ++i) ASSERT_EQ(conf.data[i], 0.0f);
}

// The host planes use mirrored derivative borders, shrinking box means, a mirrored orientation smoothing with
// a wrap of the end bins and recursive Gaussian smoothing; the device stage clamps, smooths the bins
// circularly and uses a finite Gaussian. Away from the border the two agree to a few per cent.
TEST(HostDescriptors, CloseToTheDeviceStageOnARealFrame) {
  TEZMAR_REQUIRE_DATA();
  CTensor<float> frame;
  frame.readFromPPM((testutil::dataDir() + "/middlebury/RubberWhale/frame10.ppm").c_str());
  const int w = frame.xSize, h = frame.ySize;
  CTensor<float> hog;
  computeHOG(frame, hog);
  std::vector<float> deviceHog(static_cast<size_t>(kBins) * w * h);
  testing::internal::CaptureStdout();
  ComputeHOGGPU(frame.data, deviceHog.data(), 3, w, h);
  testing::internal::GetCapturedStdout();
  const double hogDiff = relativeL1(hog.data, deviceHog.data(), w, h, kBins, 16);

  CMatrix<float> conf;
  computeConfidence(frame, frame, conf);
  std::vector<float> deviceConf(static_cast<size_t>(w) * h);
  computeConfidenceGPU(frame.data, nullptr, deviceConf.data(), h, w, 3);
  const double confDiff = relativeL1(conf.data, deviceConf.data(), w, h, 1, 16);
  // The smaller eigenvalue is a difference of close numbers, so the two Gaussians show more in it than in the
  // HOG planes; what matters downstream is the cornerness test of the sample points, which agrees nearly
  // everywhere.
  const float hostMean = meanOf(conf.data, conf.count()), deviceMean = meanOf(deviceConf.data(), deviceConf.size());
  int same = 0, points = 0;
  for (int y = 12; y < h - 12; y += 4)
    for (int x = 12; x < w - 12; x += 4, ++points)
      same += (conf(x, y) >= 0.125f * hostMean) == (deviceConf[y * w + x] >= 0.125f * deviceMean);
  const double corr = correlation(conf.data, deviceConf.data(), conf.count());
  std::printf(
      "host against device: HOG relative L1 %.4f; cornerness relative L1 %.4f, correlation %.4f, means %.1f "
      "and %.1f, same cornerness test at %d of %d sample points\n",
      hogDiff, confDiff, corr, hostMean, deviceMean, same, points);
  EXPECT_LT(hogDiff, 0.03);
  EXPECT_LT(confDiff, 0.3);
  EXPECT_GT(corr, 0.95);
  EXPECT_NEAR(hostMean / deviceMean, 1.0, 0.15);
  EXPECT_GT(same, 0.9 * points);
}
