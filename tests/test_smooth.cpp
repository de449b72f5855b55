
/*
 * Checks the recursive smoothing filter along x and y against known responses and against a plain
 * one-line version of the same recurrence. That version, smoothLine, runs a forward and a backward
 * pass over a line and adds them. Random images are filtered as a whole, then each row or column
 * is taken from the untouched input, filtered alone and compared by bits. Other tests cover line
 * ends, lines too short to filter, thread counts, separate planes and refused sigmas.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "core/NMath.h"
#include "core/RecursiveSmooth.h"
#include "gpu/device/Device.h"
#include "test_util.h"

namespace {

using NFilter::recursiveSmoothX;
using NFilter::recursiveSmoothY;
using testutil::sameBits;

// One line through the filter, written out sample by sample as the filter is defined: the oracle for the
// blocked, vectorised and threaded implementation.
std::vector<float> smoothLine(std::vector<float> x, float sigma) {
  // The start formulas below need f[1] and g[n - 2], so a line of fewer than two samples is
  // returned as it came.
  const int n = static_cast<int>(x.size());
  if (n < 2) return x;
  // Types and grouping are part of the definition here: rounding a step differently, by changing a
  // cast or the order of a sum, can break the bitwise comparisons. For sigma 0.8, a is about 1.763
  // and e1 about 0.1715.
  const float a = static_cast<float>(2.5 / (double(sigma) * std::sqrt(double(NMath::Pi))));
  const float e1 = std::exp(-a), e2 = e1 * e1, d = e1 + e1;
  // This factor makes the weights of both passes sum to 1 away from the ends, so a constant keeps
  // its level there. For sigma 0.8 it is about 0.4357.
  const float k = static_cast<float>((1.0 - e1) * (1.0 - e1) / (1.0 + 2.0 * double(a) * e1 - e2));
  const float c0 = static_cast<float>((double(a) - 1.0) * e1), c1 = static_cast<float>((double(a) + 1.0) * e1);
  std::vector<float> f(n), g(n);
  // Each pass starts with half of its end sample, so the two halves do not add up to the settled
  // level of a constant line.
  f[0] = 0.5f * x[0];
  // There is no f[-1], so f[0] stands in for it, which turns d * f[0] - e2 * f[-1] into (2 * e1 -
  // e2) * f[0].
  f[1] = static_cast<float>(double(k * (c0 * x[0] + x[1])) + (2.0 * e1 - double(e2)) * f[0]);
  for (int i = 2; i < n; ++i) f[i] = ((c0 * x[i - 1] + x[i]) * k + d * f[i - 1]) - e2 * f[i - 2];
  // The backward pass mirrors this: past the end, the last sample and g[n - 1] are repeated. Its
  // recurrence reads only samples to the right of i, so sample i itself enters the sum once,
  // through f.
  g[n - 1] = 0.5f * x[n - 1];
  g[n - 2] = (c1 - e2) * x[n - 1] * k + (d - e2) * g[n - 1];
  for (int i = n - 3; i >= 0; --i) g[i] = ((c1 * x[i + 1] - e2 * x[i + 2]) * k + d * g[i + 1]) - e2 * g[i + 2];
  // x may be overwritten only now, because both passes read the original samples.
  for (int i = 0; i < n; ++i) x[i] = f[i] + g[i];
  return x;
}

std::vector<float> smoothedRow(std::vector<float> values, float sigma) {
  CMatrix<float> m(static_cast<int>(values.size()), 1);
  std::copy(values.begin(), values.end(), m.data);
  recursiveSmoothX(m, sigma);
  return std::vector<float>(m.data, m.data + m.count());
}

std::vector<float> impulse(int n, int at) {
  std::vector<float> line(n, 0.0f);
  line[at] = 1.0f;
  return line;
}

// A fixed seed gives the same tensor on each run of a build, so a mismatch can be reproduced.
CTensor<float> randomTensor(int xSize, int ySize, int zSize, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  CTensor<float> t(xSize, ySize, zSize);
  for (std::size_t i = 0; i < t.count(); ++i) t.data[i] = dist(rng);
  return t;
}

}  // namespace

TEST(RecursiveSmooth, ImpulseResponseSigma08) {
  // The impulse lies 20 samples from either end, where its response has died away, so the end
  // formulas do not show. At the centre only the forward pass contributes, which leaves k =
  // 0.4357; at distance 1 either side gives k * c1 = 0.2065.
  const std::vector<float> y = smoothedRow(impulse(41, 20), 0.8f);
  const float expected[] = {0.43570003f, 0.20648177f, 0.058011934f, 0.013825619f, 0.0030360317f};
  for (int d = 0; d <= 4; ++d) {
    EXPECT_FLOAT_EQ(y[20 + d], expected[d]) << d;
    EXPECT_FLOAT_EQ(y[20 - d], expected[d]) << -d;
  }
}

TEST(RecursiveSmooth, ImpulseResponseSigma4SumsToOne) {
  // A wider sigma decays more slowly, by a factor of about 0.7 per sample, so the line is longer
  // to keep the cut-off tails out of the sum.
  const std::vector<float> y = smoothedRow(impulse(301, 150), 4.0f);
  EXPECT_FLOAT_EQ(y[150], 0.088152744f);
  EXPECT_FLOAT_EQ(y[149], 0.083805181f);
  EXPECT_FLOAT_EQ(y[151], 0.083805181f);
  double sum = 0;
  for (float v : y) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(RecursiveSmooth, BoundaryStartsOnShortLines) {
  const std::vector<float> constant = smoothedRow(std::vector<float>(8, 100.0f), 0.8f);
  // On a line of 100s the forward pass settles at about 71.8 and the backward pass at 28.2, but
  // each starts at 50. The ends therefore become 50 + 28.2 = 78.2 and 71.8 + 50 = 121.8.
  const float expected[] = {78.2f, 93.2f, 98.3f, 99.7f, 100.3f, 101.7f, 106.8f, 121.8f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(constant[i], expected[i], 0.05f) << i;

  // With two samples neither recurrence loop runs, so this checks the start formulas alone: 5 +
  // 7.01 and 10.85 + 10.
  const std::vector<float> two = smoothedRow({10.0f, 20.0f}, 0.8f);
  EXPECT_NEAR(two[0], 12.01f, 0.005f);
  EXPECT_NEAR(two[1], 20.85f, 0.005f);
}

TEST(RecursiveSmooth, LinesShorterThanTwoSamplesStayUnchanged) {
  CTensor<float> column = randomTensor(1, 5, 3, 1), row = randomTensor(5, 1, 3, 2);
  const CTensor<float> columnBefore = column, rowBefore = row;
  recursiveSmoothX(column, 0.8f);
  recursiveSmoothY(row, 0.8f);
  EXPECT_TRUE(sameBits(column.data, columnBefore.data, column.count()));
  EXPECT_TRUE(sameBits(row.data, rowBefore.data, row.count()));

  // The other direction still filters them.
  recursiveSmoothY(column, 0.8f);
  // A plane of this tensor holds 5 values, so elements 5 to 9 are the single column of plane 1.
  EXPECT_EQ(column(0, 0, 1), smoothLine({columnBefore.data + 5, columnBefore.data + 10}, 0.8f)[0]);
  CMatrix<float> empty;
  recursiveSmoothX(empty, 0.8f);
  recursiveSmoothY(empty, 0.8f);
  EXPECT_EQ(empty.data, nullptr);
}

// Every line of every plane, in both directions and for both containers, equals the line filtered on its own,
// bit for bit: sizes cover partial lane blocks, full blocks, and frames large enough to run on several threads.
TEST(RecursiveSmooth, EveryLineMatchesTheLineFilterBitForBit) {
  const struct {
    int xSize, ySize, zSize;
  } sizes[] = {{2, 2, 1}, {3, 37, 2}, {37, 3, 1}, {32, 33, 1}, {64, 5, 3}, {97, 71, 3}, {300, 200, 3}};
  for (const auto& s : sizes)
    for (float sigma : {0.8f, 4.0f, 17.5f}) {
      const CTensor<float> input = randomTensor(s.xSize, s.ySize, s.zSize, 7);
      CTensor<float> alongX = input, alongY = input;
      recursiveSmoothX(alongX, sigma);
      recursiveSmoothY(alongY, sigma);
      // Mismatches are gathered into one flag, so a broken size reports once instead of once per
      // line.
      bool same = true;
      for (int z = 0; z < s.zSize; ++z) {
        for (int y = 0; y < s.ySize; ++y) {
          std::vector<float> line(&input(0, y, z), &input(0, y, z) + s.xSize);
          same = same && sameBits(smoothLine(line, sigma).data(), &alongX(0, y, z), s.xSize);
        }
        for (int x = 0; x < s.xSize; ++x) {
          // A column is not contiguous in memory, so it is gathered before filtering, whereas a
          // row can be compared where it lies.
          std::vector<float> line(s.ySize), out(s.ySize);
          for (int y = 0; y < s.ySize; ++y) {
            line[y] = input(x, y, z);
            out[y] = alongY(x, y, z);
          }
          same = same && sameBits(smoothLine(line, sigma).data(), out.data(), s.ySize);
        }
      }
      EXPECT_TRUE(same) << s.xSize << "x" << s.ySize << "x" << s.zSize << " sigma " << sigma;

      CMatrix<float> plane(s.xSize, s.ySize);
      std::copy(input.data, input.data + plane.count(), plane.data);
      recursiveSmoothX(plane, sigma);
      recursiveSmoothY(plane, sigma);
      // alongX already holds the x pass, so this adds the y pass in the order used for the matrix.
      // It overwrites alongX and so has to follow the row checks; only plane 0 is compared.
      recursiveSmoothY(alongX, sigma);
      EXPECT_TRUE(sameBits(plane.data, alongX.data, plane.count())) << "matrix and tensor agree";
    }
}

TEST(RecursiveSmooth, ResultDoesNotDependOnThreadCount) {
  const CTensor<float> input = randomTensor(640, 480, 3, 3);
  CTensor<float> one = input, many = input;
  const int threads = device::hostThreads();
  device::setHostThreads(1);
  recursiveSmoothX(one, 0.8f);
  recursiveSmoothY(one, 0.8f);
  // If the current count is 1, ask for 4; otherwise both runs would use one thread and the
  // comparison would show nothing.
  device::setHostThreads(threads > 1 ? threads : 4);
  recursiveSmoothX(many, 0.8f);
  recursiveSmoothY(many, 0.8f);
  device::setHostThreads(0);
  EXPECT_TRUE(sameBits(one.data, many.data, one.count()));
}

TEST(RecursiveSmooth, TwoDimensionalImpulseIsTheSeparableProduct) {
  CMatrix<float> m(31, 25, 0.0f);
  m(15, 12) = 1.0f;
  recursiveSmoothX(m, 0.8f);
  recursiveSmoothY(m, 0.8f);
  const std::vector<float> rowResponse = smoothLine(impulse(31, 15), 0.8f);
  const std::vector<float> columnResponse = smoothLine(impulse(25, 12), 0.8f);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 31; ++x) {
      const float product = rowResponse[x] * columnResponse[y];
      // Two filter passes round differently from one product, so bits may differ. The absolute
      // term covers products far from the centre that are almost 0; the centre is about 0.4357 *
      // 0.4357 = 0.19.
      EXPECT_NEAR(m(x, y), product, 1e-6f * std::fabs(product) + 1e-9f) << x << ", " << y;
    }
}

TEST(RecursiveSmooth, ColourPlanesAreSmoothedSeparately) {
  CTensor<float> frame(9, 7, 3, 0.0f);
  CMatrix<float> red(9, 7, 0.0f);
  for (int i = 0; i < 63; i += 5) red.data[i] = frame.data[i] = float(i);
  recursiveSmoothX(frame, 0.8f);
  recursiveSmoothY(frame, 0.8f);
  recursiveSmoothX(red, 0.8f);
  recursiveSmoothY(red, 0.8f);
  EXPECT_TRUE(sameBits(frame.data, red.data, 63));
  // The first plane has 9 * 7 = 63 elements; the planes after it began as zeros and must stay
  // exactly 0, with nothing carried across the plane border.
  for (std::size_t i = 63; i < frame.count(); ++i) EXPECT_EQ(frame.data[i], 0.0f) << i;
}

TEST(RecursiveSmooth, InvalidSigmaIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // NaN fails every ordered comparison, so a plain test for sigma <= 0 would let it through. With
  // 1e20, e1 rounds to 1 and the formula for k in smoothLine becomes 0 / 0.
  for (float sigma : {0.0f, -0.8f, nan, inf, 1e20f}) {
    CTensor<float> t(4, 4, 1, 5.0f);
    CMatrix<float> m(4, 4, 5.0f);
    testing::internal::CaptureStderr();
    EXPECT_THROW(recursiveSmoothX(t, sigma), EInvalidArgument) << sigma;
    EXPECT_THROW(recursiveSmoothY(t, sigma), EInvalidArgument) << sigma;
    EXPECT_THROW(recursiveSmoothX(m, sigma), EInvalidArgument) << sigma;
    EXPECT_THROW(recursiveSmoothY(m, sigma), EInvalidArgument) << sigma;
    const std::string message = testing::internal::GetCapturedStderr();
    // Four refusals have printed by now; searching from position 0 only checks that the first
    // message starts with this text.
    EXPECT_EQ(message.rfind("Exception EInvalidArgument: recursive smoothing needs a positive sigma", 0), 0u);
    EXPECT_EQ(t(3, 3, 0), 5.0f);
    EXPECT_EQ(m(3, 3), 5.0f);
  }
}
