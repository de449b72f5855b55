// The energy of a flow against host loops of the same terms, on a flow of whole-pixel steps (so that the warp
// reads samples exactly) and on constant frames.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/variational/ObjectiveValue.h"

using testutil::DevicePlanes;

namespace {

// The sum and the root are taken in double and rounded to float once, at the end. At s = 0 the
// result is 0.001, not 0, so even a perfect match adds a small amount per sample.
float psi(float s) { return static_cast<float>(std::sqrt(static_cast<double>(s) + 1e-6)); }

// The central difference [-0.5, 0, 0.5] of the device convolution, clamp-to-edge.
float difference(const std::function<float(int)>& at, int i, int n) {
  // At a border the missing neighbour is the sample itself, so i = 0 gives 0.5 * (at(1) - at(0)),
  // half of a one-sided step.
  const float before = at(i > 0 ? i - 1 : 0), after = at(i < n - 1 ? i + 1 : n - 1);
  // The zero-weight centre stays in the chain, and each fma rounds once: the first test below
  // compares with EXPECT_EQ, so another order of these steps could change the last bit.
  return std::fma(0.5f, after, std::fma(0.0f, at(i), std::fma(-0.5f, before, 0.0f)));
}

struct Frame {
  int w, h;
  std::vector<float> data;  // dense planes: channel c, row y, column x at (c * h + y) * w + x
  float at(int x, int y, int c = 0) const { return data[(size_t(c) * h + y) * w + x]; }
  float dx(int x, int y, int c = 0) const {
    return difference([&](int i) { return at(i, y, c); }, x, w);
  }
  float dy(int x, int y, int c = 0) const {
    return difference([&](int j) { return at(x, j, c); }, y, h);
  }
};

// The three sums are single-precision accumulators run in storage order (channel, row, column), so
// reordering the loops would change the rounding and break the exact comparison.
float energy(const Frame& I1, const Frame& I2, const Frame& u, const Frame& v, float gradWeight, float smoothWeight) {
  const int w = I1.w, h = I1.h;
  Frame d = {w, h, std::vector<float>(3 * size_t(w) * h)};
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The casts lose nothing because the caller has floored u and v to whole steps.
        const int px = x + static_cast<int>(u.at(x, y)), py = y + static_cast<int>(v.at(x, y));
        const bool inside = px >= 0 && px < w && py >= 0 && py < h;
        // A target outside the frame falls back to I1, which makes the difference 0: the pixel
        // then adds psi(0) to D, while its neighbours' differences still see that 0 in the
        // gradient term.
        d.data[(size_t(c) * h + y) * w + x] = (inside ? I2.at(px, py, c) : I1.at(x, y, c)) - I1.at(x, y, c);
      }
  float G = 0.0f, D = 0.0f, S = 0.0f;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float gx = d.dx(x, y, c), gy = d.dy(x, y, c);
        G += psi(gx * gx + gy * gy);
      }
  for (float e : d.data) D += psi(e * e);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // All four flow derivatives of a pixel share one root, unlike the colour terms, where each
      // channel has its own.
      const float ux = u.dx(x, y), uy = u.dy(x, y), vx = v.dx(x, y), vy = v.dy(x, y);
      S += psi(ux * ux + uy * uy + vx * vx + vy * vy);
    }
  // The divisor counts pixels, not samples, so G and D weigh three channels per pixel. The order
  // of the additions matters for the bits too.
  return (((0.0f + G * gradWeight) + D) + S * smoothWeight) / static_cast<float>(w * h);
}

float deviceEnergy(const Frame& I1, const Frame& I2, const Frame& u, const Frame& v, float gradWeight,
                   float smoothWeight) {
  const int w = I1.w, h = I1.h;
  DevicePlanes f1(w, h, 3, I1.data), f2(w, h, 3, I2.data), du(w, h, 1, u.data), dv(w, h, 1, v.data);
  // The host energy has no counterpart for 123.0f, so the results agree only if that argument adds
  // nothing.
  return gObjectiveValue(f1.get(), f2.get(), du.get(), dv.get(), h, w, f1.pitch(), gradWeight, 123.0f, smoothWeight);
}

TEST(ObjectiveValue, TermsOfAWholePixelFlow) {
  const int w = 19, h = 11;
  const Frame I1 = {w, h, testutil::randomValues(3 * w * h, 0.0f, 255.0f, 1)};
  const Frame I2 = {w, h, testutil::randomValues(3 * w * h, 0.0f, 255.0f, 2)};
  Frame u = {w, h, testutil::randomValues(w * h, -2.0f, 3.0f, 3)},
        v = {w, h, testutil::randomValues(w * h, -2.0f, 3.0f, 4)};
  for (float& e : u.data) e = std::floor(e);
  for (float& e : v.data) e = std::floor(e);
  // A zero weight takes one term out: the second pair leaves D + S, the third G + D.
  for (auto [gradWeight, smoothWeight] : {std::pair{5.0f, 30.0f}, {0.0f, 1.0f}, {1.0f, 0.0f}}) {
    SCOPED_TRACE(::testing::Message() << gradWeight << ", " << smoothWeight);
    EXPECT_EQ(deviceEnergy(I1, I2, u, v, gradWeight, smoothWeight), energy(I1, I2, u, v, gradWeight, smoothWeight));
  }
}

// Equal constant frames: no data or gradient term beyond the regulariser; a ramp u = x / 2 gives 0.5 inside and
// 0.25 in the first and last columns.
TEST(ObjectiveValue, SmoothnessOfARampOnConstantFrames) {
  const int w = 8, h = 3;
  const Frame I = {w, h, std::vector<float>(3 * w * h, 100.0f)}, v = {w, h, std::vector<float>(w * h, 0.0f)};
  Frame u = {w, h, std::vector<float>(w * h)};
  for (int i = 0; i < w * h; ++i) u.data[i] = 0.5f * (i % w);
  // Of 24 pixels, 18 have the slope 0.5 and 6 the slope 0.25, so S is about (18 * 0.5 + 6 * 0.25)
  // / 24 = 0.4375.
  const float S = (h * (w - 2) * psi(0.25f) + 2 * h * psi(0.0625f)) / (w * h);
  // About 0.015 + 0.003 + 0.875 = 0.893. The closed form rounds differently from a running sum,
  // hence the tolerance.
  EXPECT_NEAR(deviceEnergy(I, I, u, v, 5.0f, 2.0f), 5.0f * 3 * psi(0) + 3 * psi(0) + 2.0f * S, 1e-5f);
}

TEST(ObjectiveValue, EmptyPlaneIsRefused) {
  DevicePlanes p(4, 4, 3);
  EXPECT_THROW(gObjectiveValue(p.get(), p.get(), p.get(), p.get(), 0, 4, p.pitch(), 1, 1, 1), EInvalidArgument);
}

}  // namespace
