// The fixed blocking of the host dot product: blocks of kDotBlock elements, each summed in kLanes interleaved
// float lanes (element i into lane i % kLanes) that are then added pairwise, block sums added in order. Passes
// that form a dot product of values they have just written use these pieces to give device::dot's bits.
#pragma once

#include <cstddef>

namespace device {
namespace host {

constexpr int kDotBlock = 4096;
constexpr int kLanes = 16;

// Adds x[i] * y[i] into lane[i % kLanes] for i in [begin, end), in increasing i. The lanes are summed in a local
// copy, which the compiler keeps in registers.
inline void addProducts(float* lane, const float* x, const float* y, size_t begin, size_t end) {
  float acc[kLanes];
  for (int j = 0; j < kLanes; ++j) acc[j] = lane[j];
  size_t i = begin - begin % kLanes;
  if (i != begin) {  // the group that begin falls into
    for (int j = 0; j < kLanes; ++j)
      if (i + j >= begin && i + j < end) acc[j] += x[i + j] * y[i + j];
    i += kLanes;
  }
  // One vector of kLanes per group (left to itself, the compiler may vectorise across groups instead, with
  // costly shuffles).
  for (; i + kLanes <= end; i += kLanes)
#pragma omp simd
    for (int j = 0; j < kLanes; ++j) acc[j] += x[i + j] * y[i + j];
  for (int j = 0; i + j < end; ++j) acc[j] += x[i + j] * y[i + j];
  for (int j = 0; j < kLanes; ++j) lane[j] = acc[j];
}

inline float sumLanes(float* lane) {
  for (int width = kLanes / 2; width > 0; width /= 2)
    for (int j = 0; j < width; ++j) lane[j] += lane[j + width];
  return lane[0];
}

// The sum of block b of x.y over n elements.
inline float blockDot(const float* x, const float* y, size_t n, size_t b) {
  const size_t start = b * kDotBlock;
  float lane[kLanes] = {};
  addProducts(lane, x, y, start, start + kDotBlock < n ? start + kDotBlock : n);
  return sumLanes(lane);
}

}  // namespace host
}  // namespace device
