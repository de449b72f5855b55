// Resampling of CMatrix<float> and, plane by plane, CTensor<float>: area-averaging and confidence-weighted
// reduction, bilinear resampling, and the plane copy getMatrix.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"

namespace {

std::string sizeText(long long x, long long y) { return std::to_string(x) + " x " + std::to_string(y); }

// Runs before anything is allocated or changed, so a refused call leaves the container as it was.
// Positive sizes on both sides also keep the size ratios computed later free of division by zero.
// With `reduction` false the target may be larger or smaller on either axis.
void checkTarget(const char* operation, int oldX, int oldY, int newX, int newY, bool reduction) {
  if (newX <= 0 || newY <= 0)
    throw EInvalidArgument(std::string(operation) + ": target size " + sizeText(newX, newY) + " is not positive");
  if (oldX <= 0 || oldY <= 0) throw EInvalidArgument(std::string(operation) + ": cannot resample an empty container");
  if (reduction && (newX > oldX || newY > oldY))
    throw EInvalidArgument(std::string(operation) + ": cannot reduce " + sizeText(oldX, oldY) + " to the larger " +
                           sizeText(newX, newY));
}

// Both factors are widened before the product: 50000 x 50000 is 2.5e9, which does not fit a 32-bit
// int.
std::size_t planeCount(int x, int y) { return static_cast<std::size_t>(x) * static_cast<std::size_t>(y); }

// One pass of the area-averaging reduction over `outer` blocks of n lines, element (o, p, i) at
// (o * n + p) * inner + i, reduced along p to newN cells. Each cell receives the sum of the samples it covers,
// a sample split between two cells giving each its covered fraction. The walk over samples and cells only
// depends on n and newN, so the `inner` lines of a block share it.
void reduceLines(const float* in, float* out, std::size_t outer, int n, int newN, std::size_t inner) {
  // Width of a target cell in samples. Callers reduce only when newN < n, so a cell is wider than
  // one sample and a split sample touches just two cells.
  const float f = static_cast<float>(n) / static_cast<float>(newN);
  // Cells accumulate with +=, and the target may be freshly allocated memory without defined
  // contents.
  std::fill(out, out + outer * static_cast<std::size_t>(newN) * inner, 0.0f);
  for (std::size_t o = 0; o < outer; ++o) {
    const float* src = in + o * static_cast<std::size_t>(n) * inner;
    float* dst = out + o * static_cast<std::size_t>(newN) * inner;
    int s = 0, d = 0;
    // `rem` is the width the current cell still needs, `carry` the part of the current sample not
    // yet given away. For n = 5 and newN = 2, f is 2.5: cell 0 takes samples 0 and 1 whole and
    // half of sample 2, then cell 1 takes the other half and samples 3 and 4.
    float rem = f, carry = 1.0f;
    // Both indexes are bounded because rounding in `rem` can let either the samples or the cells
    // run out first.
    while (s < n && d < newN) {
      const float* sample = src + static_cast<std::size_t>(s) * inner;
      float* cell = dst + static_cast<std::size_t>(d) * inner;
      if (rem > 1.0f) {
        for (std::size_t i = 0; i < inner; ++i) cell[i] += carry * sample[i];
        rem -= carry;
        ++s;
        carry = 1.0f;
        if (rem <= 0.0f) {
          ++d;
          rem = f;
        }
      } else {
        // The cell is completed by this sample, so `s` stays and the next cell starts with what is
        // left of it. When `rem` is exactly 1 the carry is 0, and the next step merely moves on to
        // the following sample.
        for (std::size_t i = 0; i < inner; ++i) cell[i] += rem * sample[i];
        carry = 1.0f - rem;
        ++d;
        rem = f;
      }
    }
  }
}

// Reduces along x, then along y, and turns the sums into averages at the end. `reducedX` follows
// the latest result: the input, the temporary rows or already `out`. `in` and `out` must not
// overlap.
void downsamplePlane(const float* in, int xSize, int ySize, int newX, int newY, float* out) {
  std::vector<float> rows;
  const float* reducedX = in;
  if (newX < xSize) {
    float* target = out;
    // The temporary is needed only when both axes shrink; otherwise the x pass can write straight
    // to `out`.
    if (newY < ySize) {
      rows.resize(planeCount(newX, ySize));
      target = rows.data();
    }
    // Along x each row is a block of its own with single samples as elements. The y pass below
    // treats the plane as one block whose elements are whole rows of newX values, so it walks
    // memory in order.
    reduceLines(in, target, static_cast<std::size_t>(ySize), xSize, newX, 1);
    reducedX = target;
  }
  if (newY < ySize)
    reduceLines(reducedX, out, 1, ySize, newY, static_cast<std::size_t>(newX));
  else if (reducedX != out)
    std::copy(reducedX, reducedX + planeCount(newX, newY), out);
  // The passes leave sums over the area of a cell, and the inverse of that area makes them means:
  // 4 x 4 to 2 x 2 gives 4 / 16 = 0.25. The products are formed in long long to avoid int
  // overflow.
  const float scale = static_cast<float>(static_cast<long long>(newX) * newY) /
                      static_cast<float>(static_cast<long long>(xSize) * ySize);
  for (std::size_t i = 0; i < planeCount(newX, newY); ++i) out[i] *= scale;
}

// Integer cell and fraction of the target position of each source index along one axis.
struct Splat {
  // `cell` is the lower of the two target neighbours, and `frac` is the share that goes to the one
  // after it.
  std::vector<int> cell;
  std::vector<float> frac;
  Splat(int n, int newN) : cell(n), frac(n) {
    const float ratio = static_cast<float>(newN) / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
      // Index 0 maps onto position 0, without the half-pixel shift used by Bilinear. For n = 4 and
      // newN = 2, index 3 lands at 1.5: cell 1, fraction 0.5.
      const float t = static_cast<float>(i) * ratio;
      // The cell lies below newN; the limit only guards float rounding on enormous sizes.
      cell[i] = std::min(static_cast<int>(t), newN - 1);
      frac[i] = t - static_cast<float>(cell[i]);
    }
  }
};

void downsampleWeightedPlane(const float* in, int xSize, int ySize, const float* weights, int weightXSize, int newX,
                             int newY, float* out) {
  // Each source pixel is spread over up to four target cells by its bilinear shares, scaled by its
  // weight. The same shares of the weight are summed beside it, and the division at the end gives
  // a weighted mean.
  const Splat sx(xSize, newX), sy(ySize, newY);
  std::vector<float> weightSum(planeCount(newX, newY), 0.0f);
  std::fill(out, out + planeCount(newX, newY), 0.0f);
  for (int y = 0; y < ySize; ++y) {
    const int iy = sy.cell[y];
    const float fy = sy.frac[y];
    const bool below = iy + 1 < newY;
    for (int x = 0; x < xSize; ++x) {
      // The weight plane may be wider than the image, so its rows are stepped by its own width.
      const float c = weights[static_cast<std::size_t>(y) * weightXSize + x];
      // Written as a negation so that a not-a-number weight is skipped along with zero and
      // negative ones.
      if (!(c > 0.0f)) continue;
      const float v = c * in[static_cast<std::size_t>(y) * xSize + x];
      const int ix = sx.cell[x];
      const float fx = sx.frac[x];
      const bool right = ix + 1 < newX;
      auto add = [&](int cx, int cy, float share) {
        const std::size_t cell = static_cast<std::size_t>(cy) * newX + cx;
        out[cell] += share * v;
        weightSum[cell] += share * c;
      };
      add(ix, iy, (1.0f - fx) * (1.0f - fy));
      // A share falling outside the target is dropped from both the value and the weight sum, so
      // border cells are still correctly normalised.
      if (right) add(ix + 1, iy, fx * (1.0f - fy));
      if (below) add(ix, iy + 1, (1.0f - fx) * fy);
      if (right && below) add(ix + 1, iy + 1, fx * fy);
    }
  }
  // Values 10 and 20 with weights 1 and 3, both landing wholly in one cell, give 70 / 4 = 17.5. A
  // cell that received no weight becomes 0 instead of dividing by zero.
  for (std::size_t i = 0; i < weightSum.size(); ++i) out[i] = weightSum[i] > 0.0f ? out[i] / weightSum[i] : 0.0f;
}

// Source indexes and fraction of each target index along one axis; pixel centres map onto pixel centres.
struct Bilinear {
  std::vector<int> i0, i1;
  std::vector<float> frac;
  Bilinear(int n, int newN) : i0(newN), i1(newN), frac(newN) {
    const float ratio = static_cast<float>(n) / static_cast<float>(newN);
    for (int i = 0; i < newN; ++i) {
      // Doubling n = 2 to newN = 4 gives the positions -0.25, 0.25, 0.75 and 1.25.
      const float s = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
      if (s >= 0.0f) {
        // Below n - 1/2 in exact arithmetic; the limit only guards float rounding on enormous sizes.
        i0[i] = std::min(static_cast<int>(s), n - 1);
        frac[i] = s - static_cast<float>(i0[i]);
      } else {
        // Positions before the first pixel centre repeat the edge sample; keeping the negative
        // fraction would extrapolate.
        i0[i] = 0;
        frac[i] = 0.0f;
      }
      // Past the last centre both indexes name the last sample, so the fraction has no effect
      // there.
      i1[i] = std::min(i0[i] + 1, n - 1);
    }
  }
};

void upsamplePlane(const float* in, int xSize, int ySize, int newX, int newY, float* out) {
  // The index tables are computed once per axis and shared by all rows and columns. A smaller
  // target is accepted too, but each result still blends at most four source pixels, with no
  // averaging over the area.
  const Bilinear bx(xSize, newX), by(ySize, newY);
  for (int y = 0; y < newY; ++y) {
    const float* row0 = in + static_cast<std::size_t>(by.i0[y]) * xSize;
    const float* row1 = in + static_cast<std::size_t>(by.i1[y]) * xSize;
    const float fy = by.frac[y];
    float* result = out + static_cast<std::size_t>(y) * newX;
    for (int x = 0; x < newX; ++x) {
      const int x0 = bx.i0[x], x1 = bx.i1[x];
      const float fx = bx.frac[x];
      result[x] =
          (row0[x0] * (1.0f - fx) + fx * row0[x1]) * (1.0f - fy) + (row1[x0] * (1.0f - fx) + fx * row1[x1]) * fy;
    }
  }
}

// Resamples every plane of `c` by op(source plane, plane index, target plane) into a new buffer of
// newX by newY planes, which then replaces the old one.
template <class Container, class PlaneOp>
void resampleInPlace(Container& c, int planes, int newX, int newY, PlaneOp op) {
  const std::size_t oldPlane = planeCount(c.xSize, c.ySize), newPlane = planeCount(newX, newY);
  // A negative plane count is treated as none, and an empty result then holds a null pointer.
  const std::size_t total = newPlane * static_cast<std::size_t>(std::max(planes, 0));
  std::unique_ptr<float[]> result(total ? new float[total] : nullptr);
  // The operations read the container's old sizes and data through their captures, so the members
  // may change only after this loop. If an allocation throws before then, the container keeps its
  // old contents and `result` frees the new buffer.
  for (int z = 0; z < planes; ++z) op(c.data + z * oldPlane, z, result.get() + z * newPlane);
  delete[] c.data;
  c.data = result.release();
  c.xSize = newX;
  c.ySize = newY;
}

}  // namespace

template <>
void CMatrix<float>::downsample(int newX, int newY) {
  checkTarget("CMatrix<float>::downsample()", xSize, ySize, newX, newY, true);
  resampleInPlace(*this, 1, newX, newY,
                  [&](const float* in, int, float* out) { downsamplePlane(in, xSize, ySize, newX, newY, out); });
}

template <>
void CMatrix<float>::downsample(int newX, int newY, const CMatrix<float>& weights) {
  checkTarget("CMatrix<float>::downsample()", xSize, ySize, newX, newY, true);
  // Larger weights are accepted; the part starting at their first row and column is used.
  if (weights.xSize < xSize || weights.ySize < ySize)
    throw EInvalidArgument("CMatrix<float>::downsample(): weights of " + sizeText(weights.xSize, weights.ySize) +
                           " do not cover the matrix of " + sizeText(xSize, ySize));
  resampleInPlace(*this, 1, newX, newY, [&](const float* in, int, float* out) {
    downsampleWeightedPlane(in, xSize, ySize, weights.data, weights.xSize, newX, newY, out);
  });
}

template <>
void CMatrix<float>::upsampleBilinear(int newX, int newY) {
  checkTarget("CMatrix<float>::upsampleBilinear()", xSize, ySize, newX, newY, false);
  resampleInPlace(*this, 1, newX, newY,
                  [&](const float* in, int, float* out) { upsamplePlane(in, xSize, ySize, newX, newY, out); });
}

template <>
void CTensor<float>::getMatrix(CMatrix<float>& result, int z) const {
  // The caller must size `result` beforehand, since the copy does not reallocate it.
  if (result.xSize != xSize || result.ySize != ySize)
    throw ETensorIncompatibleSize(result.xSize, xSize, result.ySize, ySize);
  if (z < 0 || z >= zSize)
    throw EInvalidArgument("CTensor<float>::getMatrix(): plane " + std::to_string(z) + " outside 0.." +
                           std::to_string(zSize - 1));
  // Planes lie one after another in `data`, so a plane is a single contiguous run.
  const float* plane = data + static_cast<std::size_t>(z) * planeSize();
  std::copy(plane, plane + planeSize(), result.data);
}

template <>
void CTensor<float>::downsample(int newX, int newY) {
  checkTarget("CTensor<float>::downsample()", xSize, ySize, newX, newY, true);
  resampleInPlace(*this, zSize, newX, newY,
                  [&](const float* in, int, float* out) { downsamplePlane(in, xSize, ySize, newX, newY, out); });
}

template <>
void CTensor<float>::downsample(int newX, int newY, const CTensor<float>& weights) {
  checkTarget("CTensor<float>::downsample()", xSize, ySize, newX, newY, true);
  if (weights.xSize < xSize || weights.ySize < ySize || weights.zSize < zSize)
    throw EInvalidArgument("CTensor<float>::downsample(): weights of " + sizeText(weights.xSize, weights.ySize) +
                           " x " + std::to_string(weights.zSize) + " do not cover the tensor of " +
                           sizeText(xSize, ySize) + " x " + std::to_string(zSize));
  resampleInPlace(*this, zSize, newX, newY, [&](const float* in, int z, float* out) {
    // Plane z is weighted by plane z of the weights, located with the weights' own plane size.
    downsampleWeightedPlane(in, xSize, ySize, weights.data + z * weights.planeSize(), weights.xSize, newX, newY, out);
  });
}

template <>
void CTensor<float>::upsampleBilinear(int newX, int newY) {
  checkTarget("CTensor<float>::upsampleBilinear()", xSize, ySize, newX, newY, false);
  resampleInPlace(*this, zSize, newX, newY,
                  [&](const float* in, int, float* out) { upsamplePlane(in, xSize, ySize, newX, newY, out); });
}
