// Bilinear sampling of a device plane in full float precision: the read that linear texture filtering with clamp
// addressing stands for, written out so that every backend computes the same bits. Source element (i, j) sits at
// the integer point (i, j); indices outside the plane repeat its border.
#pragma once

#include <math.h>

#include <cstddef>

#include "gpu/device/Device.h"

TZ_HD inline int clampToPlane(int i, int n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

// The integer part f (already floored) limited to [-1, n], so that its conversion is defined for any position, a
// position that is not a number included (it gives -1); the indices after clamping to the plane are the same.
TZ_HD inline int limitedIndex(float f, int n) {
  const float low = f >= -1.0f ? f : -1.0f;
  return static_cast<int>(low <= static_cast<float>(n) ? low : static_cast<float>(n));
}

TZ_HD inline float bilinearSample(const float* plane, int pitch, int width, int height, float px, float py) {
  const float fx = floorf(px), fy = floorf(py);
  const float a = px - fx, b = py - fy;
  const int i0 = limitedIndex(fx, width), j0 = limitedIndex(fy, height);
  const int xa = clampToPlane(i0, width), xb = clampToPlane(i0 + 1, width);
  const float* r0 = plane + static_cast<size_t>(clampToPlane(j0, height)) * pitch;
  const float* r1 = plane + static_cast<size_t>(clampToPlane(j0 + 1, height)) * pitch;
  const float ia = 1.0f - a, ib = 1.0f - b;
  return ia * ib * r0[xa] + a * ib * r0[xb] + ia * b * r1[xa] + a * b * r1[xb];
}
