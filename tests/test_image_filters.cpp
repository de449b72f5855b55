// The two-dimensional correlation, the short row correlation and the Gaussian(-derivative) filters of dense
// images, held against straightforward loops of the correlation with mirrored or clamped borders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/device/Device.h"
#include "gpu/filters/Filters.h"
#include "gpu/filters/ImageFilters.h"

using testutil::DevicePlanes;
using testutil::sameBits;

namespace {

using testutil::comparePlane;
using testutil::kPadding;

using Border = std::function<int(int, int)>;
// Reflects an index once about the edge pixel without repeating it: for n = 5, -1 gives 1 and 5
// gives 3. One reflection lands inside the image for i from -(n - 1) to 2 * (n - 1); a mask
// reaching further would index outside the plane, so callers keep half the mask below the image
// size.
int mirrored(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }
// Repeats the edge pixel at any distance: for n = 5, -3 gives 0 and 7 gives 4. Unlike the mirror
// it needs no bound on the mask size, just n of at least 1.
int clamped(int i, int n) { return std::min(std::max(i, 0), n - 1); }

// out(x, y) = sum over rows r, then columns c, of mask[r * fw + c] * in(x - fw/2 + c, y - fh/2 + r), fused
// multiply-adds in that order from 0, positions outside the image read through `border`.
std::vector<float> correlate(const std::vector<float>& in, int width, int height, const std::vector<float>& mask,
                             int fh, int fw, const Border& border) {
  // The result is a separate vector, so a pixel already computed is never read back as input. The
  // in-place runs of the filters are compared with this.
  std::vector<float> out(in.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Each fused step rounds once, so the order of the taps affects the last bits of the sum.
      // With an even mask the integer division puts the extra tap on the low side: four taps read
      // the offsets -2 to 1, three read -1 to 1.
      float acc = 0.0f;
      for (int r = 0; r < fh; ++r)
        for (int c = 0; c < fw; ++c)
          acc = std::fma(mask[r * fw + c], in[border(y - fh / 2 + r, height) * width + border(x - fw / 2 + c, width)],
                         acc);
      out[y * width + x] = acc;
    }
  return out;
}

// For images without row padding: the pitch handed on is the width itself. An empty string means
// that the planes agree, otherwise it carries the report shown by the failed expectation.
std::string compareDense(const std::vector<float>& got, const std::vector<float>& expected, int width, int height) {
  return comparePlane(got, width, expected, width, height);
}

// The filter table belongs to the device and outlives a test, so it is refilled before each one;
// taps left by an earlier test could otherwise hide a read past the end of a mask.
class ImageFilters : public ::testing::Test {
protected:
  // devfilt beyond the mask holds NaN, so a tap read past the mask's end shows in the result.
  void SetUp() override {
    const std::vector<float> nan(device::kFiltSize, std::numeric_limits<float>::quiet_NaN());
    // A fatal failure here keeps the test body from running, as its results would say nothing
    // about reads past the mask without the NaN values in place.
    ASSERT_EQ(device::copyToTable(device::Table::Filt, nan.data(), nan.size()), device::kSuccess);
  }
  void TearDown() override { device::setHostThreads(0); }
};

struct Size {
  int width, height;
};
// Rows come first here, while Size puts the width first: {1, 5} is one row of five taps, {4, 1} a
// column of four.
struct MaskShape {
  int fh, fw;
};
// Images one pixel wide or high make nearly all taps fall on the border, and the 2 x 3 image is
// smaller than some of the masks.
const Size kSizes[] = {{17, 18}, {1, 9}, {9, 1}, {1, 1}, {2, 3}, {40, 21}};
// The even lengths check where the centre tap lies, and the one-column shapes {1, 1} and {4, 1}
// take the separable path of Convolve2d.
const MaskShape kMasks[] = {{3, 3}, {1, 1}, {1, 5}, {4, 1}, {2, 4}, {5, 3}, {4, 4}};

std::vector<float> image(Size s, unsigned seed) {
  return testutil::randomValues(size_t(s.width) * s.height, -100.0f, 100.0f, seed);
}

TEST_F(ImageFilters, ConvolveIsTheMirroredCorrelation) {
  for (Size s : kSizes)
    for (MaskShape m : kMasks) {
      // Keeps the single reflection of mirrored() in range. The 2 x 3 image skips the mask of five
      // columns, as 5 / 2 = 2 is not below 2, but takes the one of five rows, as 2 is below 3; the
      // 1 x 1 image is left with the 1 x 1 mask.
      if (m.fw / 2 >= s.width || m.fh / 2 >= s.height) continue;  // refused, see below
      SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << ", mask " << m.fw << " x " << m.fh);
      const std::vector<float> in = image(s, s.width * 7 + s.height);
      std::vector<float> mask = testutil::randomValues(m.fh * m.fw, -1.0f, 1.0f, m.fh * 10 + m.fw);
      DevicePlanes source(s.width, s.height, 1, in), target(s.width, s.height, 1, kPadding);
      // The fill overwrites the image given to the constructor as well, so the image is uploaded
      // again after it. What stays of the marker is the padding beside the rows, where a read past
      // the width would pick it up.
      source.fill(kPadding);
      source.upload(in);
      gConvolve(target.get(), source.get(), s.height, s.width, source.pitch(), mask.data(), m.fh, m.fw);
      // The plane is fetched with its padding, hence the pitch as row length for the result and
      // the plain width for the expected values.
      EXPECT_EQ(comparePlane(target.downloadAll(), target.pitch(),
                             correlate(in, s.width, s.height, mask, m.fh, m.fw, mirrored), s.width, s.height),
                "");
    }
  EXPECT_EQ(device::getLastError(), device::kSuccess);
}

// The mask whose only tap is the top-left one shifts the image by one pixel; at the first column and row the
// mirror reads index 1, not the edge.
TEST_F(ImageFilters, ConvolveMirrorsWithoutRepeatingTheEdge) {
  const int width = 5, height = 4;
  std::vector<float> in(width * height);
  // Each pixel holds its own index, so an output value tells which pixel was read.
  for (int i = 0; i < width * height; ++i) in[i] = static_cast<float>(i);
  float mask[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  DevicePlanes source(width, height, 1, in), target(width, height);
  gConvolve(target.get(), source.get(), height, width, source.pitch(), mask, 3, 3);
  const std::vector<float> out = target.download();
  // The tap reads (-1, -1), mirrored to (1, 1), which holds 6; a clamped border would give 0.
  EXPECT_EQ(out[0], in[1 * width + 1]);
  // Only the column is mirrored here: (-1, 1) becomes (1, 1), again 6, where clamping would give
  // 5.
  EXPECT_EQ(out[2 * width + 0], in[1 * width + 1]);
  // The last pixel reads (3, 2), inside the image, and so shows the plain shift: 13.
  EXPECT_EQ(out[3 * width + 4], in[2 * width + 3]);
}

// No shape is skipped here, since clamping is defined even for masks larger than the image.
TEST_F(ImageFilters, Convolve2dIsTheClampedCorrelation) {
  for (Size s : kSizes)
    for (MaskShape m : kMasks) {
      SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << ", mask " << m.fw << " x " << m.fh);
      const std::vector<float> in = image(s, s.width * 5 + s.height);
      std::vector<float> mask = testutil::randomValues(m.fh * m.fw, -1.0f, 1.0f, m.fh * 10 + m.fw);
      std::vector<float> expected = correlate(in, s.width, s.height, mask, m.fh, m.fw, clamped);
      // The same taps serve both passes, the first as a row of fh taps. This holds for the 1 x 1
      // mask too, which therefore acts twice: a tap of 0.5 scales the image by 0.25.
      if (m.fw == 1)  // a one-column mask is applied along x, then along y
        expected = correlate(correlate(in, s.width, s.height, mask, 1, m.fh, clamped), s.width, s.height, mask, m.fh, 1,
                             clamped);
      std::vector<float> out(in.size(), kPadding), inPlace = in;
      // The input parameter is not const, hence the cast. The marker in `out` exposes pixels that
      // were never written.
      Convolve2d(out.data(), s.height, s.width, const_cast<float*>(in.data()), s.height, s.width, mask.data(), m.fh,
                 m.fw);
      EXPECT_EQ(compareDense(out, expected, s.width, s.height), "");
      // Input and output are the same memory, so a pass that read pixels it had already
      // overwritten would differ from the expectation.
      Convolve2d(inPlace.data(), s.height, s.width, inPlace.data(), s.height, s.width, mask.data(), m.fh, m.fw);
      EXPECT_EQ(compareDense(inPlace, expected, s.width, s.height), "") << "in place";
    }
}

TEST_F(ImageFilters, SeparableMaskEqualsItsOuterProduct) {
  const Size s = {23, 11};
  const std::vector<float> in = image(s, 3);
  float mask[3] = {0.25f, 0.5f, 0.25f};
  // The outer product has 0.25 in the middle, 0.125 at the sides and 0.0625 in the corners,
  // summing to 1 like the mask itself.
  float outer[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) outer[r * 3 + c] = mask[r] * mask[c];
  std::vector<float> separable(in.size()), full(in.size());
  std::vector<float> source = in;
  Convolve2d(separable.data(), s.height, s.width, source.data(), s.height, s.width, mask, 3, 1);
  Convolve2d(full.data(), s.height, s.width, source.data(), s.height, s.width, outer, 3, 3);
  // Two passes round differently from one pass over nine taps, so the results are compared within
  // a tolerance and not bit for bit.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(separable[i], full[i], 1e-4f) << i;
}

TEST_F(ImageFilters, HostGaussianFilterMatchesThePlaneFilter) {
  for (Size s : {Size{37, 23}, Size{1, 12}, Size{12, 1}, Size{200, 60}})
    for (float sigma : {0.5f, 1.0f, 4.0f}) {
      SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << ", sigma " << sigma);
      std::vector<float> in = testutil::randomValues(size_t(s.width) * s.height, 0.0f, 255.0f, s.width);
      DevicePlanes plane(s.width, s.height, 1, kPadding);
      plane.upload(in);
      // The plane is filtered in place, with its own pitch, while the host image is dense and has
      // a separate output.
      gGaussianFilter(plane.get(), plane.get(), s.height, s.width, plane.pitch(), sigma);
      std::vector<float> out(in.size());
      GaussianFilter(out.data(), s.height, s.width, in.data(), s.height, s.width, sigma);
      // Both routes must agree to the last bit; download() leaves out the padding, which the host
      // image does not have.
      EXPECT_TRUE(sameBits(out, plane.download()));
    }
}

// Device and host images, both directions, in place and not: the derivative mask correlated with clamped borders.
TEST_F(ImageFilters, GaussianDerivativeIsTheClampedCorrelationOfItsMask) {
  for (Size s : {Size{17, 18}, Size{1, 9}, Size{9, 1}, Size{64, 20}})
    for (float sigma : {0.5f, 1.5f})
      for (char direction : {'x', 'y'}) {
        SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << ", sigma " << sigma << ", " << direction);
        int length = 0;
        // The caller owns the returned array, and the call also sets `length`, so it must come
        // before the mask is copied.
        std::unique_ptr<float[]> taps(GaussianDerivativeFilterCreate(sigma, length));
        const std::vector<float> mask(taps.get(), taps.get() + length);
        const std::vector<float> in = image(s, s.width + s.height);
        const std::vector<float> expected = direction == 'x'
                                                ? correlate(in, s.width, s.height, mask, 1, length, clamped)
                                                : correlate(in, s.width, s.height, mask, length, 1, clamped);
        testutil::DeviceCopy<float> source(in), target(std::vector<float>(in.size()));
        gGaussianDerivativeFilter(target.get(), source.get(), s.height, s.width, sigma, direction);
        EXPECT_EQ(compareDense(target.read(), expected, s.width, s.height), "");
        // Overwrites the source, so it has to follow the run that still needs the original image.
        gGaussianDerivativeFilter(source.get(), source.get(), s.height, s.width, sigma, direction);
        EXPECT_EQ(compareDense(source.read(), expected, s.width, s.height), "") << "in place";
        std::vector<float> host = in;
        // The host function takes the direction before sigma, the device function after it. A char
        // and a float convert to each other silently, so swapped arguments would compile.
        GaussianDerivativeFilter(host.data(), s.height, s.width, host.data(), s.height, s.width, direction, sigma);
        EXPECT_EQ(compareDense(host, expected, s.width, s.height), "") << "host image";
      }
}

// On a ramp along x the derivative is a positive constant away from the borders and smaller near them.
TEST_F(ImageFilters, GaussianDerivativeOfARamp) {
  const int width = 30, height = 3;
  std::vector<float> ramp(width * height), out(width * height);
  for (int i = 0; i < width * height; ++i) ramp[i] = static_cast<float>(i % width);
  GaussianDerivativeFilter(out.data(), height, width, ramp.data(), height, width, 'x', 1.0f);
  // Column 15 of the first row, the middle of the ramp, serves as the reference slope.
  const float inside = out[15];
  EXPECT_GT(inside, 0.0f);
  // Three columns at each side are left out, where taps reach past the image and read the repeated
  // edge value.
  for (int x = 3; x < width - 3; ++x) EXPECT_NEAR(out[x], inside, 1e-5f) << x;
  // Left of column 0 the taps read 0 again instead of -1, -2 and so on, which flattens the ramp
  // and lowers the result; the right edge behaves alike.
  EXPECT_LT(out[0], inside);
  EXPECT_LT(out[width - 1], inside);
}

TEST_F(ImageFilters, SmallconvxIsTheClampedRowCorrelation) {
  // 33 taps is the longest row accepted, as 34 are refused below. On the image one pixel wide
  // every tap is clamped to the same column.
  for (Size s : {Size{17, 3}, Size{1, 4}, Size{40, 2}, Size{70, 5}})
    for (int length : {1, 4, 7, 8, 20, 33}) {
      SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << ", " << length << " taps");
      const std::vector<float> in = image(s, s.width * 3 + length);
      std::vector<float> mask = testutil::randomValues(length, -1.0f, 1.0f, length);
      DevicePlanes source(s.width, s.height, 1, kPadding), target(s.width, s.height, 1, kPadding);
      source.upload(in);
      smallconvx(target.get(), source.get(), s.height, s.width, source.pitch(), mask.data(), length);
      EXPECT_EQ(comparePlane(target.downloadAll(), target.pitch(),
                             correlate(in, s.width, s.height, mask, 1, length, clamped), s.width, s.height),
                "");
    }
}

TEST_F(ImageFilters, UnsafeArgumentsAreRefused) {
  DevicePlanes a(8, 6), b(8, 6);
  // The mask has 35 values so that even the call with 34 taps passes a long enough array and is
  // refused for its count alone. `other` is smaller than the 8 x 6 images, to give sizes that
  // differ.
  std::vector<float> mask(35, 0.1f), host(8 * 6), other(8 * 5);
  const int p = a.pitch();
  // The calls are stored and run later, capturing the buffers by reference. The size limits are
  // met exactly: 16 / 2 = 8 equals the width, 13 / 2 = 6 the height, and 3 / 2 = 1 the width of
  // the one-pixel plane.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"gConvolve in place", [&] { gConvolve(a.get(), a.get(), 6, 8, p, mask.data(), 3, 3); }},
      {"gConvolve mask half as wide as the plane", [&] { gConvolve(b.get(), a.get(), 6, 8, p, mask.data(), 1, 16); }},
      {"gConvolve mask half as high as the plane", [&] { gConvolve(b.get(), a.get(), 6, 8, p, mask.data(), 13, 1); }},
      {"gConvolve 1-pixel plane, 3 taps", [&] { gConvolve(b.get(), a.get(), 6, 1, p, mask.data(), 1, 3); }},
      {"gConvolve empty mask", [&] { gConvolve(b.get(), a.get(), 6, 8, p, mask.data(), 0, 3); }},
      {"smallconvx 34 taps", [&] { smallconvx(b.get(), a.get(), 6, 8, p, mask.data(), 34); }},
      {"smallconvx no taps", [&] { smallconvx(b.get(), a.get(), 6, 8, p, mask.data(), 0); }},
      {"smallconvx in place", [&] { smallconvx(a.get(), a.get(), 6, 8, p, mask.data(), 3); }},
      {"Convolve2d smaller input", [&] { Convolve2d(host.data(), 6, 8, other.data(), 5, 8, mask.data(), 3, 3); }},
      {"Convolve2d smaller output", [&] { Convolve2d(other.data(), 5, 8, host.data(), 6, 8, mask.data(), 3, 1); }},
      {"GaussianFilter sizes differ", [&] { GaussianFilter(host.data(), 6, 8, other.data(), 6, 5, 1.0f); }},
      {"GaussianDerivativeFilter sizes differ",
       [&] { GaussianDerivativeFilter(host.data(), 6, 8, other.data(), 5, 8, 'x', 1.0f); }},
      {"gGaussianDerivativeFilter null input", [&] { gGaussianDerivativeFilter(b.get(), nullptr, 6, 8, 1.0f, 'y'); }},
  };
  // A missing exception does not stop the loop, so the remaining cases still run and the name
  // tells which one failed.
  for (const auto& [name, call] : cases) EXPECT_THROW(call(), EInvalidArgument) << name;
}

}  // namespace
