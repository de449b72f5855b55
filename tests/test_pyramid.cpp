#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/variational/Pyramid.h"

using testutil::DevicePlanes;

namespace {

// Takes width before height, while the kernel wants height first. No pitch is passed for conf, so
// its rows must be laid out like those of src.
std::vector<float> downsampled(DevicePlanes& src, int newWidth, int newHeight, DevicePlanes* conf = nullptr) {
  DevicePlanes out(newWidth, newHeight);
  downsample(src.get(), src.height(), src.width(), src.pitch(), out.get(), newHeight, newWidth, out.pitch(),
             conf ? conf->get() : nullptr);
  return out.download();
}

// The area average written out element by element from the footprint bounds, as the reference for the kernels.
std::vector<float> footprintAverage(const std::vector<float>& a, int w, int h, int nw, int nh,
                                    const std::vector<float>* conf) {
  std::vector<float> out(static_cast<size_t>(nw) * nh);
  const float sy = float(h) / float(nh), sx = float(w) / float(nw);
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      // The end of one target is computed by the same product as the start of the next, so they
      // agree bit for bit and no source strip is lost or counted twice. From 3 to 2 elements the
      // ratio is 1.5: target 0 covers 0 to 1.5 and target 1 covers 1.5 to 3.
      const float y0 = sy * float(y), y1 = sy * float(y + 1), x0 = sx * float(x), x1 = sx * float(x + 1);
      const int ys = int(std::floor(y0)), ye = int(std::floor(y1)), xs = int(std::floor(x0)), xe = int(std::floor(x1));
      float sum = 0.0f, wsum = 0.0f;
      // A bound on a whole number makes ye the element just past the footprint, with weight 0. For
      // the last target that can be row h, outside the plane, so the loop also stops at h.
      for (int j = ys; j <= ye && j < h; ++j)
        for (int i = xs; i <= xe && i < w; ++i) {
          const float c = conf ? (*conf)[j * w + i] : 0.0f;
          // Written as a negation so that a NaN confidence is skipped too. The skip comes before
          // the multiplication, since 0 times an infinite or NaN value would turn the sum into
          // NaN.
          if (conf && !(c > 0.0f)) continue;
          float wt = 1.0f;
          // The covered part of the first row: with y0 = 1.5 and j = 1 it is 1 + (1 - 1.5) = 0.5.
          // Regrouping the terms could round differently and break the bit comparison.
          if (y0 > float(j)) wt = float(j) + (1.0f - y0);
          if (x0 > float(i)) wt = (float(i) + (1.0f - x0)) * wt;
          if (j == ye) wt = wt * (y1 - float(ye));
          if (i == xe) wt = wt * (x1 - float(xe));
          if (conf) {
            sum = std::fma(a[j * w + i], c * wt, sum);
            wsum = std::fma(c, wt, wsum);
          } else {
            // A fused step rounds once, which decides the sign of tiny sums. Minus the smallest
            // denormal times 0.25, added to +0, gives -0 here; a separate multiplication would
            // round to -0 first, and adding that to +0 gives +0.
            sum = std::fma(a[j * w + i], wt, sum);
          }
        }
      // The plain sum is divided by the footprint area, 2.25 for a ratio of 1.5 on both axes, the
      // weighted one by the weights it used. With no positive confidence that is 0 / 0, so the
      // target becomes NaN.
      out[y * nw + x] = conf ? sum / wsum : sum / (sy * sx);
    }
  return out;
}

std::vector<float> upsampled(DevicePlanes& src, int newWidth, int newHeight, float scaleFactor) {
  DevicePlanes out(newWidth, newHeight);
  // A target position divided by scaleFactor gives the source position. The factor need not equal
  // the ratio of the plane sizes, and some tests pass one that differs.
  gInterpolate(out.get(), newHeight, newWidth, out.pitch(), src.get(), src.height(), src.width(), src.pitch(),
               scaleFactor);
  return out.download();
}

}  // namespace

TEST(Downsample, FourByFourGivesBlockMeans) {
  DevicePlanes src(4, 4, 1,
                   {1, 2, 7, 9,    //
                    3, 6, 4, 0,    //
                    10, 11, 5, 5,  //
                    13, 14, 6, 8});
  // The first block is (1 + 2 + 3 + 6) / 4 = 3. These sums and quotients are exact in float, so
  // plain equality is enough.
  EXPECT_EQ(downsampled(src, 2, 2), (std::vector<float>{3.0f, 5.0f, 12.0f, 6.0f}));
}

TEST(Downsample, ThreeByThreeWeighsHalfCoveredRowsAndColumns) {
  const std::vector<float> a = {1,  2,   4,   //
                                8,  16,  32,  //
                                64, 128, 256};
  DevicePlanes src(3, 3, 1, a);
  const std::vector<float> out = downsampled(src, 2, 2);
  // Target 0 covers source 0 .. 1.5 (weights 1, 0.5), target 1 covers 1.5 .. 3 (weights 0.5, 1).
  const float w[2][3] = {{1.0f, 0.5f, 0.0f}, {0.0f, 0.5f, 1.0f}};
  for (int ty = 0; ty < 2; ++ty)
    for (int tx = 0; tx < 2; ++tx) {
      float sum = 0.0f;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) sum += w[ty][j] * w[tx][i] * a[j * 3 + i];
      EXPECT_FLOAT_EQ(out[ty * 2 + tx], sum / 2.25f) << tx << "," << ty;
    }
  EXPECT_FLOAT_EQ(out[0], (1 + 0.5f * 2 + 0.5f * 8 + 0.25f * 16) / 2.25f);
}

TEST(Downsample, ConstantPlaneStaysConstant) {
  const int w = 37, h = 29;
  DevicePlanes src(w, h, 1, std::vector<float>(w * h, 42.5f));
  // Confidences start at 0.01, so no footprint is left without weight and none turns into NaN.
  DevicePlanes conf(w, h, 1, testutil::randomValues(w * h, 0.01f, 1.0f, 7));
  for (DevicePlanes* c : {static_cast<DevicePlanes*>(nullptr), &conf})
    for (float v : downsampled(src, 23, 17, c)) EXPECT_NEAR(v, 42.5f, 42.5f * 1e-5f);
  for (float v : upsampled(src, 2 * w - 3, 2 * h - 5, 2.0f)) EXPECT_NEAR(v, 42.5f, 42.5f * 1e-5f);
}

TEST(Downsample, ConfidenceWeightsAndSkipsNonPositiveConfidences) {
  const std::vector<float> a = {1,  2,  7, 9,  //
                                3,  6,  4, 0,  //
                                10, 11, 5, 5,  //
                                13, 14, 6, 8};
  const float nan = std::nanf("");
  const std::vector<float> c = {0,     0,    0,     0,     //
                                -1,    0,    0,     0.7f,  //
                                0.5f,  1,    0.25f, 2,     //
                                0.25f, 0.5f, nan,   1};
  DevicePlanes src(4, 4, 1, a), conf(4, 4, 1, c);
  const std::vector<float> out = downsampled(src, 2, 2, &conf);
  EXPECT_TRUE(std::isnan(out[0]));  // no positive confidence in the footprint
  EXPECT_FLOAT_EQ(out[1], 0.0f);    // only element (3, 1), of value 0, has a positive confidence
  EXPECT_FLOAT_EQ(out[2], (0.5f * 10 + 1 * 11 + 0.25f * 13 + 0.5f * 14) / 2.25f);
  EXPECT_FLOAT_EQ(out[3], (0.25f * 5 + 2 * 5 + 1 * 8) / 3.25f);  // a confidence that is not a number is left out
}

TEST(Downsample, SinglePositiveConfidenceYieldsThatValue) {
  const int w = 6, h = 6;
  std::vector<float> c(w * h, 0.0f);
  // Element (1, 4) falls in target column 1 / 3 = 0 and row 4 / 3 = 1, which is index 1 * 2 + 0 =
  // 2. Its weight cancels in the division and leaves the value itself.
  c[4 * w + 1] = 0.3f;
  DevicePlanes src(w, h, 1, testutil::randomValues(w * h, -50.0f, 50.0f, 3)), conf(w, h, 1, c);
  const std::vector<float> values = src.download();
  EXPECT_FLOAT_EQ(downsampled(src, 2, 2, &conf)[2], values[4 * w + 1]);
}

// Every level shape the kernels treat apart: ratios near 1 (footprints of 2 x 2, 3 x 3 where a bound falls on a
// whole number), whole-number and large ratios, the same size, levels narrower than a vector and widths with
// partial vector blocks. Sizes follow each other so that each call finds the footprints of another level, or of
// the same level from another source, cached; the last case returns to the first level.
TEST(Downsample, MatchesTheFootprintFormulaBitForBitAtEveryLevelShape) {
  struct Case {
    int w, h, nw, nh;
  };
  const Case cases[] = {{321, 243, 305, 231}, {64, 48, 32, 24}, {30, 45, 20, 30}, {640, 480, 21, 16},
                        {641, 480, 21, 16},   {17, 13, 17, 13}, {9, 40, 5, 7},    {200, 30, 77, 11},
                        {50, 40, 1, 1},       {97, 61, 40, 3},  {70, 90, 20, 24}, {321, 243, 305, 231},
                        {640, 60, 100, 9},    {640, 40, 62, 4}};
  unsigned seed = 20;
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(c.w) * c.h;
    std::vector<float> a = testutil::randomValues(n, -100.0f, 100.0f, ++seed);
    std::vector<float> conf = testutil::randomValues(n, -0.5f, 1.0f, ++seed);
    // Values that must not reach a result where their confidence is not positive, and confidences that are not
    // numbers.
    for (size_t i = 0; i < n; i += 7) {
      conf[i] = i % 2 ? 0.0f : testutil::kNaN;
      a[i] = i % 3 ? testutil::kNaN : INFINITY;
    }
    const std::vector<float> finite = testutil::randomValues(n, -100.0f, 100.0f, ++seed);
    // Products that round to -0, so that sums are -0: footprint elements a target does not have must not turn
    // them into +0.
    const std::vector<float> tiny(n, -std::numeric_limits<float>::denorm_min());
    DevicePlanes weights(c.w, c.h, 1, conf);
    auto expectFormula = [&](const std::vector<float>& values, bool weighted, const char* what) {
      DevicePlanes src(c.w, c.h, 1, values);
      EXPECT_TRUE(testutil::sameBits(downsampled(src, c.nw, c.nh, weighted ? &weights : nullptr),
                                     footprintAverage(values, c.w, c.h, c.nw, c.nh, weighted ? &conf : nullptr)))
          << c.w << " x " << c.h << " to " << c.nw << " x " << c.nh << ", " << what;
    };
    expectFormula(finite, false, "plain");
    expectFormula(a, true, "weighted");
    expectFormula(tiny, false, "plain, sums of -0");
    expectFormula(tiny, true, "weighted, sums of -0");
  }
}

// Planes downsampled together give each plane the bits of its own call, for every way the host form splits
// them (chunks of three, then two or one) and every form of a row (narrow and wide windows, transposed lanes,
// the tail), plain and weighted; with the confidence plane among the sources, as the match planes have it.
TEST(Downsample, PlanesTogetherHaveTheBitsOfOneCallEach) {
  struct Case {
    int w, h, nw, nh;
  };
  const Case cases[] = {{321, 243, 305, 231}, {640, 120, 200, 37}, {640, 480, 21, 16}, {9, 40, 5, 7}};
  unsigned seed = 40;
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(c.w) * c.h;
    std::vector<DevicePlanes> src;
    for (int p = 0; p < kMaxDownsamplePlanes; ++p)
      src.emplace_back(c.w, c.h, 1, testutil::randomValues(n, -100.0f, 100.0f, ++seed));
    DevicePlanes conf(c.w, c.h, 1, testutil::randomValues(n, -0.5f, 1.0f, ++seed));
    for (int planes : {kMaxDownsamplePlanes, 5, 4, 3, 2}) {
      for (bool weighted : {false, true}) {
        std::vector<const float*> sources;
        for (int p = 0; p < planes; ++p) sources.push_back(src[p].get());
        if (weighted) sources[1] = conf.get();
        std::vector<DevicePlanes> out;
        std::vector<float*> targets;
        for (int p = 0; p < planes; ++p) targets.push_back(out.emplace_back(c.nw, c.nh).get());
        downsamplePlanes(sources.data(), targets.data(), planes, c.h, c.w, src[0].pitch(), c.nh, c.nw, out[0].pitch(),
                         weighted ? conf.get() : nullptr);
        for (int p = 0; p < planes; ++p) {
          DevicePlanes& alone = p == 1 && weighted ? conf : src[p];
          EXPECT_TRUE(testutil::sameBits(out[p].download(), downsampled(alone, c.nw, c.nh, weighted ? &conf : nullptr)))
              << c.w << " x " << c.h << " to " << c.nw << " x " << c.nh << ", plane " << p << " of " << planes
              << (weighted ? ", weighted" : ", plain");
        }
      }
    }
  }
}

TEST(Interpolate, SamplesAtTargetPositionsDividedByTheScale) {
  DevicePlanes src(2, 2, 1,
                   {1, 2,  //
                    3, 5});
  // Target column 1 lies halfway between source columns 0 and 1; column 3 at 1.5 takes column 1 (clamped).
  EXPECT_EQ(upsampled(src, 4, 4, 2.0f), (std::vector<float>{1, 1.5f, 2, 2,         //
                                                            2, 2.75f, 3.5f, 3.5f,  //
                                                            3, 4, 5, 5,            //
                                                            3, 4, 5, 5}));
}

TEST(Interpolate, MatchesBilinearFormulaAtFractionalPositions) {
  const int w = 9, h = 7, ow = 10, oh = 8;
  const std::vector<float> s = testutil::randomValues(w * h, -10.0f, 10.0f, 11);
  DevicePlanes src(w, h, 1, s);
  const float scale = 1.0f / 0.95f;
  const std::vector<float> out = upsampled(src, ow, oh, scale);
  // Indices past the edge take the last column or row. Target column 9 samples at 9 * 0.95 = 8.55,
  // between column 8 and a column 9 that the source lacks.
  auto at = [&](int i, int j) { return double(s[std::min(j, h - 1) * w + std::min(i, w - 1)]); };
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      const double u = float(x) / scale, v = float(y) / scale;
      const int i = int(std::floor(u)), j = int(std::floor(v));
      const double a = u - i, b = v - j;
      const double ref = (1 - a) * (1 - b) * at(i, j) + a * (1 - b) * at(i + 1, j) + (1 - a) * b * at(i, j + 1) +
                         a * b * at(i + 1, j + 1);
      EXPECT_NEAR(out[y * ow + x], ref, 1e-5) << x << "," << y;
    }
}

TEST(ElementwiseLevelKernels, ScaleAndSetValueLeavePaddingUntouched) {
  const int w = 5, h = 3;
  DevicePlanes plane(w, h);
  ASSERT_GT(plane.pitch(), w);
  // Fills the padding as well, so a kernel writing past the width would change a 7 there.
  plane.fill(7.0f);
  Scale_kernel(plane.get(), h, w, plane.pitch(), 2.0f);
  std::vector<float> all = plane.downloadAll();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < plane.pitch(); ++x) EXPECT_EQ(all[y * plane.pitch() + x], x < w ? 14.0f : 7.0f);
  setValue_kernel(plane.get(), h, w, plane.pitch(), -3.0f);
  all = plane.downloadAll();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < plane.pitch(); ++x) EXPECT_EQ(all[y * plane.pitch() + x], x < w ? -3.0f : 7.0f);
}

TEST(Pyramid, SameBitsOnOneThreadAndOnAll) {
  const int w = 321, h = 243, nw = 305, nh = 231;
  DevicePlanes src(w, h, 1, testutil::randomValues(w * h, 0.0f, 255.0f, 5));
  std::vector<float> c = testutil::randomValues(w * h, -0.5f, 1.0f, 6);  // about a third not positive
  DevicePlanes conf(w, h, 1, c);
  // These sizes are 0.95 times 321 and 243, rounded, so the enlargement below samples column 320
  // at 320 * 0.95 = 304, the last column of this plane.
  DevicePlanes small(nw, nh, 1, testutil::randomValues(nw * nh, -3.0f, 3.0f, 8));
  testutil::expectSameBitsForThreadCounts([&] {
    std::vector<float> all = downsampled(src, nw, nh);
    for (float v : downsampled(src, nw, nh, &conf)) all.push_back(v);
    for (float v : downsampled(src, 20, 15, &conf)) all.push_back(v);  // a level far smaller than its source
    for (float v : upsampled(small, w, h, 1.0f / 0.95f)) all.push_back(v);
    return all;
  });
}

// A portable build holds a copy of the resampling per vector level: every copy the machine can run gives the
// bits of the base level's, for one plane and for planes together, plain and weighted, and for the upsampling.
TEST(Pyramid, SameBitsAtEveryVectorLevel) {
  if (!device::host::kVectorCopies) GTEST_SKIP() << "this build compiles the resampling for one instruction set";
  const int w = 321, h = 243, nw = 305, nh = 231;
  DevicePlanes src(w, h, 1, testutil::randomValues(w * h, 0.0f, 255.0f, 5));
  DevicePlanes conf(w, h, 1, testutil::randomValues(w * h, -0.5f, 1.0f, 6));
  DevicePlanes small(nw, nh, 1, testutil::randomValues(nw * nh, -3.0f, 3.0f, 8));
  std::vector<DevicePlanes> together;
  for (int p = 0; p < kMaxDownsamplePlanes; ++p) together.emplace_back(nw, nh);
  auto compute = [&] {
    std::vector<float> all = downsampled(src, nw, nh);
    for (float v : downsampled(src, nw, nh, &conf)) all.push_back(v);
    for (float v : downsampled(src, 20, 15, &conf)) all.push_back(v);
    std::vector<const float*> sources(kMaxDownsamplePlanes, src.get());
    sources[1] = conf.get();
    std::vector<float*> targets;
    for (DevicePlanes& t : together) targets.push_back(t.get());
    downsamplePlanes(sources.data(), targets.data(), kMaxDownsamplePlanes, h, w, src.pitch(), nh, nw,
                     together[0].pitch(), conf.get());
    for (DevicePlanes& t : together)
      for (float v : t.download()) all.push_back(v);
    for (float v : upsampled(small, w, h, 1.0f / 0.95f)) all.push_back(v);
    releaseDownsampleTables();  // as the stage does after every run
    return all;
  };
  device::host::setVectorLevel(device::host::VectorLevel::Base);
  const std::vector<float> base = compute();
  testutil::forEachVectorLevel([&] { EXPECT_TRUE(testutil::sameBits(compute(), base)); });
}

TEST(Pyramid, RefusesUnusableArguments) {
  DevicePlanes a(4, 4), b(8, 8);
  EXPECT_THROW(downsample(a.get(), 4, 4, a.pitch(), b.get(), 8, 8, b.pitch(), nullptr), EInvalidArgument);
  EXPECT_THROW(downsample(b.get(), 8, 8, 2, a.get(), 4, 4, a.pitch(), nullptr), EInvalidArgument);
  EXPECT_THROW(downsample(b.get(), 8, 8, b.pitch(), b.get(), 4, 4, b.pitch(), nullptr), EInvalidArgument);
  DevicePlanes d(8, 8);
  const float* sources[] = {b.get(), d.get()};
  float* targets[] = {a.get(), b.get()};  // the second target is the first source
  EXPECT_THROW(downsamplePlanes(sources, targets, 2, 8, 8, b.pitch(), 4, 4, a.pitch(), nullptr), EInvalidArgument);
  float* sameTwice[] = {a.get(), a.get()};
  EXPECT_THROW(downsamplePlanes(sources, sameTwice, 2, 8, 8, b.pitch(), 4, 4, a.pitch(), nullptr), EInvalidArgument);
  EXPECT_THROW(downsamplePlanes(sources, targets, 0, 8, 8, b.pitch(), 4, 4, a.pitch(), nullptr), EInvalidArgument);
  EXPECT_THROW(gInterpolate(b.get(), 8, 8, b.pitch(), a.get(), 4, 4, a.pitch(), 0.0f), EInvalidArgument);
  EXPECT_THROW(gInterpolate(b.get(), 8, 8, b.pitch(), a.get(), 4, 4, a.pitch(), std::nanf("")), EInvalidArgument);
  EXPECT_THROW(gInterpolate(b.get(), 8, 8, b.pitch(), nullptr, 4, 4, a.pitch(), 2.0f), EInvalidArgument);
  EXPECT_THROW(Scale_kernel(a.get(), -1, 4, a.pitch(), 2.0f), EInvalidArgument);
  EXPECT_NO_THROW(setValue_kernel(nullptr, 0, 4, 4, 1.0f));  // an empty plane is nothing to do
}

TEST(PyramidDeathTest, PendingDeviceErrorEndsInterpolationWithItsTag) {
  // This style starts the test program anew for the child process instead of carrying on from a
  // bare fork, which matters once worker threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DevicePlanes a(2, 2), b(4, 4);
  // Freeing the address of a stack variable leaves a device error pending, and the gInterpolate
  // call after it reports the error and exits with 1. Both run in a child process, so other tests
  // do not inherit the error.
  int notDeviceMemory = 0;
  EXPECT_EXIT(
      {
        device::free(&notDeviceMemory);
        gInterpolate(b.get(), 4, 4, b.pitch(), a.get(), 2, 2, a.pitch(), 2.0f);
      },
      ::testing::ExitedWithCode(1), "Cuda error: Inteprolation in file 'OpticalFlowGPU' in line [0-9]+ : ");
}
