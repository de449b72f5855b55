// Gaussian taps and the separable device convolution, held against straightforward loops of the clamp-to-edge
// correlation on the host backend.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
#include "gpu/filters/Filters.h"
#include "gpu/filters/Filters_kernel.h"

using testutil::DevicePlanes;

namespace {

using testutil::comparePlane;
using testutil::kPadding;

// out(x, y) = sum over k of mask[k] * in(x - L/2 + k, y) (or along y), samples clamped into the plane, fused
// multiply-adds in ascending k.
std::vector<float> correlate(const std::vector<float>& in, int width, int height, const std::vector<float>& mask,
                             bool alongRows) {
  // Integer division puts the centre tap at index length / 2, so an even mask reaches one sample
  // further back than forward: length 4 covers offsets -2 to 1, length 3 covers -1 to 1.
  const int length = static_cast<int>(mask.size());
  std::vector<float> out(in.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < length; ++k) {
        int sx = x, sy = y;
        (alongRows ? sx : sy) += k - length / 2;
        // Clamping repeats the edge sample for taps that fall outside. With width 1 the whole row
        // mask reads the same sample.
        sx = std::min(std::max(sx, 0), width - 1);
        sy = std::min(std::max(sy, 0), height - 1);
        // The fused multiply-add rounds once per tap. Since float sums depend on rounding and
        // order, changing either here could shift the last bits of the expected values.
        acc = std::fma(mask[k], in[sy * width + sx], acc);
      }
      out[y * width + x] = acc;
    }
  return out;
}

class Filters : public ::testing::Test {
protected:
  // Tests of this fixture switch the host thread count. Googletest runs this after a failed
  // assertion too, so the setting doesn't leak into the next test.
  void TearDown() override { device::setHostThreads(0); }
};

// Single-column and single-row planes, widths just around 16 and 64, and two larger planes. Many
// sides are shorter than the 25-tap mask used below, so both borders clamp within one output
// sample.
const std::pair<int, int> kSizes[] = {{17, 18}, {18, 17}, {1, 18}, {17, 1}, {1, 1},    {2, 9},
                                      {16, 3},  {63, 5},  {64, 4}, {65, 7}, {130, 40}, {200, 100}};

// Every size, mask length (both routes: short masks, 8 taps and more, in place), direction and thread count.
TEST_F(Filters, ConvolutionIsTheClampToEdgeCorrelation) {
  for (auto [width, height] : kSizes)
    for (int length : {3, 4, 5, 7, 8, 25}) {
      const std::vector<float> in =
          testutil::randomValues(size_t(width) * height, -100.0f, 100.0f, width * 131 + height);
      std::vector<float> mask = testutil::randomValues(length, -1.0f, 1.0f, length);
      for (bool alongRows : {true, false}) {
        // Computed once per direction and shared by the four runs below, so in-place and threaded
        // results are held to the same reference.
        const std::vector<float> expected = correlate(in, width, height, mask, alongRows);
        for (bool inPlace : {false, true})
          for (int threads : {1, 0}) {
            SCOPED_TRACE(::testing::Message()
                         << width << " x " << height << ", " << length << " taps, " << (alongRows ? "rows" : "columns")
                         << (inPlace ? ", in place" : "") << ", threads " << threads);
            device::setHostThreads(threads);
            // Fresh planes for each run, because an in-place run overwrites its source.
            DevicePlanes source(width, height, 1, kPadding), target(width, height, 1, kPadding);
            source.upload(in);
            DevicePlanes& out = inPlace ? source : target;
            auto convolve = alongRows ? gConvolveX : gConvolveY;
            // Height comes before width in this call, and one pitch serves both planes. The pitch
            // counts floats, not bytes, as the y * pitch + x indexing of downloaded planes shows.
            convolve(out.get(), source.get(), height, width, source.pitch(), mask.data(), length);
            EXPECT_EQ(comparePlane(out.downloadAll(), out.pitch(), expected, width, height), "");
            // Out of place, the source must come back unchanged. In place it holds the result, so
            // there is nothing to compare.
            if (!inPlace) {
              EXPECT_EQ(comparePlane(source.downloadAll(), source.pitch(), in, width, height), "");
            }
          }
      }
    }
  EXPECT_EQ(device::getLastError(), device::kSuccess);
}

// Inside the ramp the result is 0.5 * (x + 1) - 0.5 * (x - 1) = 1. At x = 0 the left sample clamps
// to 0, giving 0.5 * (1 - 0) = 0.5, and at x = 5 the right one clamps to 5, giving 0.5 * (5 - 4) =
// 0.5. The positive sign also shows that the mask is not flipped: a true convolution would give -1
// inside.
TEST_F(Filters, CentralDifferenceOfARamp) {
  const int width = 6, height = 2;
  std::vector<float> ramp(width * height);
  for (int i = 0; i < width * height; ++i) ramp[i] = static_cast<float>(i % width);
  DevicePlanes in(width, height, 1, kPadding), out(width, height, 1, kPadding);
  in.upload(ramp);
  float mask[3] = {-0.5f, 0.0f, 0.5f};
  gConvolveX(out.get(), in.get(), height, width, in.pitch(), mask, 3);
  const std::vector<float> expected = {0.5f, 1, 1, 1, 1, 0.5f, 0.5f, 1, 1, 1, 1, 0.5f};
  EXPECT_EQ(comparePlane(out.downloadAll(), out.pitch(), expected, width, height), "");
}

// The host row forms against the per-element kernel bodies that the device runs.
TEST_F(Filters, RowFormsMatchThePerElementBodies) {
  const testutil::HostBackendOnly host;  // both forms on the host, reading the host copy of the taps
  // 301 taps exceed the longest side in kSizes, 200, so clamping at both ends is covered at each
  // size.
  for (auto [width, height] : kSizes)
    for (int length : {1, 3, 6, 7, 25, 301}) {
      SCOPED_TRACE(::testing::Message() << width << " x " << height << ", " << length << " taps");
      const std::vector<float> in = testutil::randomValues(size_t(width) * height, -100.0f, 100.0f, 3 * width + height);
      const std::vector<float> mask = testutil::randomValues(length, -1.0f, 1.0f, 11 * length);
      // The kernels below receive only the tap count and read the taps from this table, so the
      // copy has to come before the launches. A failed copy ends the test, as the launches would
      // otherwise run on other taps.
      ASSERT_EQ(device::copyToTable(device::Table::Filt, mask.data(), length), 0);
      std::vector<float> byRows(in.size()), byElements(in.size());
      // Two kernels with the same input and separate outputs, one for each launch form. The arrays
      // are dense, so the width is also their pitch.
      const filters::ConvolveRowsKernel rowsA{byRows.data(), in.data(), width, width, width, length};
      const filters::ConvolveRowsKernel rowsB{byElements.data(), in.data(), width, width, width, length};
      device::host::launchRows(width, height, rowsA);
      device::host::launch2D(width, height, rowsB);
      EXPECT_EQ(comparePlane(byRows, width, byElements, width, height), "") << "along rows";
      // The column kernels take the height where the row kernels take the width, and write into
      // the same two buffers, so the row comparison has to be finished by now.
      const filters::ConvolveColumnsKernel columnsA{byRows.data(), in.data(), height, width, width, length};
      const filters::ConvolveColumnsKernel columnsB{byElements.data(), in.data(), height, width, width, length};
      device::host::launchRows(width, height, columnsA);
      device::host::launch2D(width, height, columnsB);
      EXPECT_EQ(comparePlane(byRows, width, byElements, width, height), "") << "along columns";
    }
}

TEST_F(Filters, GaussianFilterIsRowsThenColumns) {
  for (auto [width, height] : {std::pair{17, 18}, {1, 1}, {37, 23}, {200, 100}})
    for (float sigma : {0.5f, 1.0f, 4.0f}) {
      int length = 0;
      // The caller owns the returned array, which is released with delete[], and length receives
      // the number of taps. The sigmas used here give 3, 7 and 25 taps, which lie on both sides of
      // the 8-tap route change.
      std::unique_ptr<float[]> taps(GaussianFilterCreate(sigma, length));
      const std::vector<float> mask(taps.get(), taps.get() + length);
      const std::vector<float> in = testutil::randomValues(size_t(width) * height, 0.0f, 255.0f, width + 7 * height);
      // The row result is rounded to float before the column pass reads it. Swapping the passes
      // could change the last bits, so the nesting order matters.
      const std::vector<float> expected =
          correlate(correlate(in, width, height, mask, true), width, height, mask, false);
      for (bool inPlace : {false, true})
        for (int threads : {1, 0}) {
          SCOPED_TRACE(::testing::Message() << width << " x " << height << ", sigma " << sigma
                                            << (inPlace ? ", in place" : "") << ", threads " << threads);
          device::setHostThreads(threads);
          DevicePlanes source(width, height, 1, kPadding), target(width, height, 1, kPadding);
          source.upload(in);
          DevicePlanes& out = inPlace ? source : target;
          gGaussianFilter(out.get(), source.get(), height, width, source.pitch(), sigma);
          EXPECT_EQ(comparePlane(out.downloadAll(), out.pitch(), expected, width, height), "");
        }
    }
}

// Normalised taps over a constant plane give the constant back, and clamping supplies the same
// value beyond the edges. The filter runs in place, and the tolerance is 200 * 1e-5 = 0.002.
TEST_F(Filters, GaussianFilterKeepsAConstantPlaneUpToTheBorders) {
  const int width = 41, height = 30;
  const float value = 200.0f;
  DevicePlanes plane(width, height, 1, kPadding);
  plane.upload(std::vector<float>(width * height, value));
  gGaussianFilter(plane.get(), plane.get(), height, width, plane.pitch(), 4.0f);
  const std::vector<float> result = plane.downloadAll();
  // The download includes the row padding, so rows are stepped by the pitch and only the first
  // width samples of each are checked.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ASSERT_NEAR(result[y * plane.pitch() + x], value, value * 1e-5f) << x << ", " << y;
}

// The expected lengths fit 2 * floor(3 * sigma) + 1, which is always odd: sigma 1.5 gives 2 * 4 +
// 1 = 9, 1.49 also gives 9, and 0.1 gives 1.
TEST(GaussianTaps, LengthFollowsSixSigma) {
  const std::pair<float, int> cases[] = {{0.5f, 3}, {1.0f, 7}, {1.5f, 9}, {1.49f, 9}, {4.0f, 25}, {0.1f, 1}};
  for (auto [sigma, expected] : cases) {
    SCOPED_TRACE(sigma);
    int length = 0;
    std::unique_ptr<float[]> taps(GaussianFilterCreate(sigma, length));
    // A fatal check, because the loop below indexes the taps up to length - 1.
    ASSERT_EQ(length, expected);
    float sum = 0.0f;
    for (int i = 0; i < length; ++i) {
      sum += taps[i];
      // Mirrored taps must be equal exactly, not just closely.
      EXPECT_EQ(taps[i], taps[length - 1 - i]);
      EXPECT_LE(taps[i], taps[length / 2]);
      EXPECT_GT(taps[i], 0.0f);
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
  int length = 0;
  std::unique_ptr<float[]> single(GaussianFilterCreate(0.1f, length));
  // A single tap has to be exactly 1, so that a very narrow Gaussian leaves the plane as it is.
  EXPECT_EQ(single[0], 1.0f);
}

// The left half is negative, so correlating with these taps gives a positive response on a rising
// ramp. The plain sum of antisymmetric taps cancels to 0, which is why the scale is checked on the
// sum of absolute values.
TEST(GaussianTaps, DerivativeIsAntisymmetricWithUnitMagnitude) {
  int length = 0;
  std::unique_ptr<float[]> taps(GaussianDerivativeFilterCreate(1.0f, length));
  ASSERT_EQ(length, 7);
  float magnitude = 0.0f;
  for (int i = 0; i < length; ++i) {
    // For i = 3 the tap is compared with its own negative, which only zero satisfies.
    EXPECT_EQ(taps[i], -taps[length - 1 - i]);
    if (i < 3) {
      EXPECT_LT(taps[i], 0.0f);
    }
    magnitude += std::fabs(taps[i]);
  }
  EXPECT_EQ(taps[3], 0.0f);
  EXPECT_NEAR(magnitude, 1.0f, 1e-6f);
}

TEST(GaussianTaps, UnusableStandardDeviationsAreRefused) {
  int length = 0;
  // Besides zero, negative and non-finite values, 1e30 is finite but would need far more taps than
  // an int can count.
  for (float sigma : {0.0f, -1.0f, std::nanf(""), INFINITY, 1e30f}) {
    SCOPED_TRACE(sigma);
    // Should the call return instead of throwing, delete[] frees the array, so a failing
    // expectation doesn't leak.
    EXPECT_THROW(delete[] GaussianFilterCreate(sigma, length), EInvalidArgument);
    EXPECT_THROW(delete[] GaussianDerivativeFilterCreate(sigma, length), EInvalidArgument);
  }
  // Sigma 0.1 gives one tap. An antisymmetric single tap is 0 and can't be scaled to unit
  // magnitude, so the derivative is refused although the plain Gaussian accepts this sigma.
  EXPECT_THROW(delete[] GaussianDerivativeFilterCreate(0.1f, length), EInvalidArgument);
}

TEST_F(Filters, InvalidPlanesAndMasksAreRefused) {
  DevicePlanes plane(17, 4, 1, kPadding);
  float mask[3] = {0.25f, 0.5f, 0.25f};
  float* p = plane.get();
  EXPECT_THROW(gConvolveX(p, p, 4, -1, plane.pitch(), mask, 3), EInvalidArgument);
  EXPECT_THROW(gConvolveY(p, p, -4, 17, plane.pitch(), mask, 3), EInvalidArgument);
  // A pitch of 16 is one short of the width 17, so rows would overlap.
  EXPECT_THROW(gConvolveX(p, p, 4, 17, 16, mask, 3), EInvalidArgument);
  EXPECT_THROW(gConvolveY(p, p, 4, 17, plane.pitch(), mask, 0), EInvalidArgument);
  EXPECT_THROW(gConvolveX(p, p, 4, 17, plane.pitch(), mask, -3), EInvalidArgument);
  EXPECT_THROW(gGaussianFilter(p, p, 4, 17, 8, 1.0f), EInvalidArgument);
  EXPECT_THROW(gGaussianFilter(p, p, 4, 17, plane.pitch(), -1.0f), EInvalidArgument);
  // An empty plane is nothing to filter.
  gConvolveX(p, p, 0, 0, 0, mask, 3);
  // One zero side is enough to make a plane empty, and its pitch of 0 is then accepted.
  gGaussianFilter(p, p, 4, 0, 0, 1.0f);
  // Neither the refusals nor the empty calls may leave a device error behind.
  EXPECT_EQ(device::getLastError(), device::kSuccess);
}

// A mask longer than devfilt ends the process with the runtime-error report of the Filters unit.
TEST(FiltersDeathTest, MaskBeyondTheTableEndsTheProcess) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which matters when the parent may already have worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report is matched from start to end, with the line number left open so that edits to the
  // source don't break the test.
  const char* report =
      "^Cuda error in file 'Filters' in line [0-9]+ : invalid argument \\(more values than the "
      "constant table holds\\)\\.\n$";
  DevicePlanes in(20, 10, 1, kPadding), out(20, 10, 1, kPadding);
  std::vector<float> mask(4097, 1.0f / 4097);
  EXPECT_EXIT(gConvolveX(out.get(), in.get(), 10, 20, in.pitch(), mask.data(), 4097), ::testing::ExitedWithCode(1),
              report);
  EXPECT_EXIT(gConvolveY(in.get(), in.get(), 10, 20, in.pitch(), mask.data(), 4097), ::testing::ExitedWithCode(1),
              report);
  // sigma 700 gives 4201 taps.
  EXPECT_EXIT(gGaussianFilter(out.get(), in.get(), 10, 20, in.pitch(), 700.0f), ::testing::ExitedWithCode(1), report);
  // A null mask with a valid length ends the process too, with its own reason in the report,
  // whereas a bad length or pitch throws EInvalidArgument.
  EXPECT_EXIT(gConvolveX(out.get(), in.get(), 10, 20, in.pitch(), nullptr, 3), ::testing::ExitedWithCode(1),
              "^Cuda error in file 'Filters' in line [0-9]+ : invalid argument \\(null pointer\\)\\.\n$");
}

}  // namespace
