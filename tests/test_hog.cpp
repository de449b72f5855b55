// HOG planes and the cornerness map: bin assignment, circular orientation smoothing, the clamped 7 x 7 mean,
// channel sums, and the cornerness of flat, ramp and nearly isotropic neighbourhoods.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
#include "gpu/filters/Filters.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/matching/HOGMatch_kernel.h"
#include "test_util.h"

namespace {

constexpr int kOri = 15;
constexpr float kTaps[3] = {0.238994271f, 0.522011459f, 0.238994271f};

// The 15 HOG planes of a dense host image.
std::vector<float> hogOf(std::vector<float> image, int nChan, int width, int height) {
  std::vector<float> hog(static_cast<size_t>(kOri) * width * height, -1.0f);
  ComputeHOGGPU(image.data(), hog.data(), nChan, width, height);
  return hog;
}

int64_t ulpDistance(float a, float b) {
  auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
  };
  return std::llabs(ordered(a) - ordered(b));
}

// The kernel sequence a GPU runs for gComputeHOG, here on the host: the magnitudes added into zeroed planes of
// their bins, the orientation smoothing, then the box filter along x and along y through a plane between.
void hogByPlanes(float* image, float* hog, int nChan, int nOri, int height, int width, int pitch) {
  const size_t plane = static_cast<size_t>(pitch) * height;
  std::vector<float> dx(plane), dy(plane), binned(plane * nOri, 0.0f);
  float derivative[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < nChan; ++c) {
    gConvolveX(dx.data(), image + c * plane, height, width, pitch, derivative, 3);
    gConvolveY(dy.data(), image + c * plane, height, width, pitch, derivative, 3);
    device::launchRows(width, height,
                       computeHOG_kernel{dx.data(), dy.data(), binned.data(), nOri, height, width, pitch});
  }
  ASSERT_EQ(device::copyToTable(device::Table::Filter, kTaps, 3), device::kSuccess);
  device::launch2D(width, nOri * height, zFilter_kernel{binned.data(), hog, nOri, height, width, pitch});
  float box[7];
  for (float& tap : box) tap = 0.142857149f;
  for (int o = 0; o < nOri; ++o) {
    gConvolveX(binned.data() + o * plane, hog + o * plane, height, width, pitch, box, 7);
    gConvolveY(hog + o * plane, binned.data() + o * plane, height, width, pitch, box, 7);
  }
}

}  // namespace

TEST(HOGKernel, GradientDirectionSelectsTheBin) {
  struct Case {
    float gx, gy;
    int bin;
  } cases[] = {
      {1.0f, 0.0f, 7},    // theta 0
      {-1.0f, 0.0f, 0},   // theta +pi: quotient 15 wraps to 0
      {-1.0f, -0.0f, 0},  // theta -pi: tiny negative quotient truncates to 0
      {0.0f, 1.0f, 11},  {0.0f, -1.0f, 3}, {1.0f, 1.0f, 9}, {-1.0f, 1.0f, 13}, {1.0f, -1.0f, 5}, {3.0f, 4.0f, 9},
  };
  for (const Case& c : cases) {
    float hog[kOri] = {};
    computeHOG_kernel k{&c.gx, &c.gy, hog, kOri, 1, 1, 1};
    k(0, 0);
    k(0, 0);  // a second channel with the same gradient adds into the same bin
    const float m = std::sqrt(c.gx * c.gx + c.gy * c.gy);
    for (int o = 0; o < kOri; ++o)
      EXPECT_EQ(hog[o], o == c.bin ? m + m : 0.0f) << "gradient (" << c.gx << ", " << c.gy << ") bin " << o;
  }
  const float zero = 0.0f, negZero = -0.0f;
  float hog[kOri] = {};
  computeHOG_kernel{&zero, &negZero, hog, kOri, 1, 1, 1}(0, 0);
  for (float h : hog) EXPECT_EQ(h, 0.0f);
}

// The host form of a row bins and adds every gradient as the per-pixel form does, to the bit: random
// gradients, the axes and diagonals, the +-pi edges, zeros of both signs (not added), infinities and NaN, in a row
// that ends inside a vector.
TEST(HOGKernel, RowFormHasTheBitsOfThePixelForm) {
  const float inf = INFINITY, nan = std::nanf("");
  std::vector<float> gx = testutil::randomValues(300, -50.0f, 50.0f, 3),
                     gy = testutil::randomValues(300, -50.0f, 50.0f, 4);
  const float special[][2] = {{1, 0},     {-1, 0},  {-1, -0.0f}, {0, 1},      {0, -1},  {1, 1},
                              {-1, 1},    {0, 0},   {-0.0f, 0},  {0, -0.0f},  {inf, 1}, {1, -inf},
                              {inf, inf}, {nan, 1}, {1, nan},    {-3, 1e-30f}};
  for (size_t k = 0; k < sizeof special / sizeof special[0]; ++k) gx[7 * k] = special[k][0], gy[7 * k] = special[k][1];
  const int width = static_cast<int>(gx.size()) - 5;
  std::vector<float> byRow(kOri * gx.size(), 0.5f), byPixel = byRow;
  const computeHOG_kernel rowKernel{gx.data(), gy.data(), byRow.data(), kOri, 1, width, static_cast<int>(gx.size())};
  const computeHOG_kernel pixelKernel{
      gx.data(), gy.data(), byPixel.data(), kOri, 1, width, static_cast<int>(gx.size())};
  rowKernel.row(0, width);
  for (int x = 0; x < width; ++x) pixelKernel(x, 0);
  EXPECT_TRUE(testutil::sameBits(byRow, byPixel));
#if defined(__AVX512F__)
  // The angles themselves, which decide the bins only near their bounds.
  for (size_t x = 0; x + 16 <= gx.size(); x += 16) {
    float lanes[16];
    _mm512_storeu_ps(lanes, hogmatch::atan2Lanes(_mm512_loadu_ps(&gy[x]), _mm512_loadu_ps(&gx[x])));
    for (int l = 0; l < 16; ++l)
      EXPECT_TRUE(testutil::sameBits(lanes[l], hogmatch::atan2Single(gy[x + l], gx[x + l])))
          << "(" << gx[x + l] << ", " << gy[x + l] << ")";
  }
#endif
}

TEST(HOGKernel, ArcTangentStaysWithinThreeUlpOfTheLibrary) {
  int64_t worst = 0;
  for (int i = 0; i <= 200000; ++i) {
    const double t = -M_PI + 2.0 * M_PI * i / 200000.0;
    for (float r : {1e-3f, 1.0f, 250.0f}) {
      const float x = static_cast<float>(std::cos(t)) * r, y = static_cast<float>(std::sin(t)) * r;
      const float expected = static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
      worst = std::max(worst, ulpDistance(hogmatch::atan2Single(y, x), expected));
    }
  }
  EXPECT_LE(worst, 3);
  EXPECT_EQ(hogmatch::atan2Single(0.0f, 2.0f), 0.0f);
  EXPECT_EQ(hogmatch::atan2Single(0.0f, -2.0f), static_cast<float>(M_PI));
  EXPECT_EQ(hogmatch::atan2Single(-0.0f, -2.0f), -static_cast<float>(M_PI));
  EXPECT_EQ(hogmatch::atan2Single(2.0f, 0.0f), static_cast<float>(M_PI / 2));
}

TEST(HOGKernel, OrientationSmoothingIsCircular) {
  const testutil::HostBackendOnly host;  // the kernel reads the host copy of the taps
  ASSERT_EQ(device::copyToTable(device::Table::Filter, kTaps, 3), device::kSuccess);
  const float m = 3.0f;
  for (int bin : {14, 0}) {
    float in[kOri] = {}, out[kOri];
    in[bin] = m;
    for (int o = 0; o < kOri; ++o) zFilter_kernel{in, out, kOri, 1, 1, 1}(0, o);
    const int below = (bin + kOri - 1) % kOri, above = (bin + 1) % kOri;
    for (int o = 0; o < kOri; ++o) {
      const float expected = o == below ? kTaps[2] * m : o == bin ? m * kTaps[1] : o == above ? kTaps[0] * m : 0.0f;
      EXPECT_EQ(out[o], expected) << "mass in bin " << bin << ", output bin " << o;
    }
  }
}

// A step I = 10 for x >= 1: the +x gradient (magnitude 5) sits in columns 0 and 1 only (one-sided at the
// border). The clamped 7 x 7 mean counts the border column four times at x = 0; columns 5 and beyond see no
// gradient within 3 pixels and are exactly 0.
TEST(HOG, BoxMeanClampsAtTheBorderAndChannelsAddIntoTheirBins) {
  const int w = 10, h = 8;
  std::vector<float> image(2 * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      image[y * w + x] = x >= 1 ? 10.0f : 0.0f;          // gradient along +x: bin 7
      image[w * h + y * w + x] = x >= 1 ? 0.0f : 10.0f;  // gradient along -x: bin 0
    }
  const int hits[w] = {5, 4, 3, 2, 1, 0, 0, 0, 0, 0};  // clamped window positions that see columns 0 and 1
  for (int nChan : {1, 2}) {
    const std::vector<float> hog = hogOf(image, nChan, w, h);
    auto at = [&](int o, int x, int y) { return hog[(static_cast<size_t>(o) * h + y) * w + x]; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float mean = 5.0f * hits[x] / 7.0f;
        for (int o = 0; o < kOri; ++o) {
          float expected = 0.0f;
          if (o >= 6 && o <= 8) expected = kTaps[8 - o] * mean;  // bin 7 smoothed into 6, 7, 8
          if (nChan == 2 && (o == 14 || o <= 1)) expected = kTaps[o == 14 ? 2 : 1 - o] * mean;
          if (expected == 0.0f)
            EXPECT_EQ(at(o, x, y), 0.0f) << "nChan " << nChan << " bin " << o << " at " << x << "," << y;
          else
            EXPECT_NEAR(at(o, x, y), expected, 1e-5f * expected)
                << "nChan " << nChan << " bin " << o << " at " << x << "," << y;
        }
        if (nChan == 2) {
          EXPECT_EQ(at(7, x, y), at(0, x, y));  // equal magnitudes, mirrored bins
        }
      }
  }
}

// The host backend forms the planes row by row; each element must have the bits of the kernel sequence: frames
// whose rows split unevenly over the threads, frames shorter than the box and one column wide, few orientations
// (the circular smoothing wrapping onto itself), on one and several threads and with every row a piece of its
// own (the reversed launch order, which also runs the per-pixel form of the binning). Integer values on the left
// half give zero gradients and gradients along the axes and diagonals. The row padding holds NaN in the image,
// which must reach no output. The planes start with a marker where the sequence starts with zeroed planes: the
// row form must write every element, the padding with 0.
TEST(HOG, RowByRowFormHasTheBitsOfTheKernelSequence) {
  using device::host::LaunchOrder;
  const testutil::HostBackendOnly host;
  struct Case {
    int width, height, pitch, nChan, nOri;
  } cases[] = {{150, 61, 157, 3, 15}, {37, 29, 37, 3, 15}, {70, 5, 80, 1, 2},
               {1, 9, 3, 2, 1},       {19, 2, 19, 3, 15},  {40, 33, 41, 2, 3}};
  const struct Run {
    int threads;
    LaunchOrder order;
  } runs[] = {{1, LaunchOrder::Forward}, {3, LaunchOrder::Forward}, {4, LaunchOrder::Reversed}};
  for (const Case& c : cases) {
    const size_t plane = static_cast<size_t>(c.pitch) * c.height;
    std::vector<float> image =
        testutil::randomValues(plane * c.nChan, 0.0f, 4.0f, static_cast<unsigned>(c.width * 100 + c.height));
    for (size_t i = 0; i < image.size(); ++i) {
      const int x = static_cast<int>(i % c.pitch);
      if (x >= c.width)
        image[i] = std::nanf("");
      else if (2 * x < c.width)
        image[i] = std::floor(image[i]);
    }
    std::vector<float> expected(plane * c.nOri, 0.0f);
    hogByPlanes(image.data(), expected.data(), c.nChan, c.nOri, c.height, c.width, c.pitch);
    for (const Run& r : runs) {
      std::vector<float> hog(plane * c.nOri, -7.0f);
      device::setHostThreads(r.threads);
      device::host::setLaunchOrder(r.order);
      gComputeHOG(image.data(), hog.data(), c.nChan, c.nOri, c.height, c.width, c.pitch);
      device::host::setLaunchOrder(LaunchOrder::Forward);
      device::setHostThreads(0);
      EXPECT_TRUE(testutil::sameBits(hog, expected))
          << c.width << " x " << c.height << ", " << c.nChan << " channels, " << c.nOri << " bins, " << r.threads
          << " threads" << (r.order == LaunchOrder::Reversed ? ", reversed" : "");
    }
  }
}

TEST(HOG, OnePixelImageGivesFifteenZeroPlanes) {
  testing::internal::CaptureStdout();
  const std::vector<float> hog = hogOf({42.0f, 7.0f, 1.0f}, 3, 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hog end\n");
  ASSERT_EQ(hog.size(), 15u);
  for (float v : hog) EXPECT_EQ(v, 0.0f);
}

TEST(HOG, RefusesImpossibleSizes) {
  std::vector<float> buffer(16 * 15);
  EXPECT_THROW(ComputeHOGGPU(buffer.data(), buffer.data(), 3, 0, 4), EInvalidArgument);
  EXPECT_THROW(ComputeHOGGPU(buffer.data(), buffer.data(), 0, 4, 4), EInvalidArgument);
  EXPECT_THROW(computeConfidenceGPU(buffer.data(), nullptr, buffer.data(), -1, 4, 3), EInvalidArgument);
}

// Constant images and images that vary along one axis only have a zero smaller eigenvalue (exactly, since
// the square root of a rounded square returns the value), so their cornerness is 0 however strong the
// gradient; a corner gives positive values.
TEST(Cornerness, ZeroOnFlatImagesAndRampsPositiveAtCorners) {
  const int w = 40, h = 30;
  struct Case {
    const char* name;
    float (*value)(int x, int y, int c);
    bool corner;
  } cases[] = {
      {"constant", [](int, int, int c) { return 50.0f + c; }, false},
      {"ramp along x", [](int x, int, int c) { return 3.0f * x + c; }, false},
      {"ramp along y", [](int, int y, int c) { return 2.0f * y * (c + 1); }, false},
      {"quadrant", [](int x, int y, int c) { return x >= 20 && y >= 15 ? 200.0f - c : 0.0f; }, true},
  };
  for (const Case& c : cases) {
    std::vector<float> image(3 * w * h), conf(w * h, -1.0f);
    for (int ch = 0; ch < 3; ++ch)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image[(ch * h + y) * w + x] = c.value(x, y, ch);
    computeConfidenceGPU(image.data(), nullptr, conf.data(), h, w, 3);
    float largest = 0.0f;
    for (float v : conf) {
      ASSERT_TRUE(std::isfinite(v)) << c.name;
      if (!c.corner) {
        ASSERT_EQ(v, 0.0f) << c.name;
      }
      largest = std::max(largest, v);
    }
    if (c.corner) {
      EXPECT_GT(conf[15 * w + 20], 0.5f * largest) << c.name;
    }
  }
}

// a and d one ulp apart, b = 0: h * h rounds below a * d, so the radicand is negative. Clamped at 0, the
// smaller eigenvalue is h and the value m * h, not NaN.
TEST(Cornerness, NearlyIsotropicTensorGivesAFiniteValue) {
  const float a = 0x1.20ccc4p+0f, d = 0x1.20ccc6p+0f, b = 0.0f, m = 2.0f;
  const float hv = static_cast<float>(static_cast<double>(a + d) * 0.5);
  ASSERT_LT(hv * hv - (a * d - b * b), 0.0f);  // the fixture rounds negative
  float conf = -1.0f;
  computeConfidence_kernel{&a, &b, &d, &m, &conf, 1, 1, 1}(0, 0);
  EXPECT_EQ(conf, m * hv);
}
