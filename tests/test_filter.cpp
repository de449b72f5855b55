/*
 * Checks the filters that NFilter runs along one axis of a matrix or tensor, the derivative and
 * Gaussian masks they use, and the box means. Many tests go through xFiltered, which places a line
 * in a one-row matrix and filters it along x. A plain 1 in place of a mask leaves that axis
 * unfiltered. Near the ends, masks read mirrored samples, while box means use only the samples
 * that exist, so the two kinds of filter need different expected values there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/Exceptions.h"
#include "core/Filter.h"

namespace {

CMatrix<float> row(const std::vector<float>& values) {
  CMatrix<float> m(static_cast<int>(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) m.data[i] = values[i];
  return m;
}

std::vector<float> xFiltered(const std::vector<float>& line, const CFilter<float>& mask) {
  const CMatrix<float> in = row(line);
  CMatrix<float> out(in.xSize, 1);
  NFilter::filter(in, out, mask, 1);
  return std::vector<float>(out.data, out.data + out.xSize);
}

// A single tap reading relative position -offset: out[p] = in[m(p - offset)] shows the index map itself.
CFilter<float> shift(int offset) {
  // Tap k of a mask reads sample p + k - offset. With a single tap the offset may lie outside the
  // mask, which moves the whole line.
  CFilter<float> mask(1, offset);
  mask.data[0] = 1.0f;
  return mask;
}

}  // namespace

TEST(Filter, MirrorRepeatsTheEdgeSampleAtBothEnds) {
  const std::vector<float> line = {10, 11, 12, 13};
  struct Case {
    int offset;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {1, {10, 10, 11, 12}},   // -1 reads sample 0
      {2, {11, 10, 10, 11}},   // -2 reads sample 1
      {-1, {11, 12, 13, 13}},  // n reads sample n - 1
      {-2, {12, 13, 13, 12}},  // n + 1 reads sample n - 2
  };
  for (const Case& c : cases) EXPECT_EQ(xFiltered(line, shift(c.offset)), c.expected) << "offset " << c.offset;
}

TEST(Filter, MaskLongerThanTheLineMirrorsAgainUntilInside) {
  // Mirrored without end, a 2-sample line a b reads ... a b | b a | a b | b a ... (period 4).
  const float a = 3, b = 7;
  const float period[4] = {a, b, b, a};
  for (int offset = -9; offset <= 9; ++offset) {
    const std::vector<float> out = xFiltered({a, b}, shift(offset));
    for (int p = 0; p < 2; ++p) {
      const int j = p - offset;
      // The remainder of a negative number is negative in C++, hence the second step: j = -9 gives
      // -1, then 3, and period[3] is a.
      EXPECT_EQ(out[p], period[((j % 4) + 4) % 4]) << "offset " << offset << ", p " << p;
    }
    // On a line of one sample every position must map back to that sample, however far outside it
    // lies.
    EXPECT_EQ(xFiltered({a}, shift(offset)), std::vector<float>{a}) << "offset " << offset;
  }
  // A wide Gaussian on a 1-sample line keeps the sample (its taps sum to 1).
  EXPECT_NEAR(xFiltered({5}, CSmooth<float>(4.0f, 3.0f))[0], 5.0f, 1e-5f);
}

TEST(Filter, CentralDifferenceAlongEachAxis) {
  const std::vector<float> line = {0, 1, 4, 9};
  // Inside the line the values are (4 - 0) / 2 and (9 - 1) / 2. At the ends the repeated sample
  // gives (1 - 0) / 2 and (9 - 4) / 2.
  const std::vector<float> expected = {0.5f, 2.0f, 4.0f, 2.5f};
  const CDerivative<float> d(3);
  EXPECT_EQ(xFiltered(line, d), expected);

  // The same line along x, y and z of a 4 x 4 x 4 tensor; the lines across it are scaled by their coordinates,
  // so a filter that mixed lines would show.
  for (int axis = 0; axis < 3; ++axis) {
    CTensor<float> in(4, 4, 4), out(4, 4, 4);
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int c[3] = {x, y, z};
          // The scale runs from 1 to 16 and differs for each of the 16 lines along the axis; for
          // axis 0 it is 1 + y + 4 * z.
          const float scale = float(1 + c[(axis + 1) % 3] + 4 * c[(axis + 2) % 3]);
          in(x, y, z) = scale * line[c[axis]];
        }
    if (axis == 0) NFilter::filter(in, out, d, 1, 1);
    if (axis == 1) NFilter::filter(in, out, 1, d, 1);
    if (axis == 2) NFilter::filter(in, out, 1, 1, d);
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int c[3] = {x, y, z};
          const float scale = float(1 + c[(axis + 1) % 3] + 4 * c[(axis + 2) % 3]);
          EXPECT_FLOAT_EQ(out(x, y, z), scale * expected[c[axis]]) << "axis " << axis;
        }
  }
}

TEST(Filter, AxesGiveIdenticalBitsOnTransposedData) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  const int w = 13, h = 5;
  CMatrix<float> m(w, h), mt(h, w), out(w, h), outT(h, w);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mt(y, x) = m(x, y) = u(rng);
  const CSmooth<float> g(1.7f, 3.0f);  // 13 taps: longer than the 5-sample lines
  NFilter::filter(m, out, g, 1);
  NFilter::filter(mt, outT, 1, g);
  // Exact equality holds only if the filters along the different axes add up their taps in the
  // same order.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(out(x, y), outT(y, x)) << x << "," << y;

  CTensor<float> t(w, 1, h), tz(w, 1, h), tx(h, 1, w), outTz(w, 1, h), outTx(h, 1, w);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) tz(x, 0, y) = tx(y, 0, x) = m(x, y);
  // The columns of m lie along z in tz, with w floats between neighbours, and along x in tx, where
  // neighbours are adjacent. The same lines are thus filtered with two different strides.
  NFilter::filter(tz, outTz, 1, 1, g);
  NFilter::filter(tx, outTx, g, 1, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(outTz(x, 0, y), outTx(y, 0, x));
}

TEST(Filter, DerivativeMasksAreExactOnPolynomials) {
  // Odd sizes differentiate at the sample, even sizes half a sample to the right. Sizes 2 and 3 are exact on
  // quadratics, larger ones on cubics too.
  std::vector<float> quadratic(30), cubic(30);
  for (int x = 0; x < 30; ++x) {
    // The cubes stay below 2^24 and the divisors are powers of two, so the samples are exact in
    // float and any error comes from the mask or the summation.
    quadratic[x] = float(x * x) / 8;
    cubic[x] = float(x * x * x) / 64;
  }
  EXPECT_EQ(CDerivative<float>(5).size, 5);
  EXPECT_EQ(CDerivative<float>(5).offset, 2);
  // The offset is (size - 1) / 2 rounded down, so an even mask reaches one sample further to the
  // right than to the left.
  EXPECT_EQ(CDerivative<float>(10).offset, 4);
  for (int size = 2; size <= 10; ++size) {
    const CDerivative<float> d(size);
    const bool useCubic = size >= 4;
    const std::vector<float> out = xFiltered(useCubic ? cubic : quadratic, d);
    // The widest mask, size 10, reads from x - 4 to x + 5. For x from 5 to 24 that stays within
    // samples 1 to 29, so no mirrored sample disturbs the derivative.
    for (int x = 5; x < 25; ++x) {
      const double at = size % 2 ? x : x + 0.5;
      const double expected = useCubic ? 3 * at * at / 64 : 2 * at / 8;
      EXPECT_NEAR(out[x], expected, 2e-5 * (1 + std::fabs(expected))) << "size " << size << ", x " << x;
    }
  }
  std::vector<float> ramp(12);
  for (int x = 0; x < 12; ++x) ramp[x] = float(x);
  const std::vector<float> slope = xFiltered(ramp, CDerivative<float>(5));
  // Five taps reach two samples to each side, so 2 to 9 are the positions that need no mirroring
  // on a line of 12.
  for (int x = 2; x < 10; ++x) EXPECT_NEAR(slope[x], 1.0f, 1e-6f);

  // Masks exist for sizes 2 to 10, so these are the nearest sizes on either side.
  EXPECT_THROW(CDerivative<float>(11), EFilterNotAvailable);
  EXPECT_THROW(CDerivative<float>(1), EFilterNotAvailable);
}

TEST(Filter, GaussianMaskIsSymmetricAndNormalised) {
  // The radius is the product of the two arguments rounded up, and the size is twice the radius
  // plus one. Here 1 * 3 gives 7 taps; 1.7 * 3 = 5.1 above gives radius 6 and 13 taps.
  const CSmooth<float> g(1.0f, 3.0f);
  ASSERT_EQ(g.size, 7);
  EXPECT_EQ(g.offset, 3);
  float sum = 0;
  for (int k = 0; k < g.size; ++k) {
    sum += g.data[k];
    EXPECT_EQ(g.data[k], g.data[g.size - 1 - k]);
  }
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_GT(g.data[3], g.data[2]);
  // Dividing neighbouring taps cancels the normalisation, which leaves exp(-1 / 2) for a distance
  // of 1 and a sigma of 1.
  EXPECT_NEAR(g.data[2] / g.data[3], std::exp(-0.5), 1e-6);
  // The radius is taken from the float product: 0.8f * 2.5f is 2 in float but exceeds 2 in double.
  EXPECT_EQ(CSmooth<float>(0.8f, 2.5f).size, 5);

  EXPECT_THROW(CSmooth<float>(0.0f, 3.0f), EInvalidArgument);
  EXPECT_THROW(CSmooth<float>(-1.0f, 3.0f), EInvalidArgument);
  // NaN fails every ordered comparison, so a check written as sigma <= 0 would let it through.
  EXPECT_THROW(CSmooth<float>(NAN, 3.0f), EInvalidArgument);
  EXPECT_THROW(CSmooth<float>(1.0f, -1.0f), EInvalidArgument);
  // A radius of about 3e30 is far beyond the range of int, so it must be refused before it is
  // converted to a size.
  EXPECT_THROW(CSmooth<float>(1e30f, 3.0f), EInvalidArgument);
}

TEST(Filter, BoxMeansShrinkAtTheEnds) {
  const std::vector<float> line = {1, 2, 3, 4, 5, 6};
  struct Case {
    int width;
    std::vector<float> expected;
  };
  // Each mean divides by the number of samples inside the line. With a box of 5, x = 0 averages 1,
  // 2, 3 to 2, and x = 1 averages 1 to 4 to 2.5.
  const Case cases[] = {
      {4, {2, 2.5f, 3, 4, 4.5f, 5}},  // an even width uses the next odd box, 5
      {5, {2, 2.5f, 3, 4, 4.5f, 5}},
      {1, {1, 2, 3, 4, 5, 6}},
      {2, {1.5f, 2, 3, 4, 5, 5.5f}},
      {100, {3.5f, 3.5f, 3.5f, 3.5f, 3.5f, 3.5f}},  // wider than the line: the whole line everywhere
  };
  for (const Case& c : cases) {
    CTensor<float> inX(6, 1, 1), outX(6, 1, 1), inY(2, 6, 1), outY(2, 6, 1);
    for (int i = 0; i < 6; ++i) {
      inX(i, 0, 0) = line[i];
      inY(0, i, 0) = line[i];
      // The second column is ten times the first, so a filter along y that mixed columns would
      // show.
      inY(1, i, 0) = 10 * line[i];
    }
    NFilter::boxFilterX(inX, outX, c.width);
    NFilter::boxFilterY(inY, outY, c.width);
    for (int i = 0; i < 6; ++i) {
      EXPECT_FLOAT_EQ(outX(i, 0, 0), c.expected[i]) << "width " << c.width << ", x " << i;
      EXPECT_FLOAT_EQ(outY(0, i, 0), c.expected[i]) << "width " << c.width << ", y " << i;
      EXPECT_FLOAT_EQ(outY(1, i, 0), 10 * c.expected[i]) << "width " << c.width << ", y " << i;
    }
  }
}

TEST(Filter, RefusesMismatchedOutputsAndBadWidths) {
  CTensor<float> in(4, 3, 2, 1.0f), wrong(4, 3, 1), same(4, 3, 2);
  const CDerivative<float> d(3);
  // The capture covers the first refusal only; its message gives the element counts 4 * 3 * 2 = 24
  // and 4 * 3 * 1 = 12.
  testing::internal::CaptureStderr();
  EXPECT_THROW(NFilter::filter(in, wrong, d, 1, 1), EFilterIncompatibleSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception EFilterIncompatibleSize: Initial container size: 24  Resulting container size: 12\n");
  EXPECT_THROW(NFilter::filter(in, wrong, 1, d, 1), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(in, wrong, 1, 1, d), EFilterIncompatibleSize);
  // Both matrices hold 12 elements, so the check has to compare the sizes of each axis and not
  // just the counts.
  CMatrix<float> m(4, 3, 1.0f), mWrong(3, 4);
  EXPECT_THROW(NFilter::filter(m, mWrong, d, 1), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(m, mWrong, 1, d), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::boxFilterX(in, wrong, 3), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::boxFilterY(in, wrong, 3), EFilterIncompatibleSize);

  EXPECT_THROW(NFilter::boxFilterX(in, same, 0), EInvalidArgument);
  EXPECT_THROW(NFilter::boxFilterY(in, same, -3), EInvalidArgument);
  // Filtering in place would overwrite samples that later outputs still have to read, so the same
  // container as input and output is refused.
  EXPECT_THROW(NFilter::filter(in, in, d, 1, 1), EInvalidArgument);
  EXPECT_THROW(NFilter::boxFilterX(in, in, 3), EInvalidArgument);
  CMatrix<float> mOut(4, 3);
  // mOut has the right size, so this refusal can only be due to the default-constructed mask.
  EXPECT_THROW(NFilter::filter(m, mOut, CFilter<float>(), 1), EInvalidArgument);
}
