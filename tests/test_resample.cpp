/*
 * Checks shrinking by area averages, shrinking by weighted splatting and bilinear enlarging, for
 * single matrices and for tensors plane by plane. Small inputs are built from literal values with
 * x running fastest, resampled in place and compared with results worked out by hand. Because the
 * calls overwrite their object and change its size, a case starts from a fresh matrix or a copy.
 * The last test covers refused arguments, which must leave the matrix size as it was.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"

namespace {

CMatrix<float> matrix(int xSize, int ySize, const std::vector<float>& values) {
  CMatrix<float> m(xSize, ySize);
  // Values go in storage order, row after row, so there may be at most xSize * ySize of them;
  // nothing here checks that.
  for (size_t i = 0; i < values.size(); ++i) m.data[i] = values[i];
  return m;
}

std::vector<float> elements(const CMatrix<float>& m) { return std::vector<float>(m.data, m.data + m.count()); }

// A failed ASSERT_EQ returns from this helper only, which keeps the loop from reading past the
// shorter vector; the calling test goes on.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "element " << i;
}

}  // namespace

TEST(Resample, AreaAveragingAlongRowsAndColumns) {
  struct Case {
    int newSize;
    std::vector<float> expected;
  };
  // For size 3 the first cell takes sample 1 whole and a third of sample 2: (1 + 2/3) / (4/3) =
  // 1.25. The same numbers must come out along x and along y.
  const Case cases[] = {
      {2, {1.5f, 3.5f}},
      {3, {1.25f, 2.5f, 3.75f}},  // each cell covers 4/3 samples
      {1, {2.5f}},
      {4, {1, 2, 3, 4}},  // same size: unchanged
  };
  for (const Case& c : cases) {
    CMatrix<float> r = matrix(4, 1, {1, 2, 3, 4}), col = matrix(1, 4, {1, 2, 3, 4});
    r.downsample(c.newSize, 1);
    col.downsample(1, c.newSize);
    EXPECT_EQ(r.xSize, c.newSize);
    EXPECT_EQ(col.ySize, c.newSize);
    expectNear(elements(r), c.expected);
    expectNear(elements(col), c.expected);
  }
  // Both axes: 2 x 2 block means of a 4 x 2 matrix.
  CMatrix<float> m = matrix(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  // The first block is (1 + 2 + 5 + 6) / 4 = 3.5, the second (3 + 4 + 7 + 8) / 4 = 5.5.
  m.downsample(2, 1);
  expectNear(elements(m), {3.5f, 5.5f});
}

TEST(Resample, WeightedReductionSplatsOnlyPositiveWeights) {
  CMatrix<float> m = matrix(2, 1, {5, 7});
  // Source 1 lands at 0.5 and gives cell 0 half its weight. Dividing by the weight collected, 0.5
  // * 7 / 0.5, brings back 7 undimmed.
  m.downsample(1, 1, matrix(2, 1, {0, 1}));
  expectNear(elements(m), {7});

  // Uniform weights, 4 -> 2: source x lands at x / 2 and shares between the two nearest cells.
  CMatrix<float> line = matrix(4, 1, {1, 2, 3, 4});
  // Source 3 lands at 1.5, so half of it would belong to a cell 2 that does not exist. That half
  // is dropped from both the sum and the weight, which leaves 6 / 2 = 3 in cell 1.
  line.downsample(2, 1, matrix(4, 1, {1, 1, 1, 1}));
  expectNear(elements(line), {(1 + 0.5f * 2) / 1.5f, (0.5f * 2 + 3 + 0.5f * 4) / 2});

  // No positive weight reaching a cell leaves it 0; negative weights count as none.
  CMatrix<float> none = matrix(2, 2, {1, 2, 3, 4});
  none.downsample(1, 1, matrix(2, 2, {0, -1, 0, 0}));
  expectNear(elements(none), {0});

  // Weights are indexed with their own width and may be larger than the source.
  CMatrix<float> small = matrix(2, 1, {5, 7});
  small.downsample(1, 1, matrix(3, 2, {0, 1, 9, 9, 9, 9}));
  expectNear(elements(small), {7});
}

TEST(Resample, BilinearMapsPixelCentresOntoPixelCentres) {
  CMatrix<float> r = matrix(2, 1, {0, 10}), col = matrix(1, 2, {0, 10});
  // Target x reads the source at (x + 0.5) * 2 / 4 - 0.5, that is -0.25, 0.25, 0.75 and 1.25. The
  // outer two are clamped to the end samples, the inner two give 2.5 and 7.5.
  r.upsampleBilinear(4, 1);
  col.upsampleBilinear(1, 4);
  expectNear(elements(r), {0, 2.5f, 7.5f, 10});
  expectNear(elements(col), {0, 2.5f, 7.5f, 10});

  CMatrix<float> m = matrix(2, 2, {0, 10, 20, 30});
  m.upsampleBilinear(4, 4);
  EXPECT_EQ(m.xSize, 4);
  EXPECT_EQ(m.ySize, 4);
  expectNear(elements(m), {0, 2.5f, 7.5f, 10, 5, 7.5f, 12.5f, 15, 15, 17.5f, 22.5f, 25, 20, 22.5f, 27.5f, 30});

  CMatrix<float> one = matrix(1, 1, {4});  // a single column has no right neighbour to read
  one.upsampleBilinear(3, 2);
  expectNear(elements(one), {4, 4, 4, 4, 4, 4});
}

TEST(Resample, TensorsResamplePlaneByPlane) {
  CTensor<float> t(4, 1, 3);
  for (int z = 0; z < 3; ++z)
    for (int x = 0; x < 4; ++x) t(x, 0, z) = float((z + 1) * (x + 1));
  CTensor<float> reduced = t, weighted = t, enlarged = t;
  reduced.downsample(2, 1);
  EXPECT_EQ(reduced.zSize, 3);
  CTensor<float> weights(4, 1, 3, 0.0f);
  // Different weights in each plane show that planes do not share them: plane 2 must give 3 * 3 =
  // 9, while the weights of plane 0 would give 3.
  for (int z = 0; z < 3; ++z) weights(z, 0, z) = 1;  // plane z keeps only sample z
  weighted.downsample(1, 1, weights);
  enlarged.upsampleBilinear(8, 2);
  for (int z = 0; z < 3; ++z) {
    const float s = float(z + 1);
    EXPECT_NEAR(reduced(0, 0, z), 1.5f * s, 1e-5f);
    EXPECT_NEAR(reduced(1, 0, z), 3.5f * s, 1e-5f);
    EXPECT_NEAR(weighted(0, 0, z), (z + 1) * s, 1e-5f);
    CMatrix<float> plane(4, 1);
    t.getMatrix(plane, z);
    plane.upsampleBilinear(8, 2);
    CMatrix<float> got(8, 2);
    enlarged.getMatrix(got, z);
    // Exact equality is meant here, unlike the tolerance used above: a tensor plane has to match
    // the same plane enlarged as a matrix.
    EXPECT_EQ(elements(got), elements(plane));
  }
}

// Refused are sizes below 1, a downsample that would enlarge either axis, weights narrower than
// the source or with fewer planes, and enlarging an empty matrix.
TEST(Resample, RefusesImpossibleSizes) {
  CMatrix<float> m(4, 4, 1.0f);
  EXPECT_THROW(m.downsample(0, 2), EInvalidArgument);
  EXPECT_THROW(m.downsample(2, -1), EInvalidArgument);
  EXPECT_THROW(m.downsample(5, 2), EInvalidArgument);
  EXPECT_THROW(m.downsample(2, 5, CMatrix<float>(4, 4, 1.0f)), EInvalidArgument);
  EXPECT_THROW(m.downsample(2, 2, CMatrix<float>(3, 4, 1.0f)), EInvalidArgument);
  EXPECT_THROW(m.upsampleBilinear(0, 8), EInvalidArgument);
  EXPECT_THROW(CMatrix<float>().upsampleBilinear(2, 2), EInvalidArgument);
  EXPECT_EQ(m.xSize, 4);
  EXPECT_EQ(m.ySize, 4);

  CTensor<float> t(4, 4, 2, 1.0f);
  EXPECT_THROW(t.downsample(8, 2), EInvalidArgument);
  EXPECT_THROW(t.downsample(2, 2, CTensor<float>(4, 4, 1, 1.0f)), EInvalidArgument);
  EXPECT_THROW(t.upsampleBilinear(8, 0), EInvalidArgument);

  CMatrix<float> wrong(4, 3);
  // The exception prints its message to stderr, so the capture has to start before the call. In
  // the text the matrix size stands before the tensor size: y = 3:4.
  testing::internal::CaptureStderr();
  EXPECT_THROW(t.getMatrix(wrong, 0), ETensorIncompatibleSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception ETensorIncompatibleSize: x = 4:4, y = 3:4\n");
  CMatrix<float> plane(4, 4);
  // Planes count from 0, so 2 is the first index past the end of a tensor with two planes.
  EXPECT_THROW(t.getMatrix(plane, 2), EInvalidArgument);
  EXPECT_THROW(t.getMatrix(plane, -1), EInvalidArgument);
}
