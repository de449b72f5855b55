/*
 * Checks the edge weights that gDiffusivity computes from a flow and its increment, using flows
 * with known answers, a second computation built from separate kernels, and runs with different
 * thread counts. The helpers upload host vectors to new device planes, run the kernels and
 * download both weight planes, so the tests compare host data only. Many comparisons are exact to
 * the bit, so a change in the order or rounding of the arithmetic can fail them.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/device/Device.h"
#include "gpu/filters/Filters.h"
#include "gpu/variational/Diffusivity.h"

using testutil::DevicePlanes;
using testutil::sameBits;

namespace {

// A flow (u, v) and its increment (du, dv).
struct Flow {
  std::vector<float> u, v, du, dv;
};

// Flow components in [-8, 8) and increments in [-1, 1), from the seeds seed .. seed + 3.
Flow randomFlow(int n, unsigned seed) {
  return {testutil::randomValues(n, -8, 8, seed), testutil::randomValues(n, -8, 8, seed + 1),
          testutil::randomValues(n, -1, 1, seed + 2), testutil::randomValues(n, -1, 1, seed + 3)};
}

// x belongs to the edge between a pixel and its right neighbour, y to the edge towards the row
// below. The last column of x and the last row of y have no such neighbour.
struct Diffusivities {
  std::vector<float> x, y;
};

Diffusivities diffusivity(int w, int h, const Flow& f) {
  DevicePlanes pu(w, h, 1, f.u), pv(w, h, 1, f.v), pdu(w, h, 1, f.du), pdv(w, h, 1, f.dv), dx(w, h), dy(w, h);
  // One pitch serves all six planes, so they must all be made with the same width.
  gDiffusivity(pu.get(), pv.get(), pdu.get(), pdv.get(), dx.get(), dy.get(), h, w, pu.pitch());
  return {dx.download(), dy.download()};
}

// The weights built step by step from the named kernels and the device convolution: clear, then per component
// t0 = w + dw, the central y differences for the horizontal edges and the central x differences for the
// vertical ones, and finally the normalisation.
Diffusivities stepwise(int w, int h, const Flow& f) {
  DevicePlanes t0(w, h), t1(w, h), dx(w, h), dy(w, h);
  const int p = t0.pitch();
  float mask[3] = {-0.5f, 0.0f, 0.5f};
  for (const auto* pair : {&f.u, &f.v}) {
    // The addresses are compared, not the contents, to pick the increment that belongs to the
    // component; u and v may hold equal values.
    DevicePlanes inc(w, h, 1, pair == &f.u ? f.du : f.dv);
    t0.upload(*pair);
    Add_kernel(t0.get(), inc.get(), h, w, p);
    gConvolveY(t1.get(), t0.get(), h, w, p, mask, 3);
    gradientX_kernel(dx.get(), t1.get(), t0.get(), h, w, p);
    // t1 is reused here, so gradientX_kernel must have read the y differences before this call
    // overwrites them.
    gConvolveX(t1.get(), t0.get(), h, w, p, mask, 3);
    gradientY_kernel(dy.get(), t1.get(), t0.get(), h, w, p);
  }
  // dx and dy collect the squared differences of both components, so the normalisation has to wait
  // until the loop is done.
  normalize_kernel(dx.get(), h, w, p);
  normalize_kernel(dy.get(), h, w, p);
  return {dx.download(), dy.download()};
}

}  // namespace

TEST(Diffusivity, ZeroFlowGivesTheLargestWeightEverywhere) {
  const int w = 7, h = 5, n = w * h;
  const std::vector<float> zero(n, 0.0f);
  const Diffusivities d = diffusivity(w, h, {zero, zero, zero, zero});
  // With no differences the weight is 1 / sqrt(1e-6) = 1000.
  EXPECT_EQ(d.x, std::vector<float>(n, 1000.0f));
  EXPECT_EQ(d.y, std::vector<float>(n, 1000.0f));
}

TEST(Diffusivity, HorizontalRampOfTheTotalFlow) {
  const int w = 6, h = 4, n = w * h;
  std::vector<float> half(n);
  // Flow and increment each carry half of the ramp, so weights taken from the flow alone would see
  // a slope of 0.5 and fail.
  for (int i = 0; i < n; ++i) half[i] = 0.5f * float(i % w);
  const std::vector<float> zero(n, 0.0f);
  // u + du = x, v + dv = 0.
  const Diffusivities d = diffusivity(w, h, {half, zero, half, zero});
  // A squared slope of 1 gives a weight just below 1, and 0.5 squared gives one just below 2.
  const float one = float(1 / std::sqrt(1 + 1e-6)), border = float(1 / std::sqrt(0.25 + 1e-6));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(d.x[y * w + x], x < w - 1 ? one : 1000.0f) << x << "," << y;
      // Across a vertical edge the central x differences average to 1, and to 0.5 in the clamped border columns.
      EXPECT_EQ(d.y[y * w + x], y == h - 1 ? 1000.0f : (x == 0 || x == w - 1 ? border : one)) << x << "," << y;
    }
}

TEST(Diffusivity, LastColumnAndLastRowHoldTheLargestWeightForAnyFlow) {
  const int w = 9, h = 6, n = w * h;
  const Diffusivities d = diffusivity(w, h,
                                      {testutil::randomValues(n, -5, 5, 1), testutil::randomValues(n, -5, 5, 2),
                                       testutil::randomValues(n, -1, 1, 3), testutil::randomValues(n, -1, 1, 4)});
  for (int y = 0; y < h; ++y) EXPECT_EQ(d.x[y * w + w - 1], 1000.0f);
  for (int x = 0; x < w; ++x) EXPECT_EQ(d.y[(h - 1) * w + x], 1000.0f);
}

TEST(Diffusivity, EqualsTheStepwiseFormToTheBit) {
  // Sizes include one-pixel-wide and one-pixel-high images and widths that do not fill a vector.
  const int sizes[][2] = {{17, 13}, {1, 9}, {9, 1}, {1, 1}, {2, 2}, {64, 3}};
  unsigned seed = 11;
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    const Flow f = randomFlow(w * h, seed);
    // randomFlow uses four seeds in a row, so a step of 4 keeps the data of different sizes apart.
    seed += 4;
    const Diffusivities fused = diffusivity(w, h, f), ref = stepwise(w, h, f);
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    EXPECT_TRUE(sameBits(fused.x, ref.x));
    EXPECT_TRUE(sameBits(fused.y, ref.y));
  }
}

TEST(Diffusivity, SwappingTheComponentsChangesNothing) {
  const int w = 11, h = 8;
  const Flow f = randomFlow(w * h, 61);
  // Adding two floats gives the same bits in either order, as long as the share of each component
  // is rounded before it is added. Fusing the last multiplication into the sum would break this
  // equality.
  const Diffusivities a = diffusivity(w, h, f), b = diffusivity(w, h, {f.v, f.u, f.dv, f.du});
  EXPECT_TRUE(sameBits(a.x, b.x));
  EXPECT_TRUE(sameBits(a.y, b.y));
}

TEST(Diffusivity, SameBitsOnOneThreadAndOnAll) {
  const int w = 320, h = 240;
  const Flow f = randomFlow(w * h, 71);
  testutil::expectSameBitsForThreadCounts([&] {
    Diffusivities d = diffusivity(w, h, f);
    // Both planes are joined into one vector, so a difference in either of them is seen.
    d.x.insert(d.x.end(), d.y.begin(), d.y.end());
    return d.x;
  });
}

TEST(Diffusivity, PenaliserAndNormalisation) {
  EXPECT_EQ(psi(0.0f), 0.001f);
  // psi squares its argument, whereas Psi_kernel below expects values that are squared already.
  EXPECT_EQ(psi(-3.0f), float(std::sqrt(9.0 + 1e-6)));
  const std::vector<float> values = {0.0f, 1.0f, 0.25f, 1e6f};
  DevicePlanes a(4, 1, 1, values), b(4, 1, 1, values);
  Psi_kernel(a.get(), 1, 4, a.pitch());
  normalize_kernel(b.get(), 1, 4, b.pitch());
  const std::vector<float> root = a.download(), inverse = b.download();
  for (int i = 0; i < 4; ++i) {
    // The root is taken in double and rounded to float once at the end.
    EXPECT_EQ(root[i], float(std::sqrt(double(values[i]) + 1e-6)));
    EXPECT_EQ(inverse[i], float(1 / std::sqrt(double(values[i]) + 1e-6)));
  }
  EXPECT_EQ(inverse[0], 1000.0f);
}

TEST(Diffusivity, RefusesUnusableArguments) {
  DevicePlanes p(4, 4);
  EXPECT_THROW(gDiffusivity(p.get(), p.get(), p.get(), nullptr, p.get(), p.get(), 4, 4, p.pitch()), EInvalidArgument);
  // A pitch of 3 is less than the width of 4, so the rows would overlap.
  EXPECT_THROW(Add_kernel(p.get(), p.get(), 4, 4, 3), EInvalidArgument);
}
