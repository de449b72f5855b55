// Recursive Gaussian smoothing. Lines are filtered kLanes at a time with the samples of the lanes side by side,
// so the per-sample recursion runs on whole vectors; every lane is computed exactly as a single line would be,
// and lines are independent, so neither the blocking nor the thread count changes a result.
#include "core/RecursiveSmooth.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/NMath.h"
#include "gpu/device/host/ThreadPool.h"

namespace {

constexpr int kLanes = 32;
// Below this many samples a call runs on one thread.
constexpr std::size_t kParallelSamples = std::size_t(1) << 15;

// Threads for a call over `samples` samples in `blocks` blocks of lines.
int threadsFor(std::size_t samples, int blocks) {
  if (samples <= kParallelSamples) return 1;
  return std::min(blocks, device::host::poolThreads());
}

struct Coefficients {
  float k, c0, c1, d, e2;
  double f1Weight;  // 2 * e1 - e2, the weight of f[0] in f[1]
  float g1Input;    // c1 - e2, the weight of x[n-1] in g[n-2]
  float g1Weight;   // d - e2, the weight of g[n-1] in g[n-2]
};

Coefficients coefficients(float sigma) {
  if (sigma > 0.0f) {
    const float a = static_cast<float>(2.5 / (double(sigma) * std::sqrt(double(NMath::Pi))));
    const float e1 = std::exp(-a);
    const float e2 = e1 * e1;
    const float d = e1 + e1;
    const double oneMinusE1 = 1.0 - double(e1);
    const float k = static_cast<float>(oneMinusE1 * oneMinusE1 / (1.0 + 2.0 * double(a) * double(e1) - double(e2)));
    const float c0 = static_cast<float>((double(a) - 1.0) * double(e1));
    const float c1 = static_cast<float>((double(a) + 1.0) * double(e1));
    if (std::isfinite(a) && std::isfinite(k) && std::isfinite(c0) && std::isfinite(c1))
      return {k, c0, c1, d, e2, 2.0 * double(e1) - double(e2), c1 - e2, d - e2};
  }
  throw EInvalidArgument("recursive smoothing needs a positive sigma with finite filter coefficients, not " +
                         std::to_string(sigma));
}

// Filters kLanes lines of n >= 2 samples in place; sample i of lane j is lines[i * stride + j]. `f` holds
// n * kLanes floats for the forward pass; the backward pass keeps its last two inputs and outputs per lane.
void smoothLanes(float* __restrict lines, std::size_t stride, int n, const Coefficients& c, float* __restrict f) {
  const float k = c.k, c0 = c.c0, c1 = c.c1, d = c.d, e2 = c.e2;
  for (int j = 0; j < kLanes; ++j) {
    const float x0 = lines[j], x1 = lines[stride + j];
    f[j] = 0.5f * x0;
    f[kLanes + j] = static_cast<float>(double(k * (c0 * x0 + x1)) + c.f1Weight * double(f[j]));
  }
  for (int i = 2; i < n; ++i) {
    const float* xPrev = lines + (i - 1) * stride;
    const float* x = lines + i * stride;
    float* fi = f + static_cast<std::size_t>(i) * kLanes;
    const float* f1 = fi - kLanes;
    const float* f2 = fi - 2 * kLanes;
    for (int j = 0; j < kLanes; ++j) fi[j] = ((c0 * xPrev[j] + x[j]) * k + d * f1[j]) - e2 * f2[j];
  }

  float x1[kLanes], x2[kLanes], g1[kLanes], g2[kLanes];  // x[i+1], x[i+2], g[i+1], g[i+2]
  {
    float* y = lines + (n - 1) * stride;
    const float* fi = f + static_cast<std::size_t>(n - 1) * kLanes;
    for (int j = 0; j < kLanes; ++j) {
      x1[j] = y[j];
      g1[j] = 0.5f * y[j];
      y[j] = fi[j] + g1[j];
    }
  }
  {
    float* y = lines + (n - 2) * stride;
    const float* fi = f + static_cast<std::size_t>(n - 2) * kLanes;
    for (int j = 0; j < kLanes; ++j) {
      const float g = c.g1Input * x1[j] * k + c.g1Weight * g1[j];
      x2[j] = x1[j];
      x1[j] = y[j];
      g2[j] = g1[j];
      g1[j] = g;
      y[j] = fi[j] + g;
    }
  }
  for (int i = n - 3; i >= 0; --i) {
    float* y = lines + i * stride;
    const float* fi = f + static_cast<std::size_t>(i) * kLanes;
    for (int j = 0; j < kLanes; ++j) {
      const float g = ((c1 * x1[j] - e2 * x2[j]) * k + d * g1[j]) - e2 * g2[j];
      x2[j] = x1[j];
      x1[j] = y[j];
      g2[j] = g1[j];
      g1[j] = g;
      y[j] = fi[j] + g;
    }
  }
}

// Copies m <= kLanes lines of n samples (sample i of line j at src[j * laneStride + i * sampleStride]) side by
// side into `block` (n * kLanes floats), filling the unused lanes with zeros; `scatter` copies them back. Both
// work in tiles of kTile samples, so each line's cache lines are used whole even when the lines lie a power of
// two apart and compete for the same cache sets.
constexpr int kTile = 16;
void gather(const float* src, std::size_t laneStride, std::size_t sampleStride, int m, int n, float* block) {
  for (std::size_t i0 = 0; i0 < std::size_t(n); i0 += kTile) {
    const std::size_t i1 = std::min(std::size_t(n), i0 + kTile);
    for (int j = 0; j < kLanes; ++j)
      for (std::size_t i = i0; i < i1; ++i)
        block[i * kLanes + j] = j < m ? src[j * laneStride + i * sampleStride] : 0.0f;
  }
}
void scatter(const float* block, std::size_t laneStride, std::size_t sampleStride, int m, int n, float* dst) {
  for (std::size_t i0 = 0; i0 < std::size_t(n); i0 += kTile) {
    const std::size_t i1 = std::min(std::size_t(n), i0 + kTile);
    for (int j = 0; j < m; ++j)
      for (std::size_t i = i0; i < i1; ++i) dst[j * laneStride + i * sampleStride] = block[i * kLanes + j];
  }
}

// Filters `rows` consecutive rows of n samples each (the rows of all planes follow each other in memory).
void smoothRows(float* data, int n, int rows, const Coefficients& c) {
  if (n < 2 || rows <= 0) return;
  const int blocks = (rows + kLanes - 1) / kLanes;
  const std::size_t lineLength = static_cast<std::size_t>(n);
  device::host::WorkCounter counter(blocks);
  device::host::runShared(threadsFor(lineLength * rows, blocks), [&] {
    std::vector<float> f(lineLength * kLanes), block(lineLength * kLanes);
    for (long claimed; counter.claim(claimed);) {
      const int b = static_cast<int>(claimed);
      const int m = std::min(kLanes, rows - b * kLanes);
      float* first = data + static_cast<std::size_t>(b) * kLanes * lineLength;
      gather(first, lineLength, 1, m, n, block.data());
      smoothLanes(block.data(), kLanes, n, c, f.data());
      scatter(block.data(), lineLength, 1, m, n, first);
    }
  });
}

// Filters every column of `planes` planes of width xSize and height n.
void smoothColumns(float* data, int xSize, int n, int planes, const Coefficients& c) {
  if (n < 2 || xSize <= 0 || planes <= 0) return;
  const int blocksPerPlane = (xSize + kLanes - 1) / kLanes;
  const int blocks = blocksPerPlane * planes;
  const std::size_t lineLength = static_cast<std::size_t>(n), width = static_cast<std::size_t>(xSize);
  device::host::WorkCounter counter(blocks);
  device::host::runShared(threadsFor(lineLength * width * planes, blocks), [&] {
    std::vector<float> f(lineLength * kLanes), block;
    for (long claimed; counter.claim(claimed);) {
      const int b = static_cast<int>(claimed);
      const int x0 = (b % blocksPerPlane) * kLanes;
      const int m = std::min(kLanes, xSize - x0);
      float* first = data + static_cast<std::size_t>(b / blocksPerPlane) * width * lineLength + x0;
      if (m == kLanes) {
        smoothLanes(first, width, n, c, f.data());
        continue;
      }
      block.resize(lineLength * kLanes);
      gather(first, 1, width, m, n, block.data());
      smoothLanes(block.data(), kLanes, n, c, f.data());
      scatter(block.data(), 1, width, m, n, first);
    }
  });
}

}  // namespace

namespace NFilter {

template <>
void recursiveSmoothX<float>(CTensor<float>& tensor, float sigma) {
  const Coefficients c = coefficients(sigma);
  if (tensor.count() > 0) smoothRows(tensor.data, tensor.xSize, tensor.ySize * tensor.zSize, c);
}

template <>
void recursiveSmoothY<float>(CTensor<float>& tensor, float sigma) {
  const Coefficients c = coefficients(sigma);
  if (tensor.count() > 0) smoothColumns(tensor.data, tensor.xSize, tensor.ySize, tensor.zSize, c);
}

template <>
void recursiveSmoothX<float>(CMatrix<float>& matrix, float sigma) {
  const Coefficients c = coefficients(sigma);
  if (matrix.count() > 0) smoothRows(matrix.data, matrix.xSize, matrix.ySize, c);
}

template <>
void recursiveSmoothY<float>(CMatrix<float>& matrix, float sigma) {
  const Coefficients c = coefficients(sigma);
  if (matrix.count() > 0) smoothColumns(matrix.data, matrix.xSize, matrix.ySize, 1, c);
}

}  // namespace NFilter
