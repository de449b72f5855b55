// Kernels of the device convolution: a mask from devfilt correlated along rows or columns of a plane with
// clamp-to-edge borders, or over a two-dimensional window with clamped or mirrored borders. Each output is
// acc = fmaf(tap[k], sample[k], acc) over k = 0 .. length-1 from acc = 0. The per-element bodies run on the
// device; the row forms of the separable kernels are the host's, the same arithmetic per output with the
// interior in vectorised chunks and the clamped border apart.
#pragma once

#include <cmath>
#include <cstddef>

#include "gpu/device/Device.h"
#include "gpu/device/Tables.h"

namespace filters {

TZ_HD inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

// Border rules of the two-dimensional correlation: the sample that position i of a line of n samples reads.
struct ClampBorder {
  TZ_HD static int index(int i, int n) { return clampIndex(i, n); }
};
// Mirrored about the end samples without repeating them (-1 reads 1, n reads n - 2); valid for positions less
// than n beyond either end.
struct MirrorBorder {
  TZ_HD static int index(int i, int n) { return i < 0 ? -i : (i > n - 1 ? 2 * n - 2 - i : i); }
};

// Host form of the correlation. A run of taps k0 <= k < k1 reads, for tap k, the samples starting at
// src + (k - k0) * stride (stride 0: every tap of the run reads the same samples, as at a clamped border).
struct TapRun {
  int k0, k1;
  const float* src;
  ptrdiff_t stride;
};

// out[j] = sum over the taps of the runs, in ascending k, of taps[k] * sample(k)[j] for j < C: C outputs at a
// time in registers, each tap one vectorised multiply-add over them (the per-element body's fmaf order).
template <int C>
inline void correlateChunk(float* out, const float* taps, const TapRun* runs, int runCount) {
  float acc[C];
#pragma omp simd
  for (int j = 0; j < C; ++j) acc[j] = 0.0f;
  for (int r = 0; r < runCount; ++r) {
    const float* s = runs[r].src;
    for (int k = runs[r].k0; k < runs[r].k1; ++k, s += runs[r].stride) {
      const float tap = taps[k];
#pragma omp simd
      for (int j = 0; j < C; ++j) acc[j] = fmaf(tap, s[j], acc[j]);
    }
  }
#pragma omp simd
  for (int j = 0; j < C; ++j) out[j] = acc[j];
}

// Outputs 0 .. n-1 in chunks of C (n >= C); the last chunk overlaps the one before and rewrites equal values.
template <int C>
inline void correlateSpan(float* out, int n, const float* taps, const TapRun* runs, int runCount) {
  TapRun shifted[3];
  for (int x0 = 0;; x0 += C) {
    if (x0 > n - C) x0 = n - C;
    for (int r = 0; r < runCount; ++r) shifted[r] = {runs[r].k0, runs[r].k1, runs[r].src + x0, runs[r].stride};
    correlateChunk<C>(out + x0, taps, shifted, runCount);
    if (x0 == n - C) return;
  }
}

constexpr int kMinChunk = 16;

// Outputs 0 .. n-1 by the widest chunks that fit (at most 3 runs); false when n is shorter than any chunk.
inline bool correlate(float* out, int n, const float* taps, const TapRun* runs, int runCount) {
  if (n >= 64) {
    correlateSpan<64>(out, n, taps, runs, runCount);
  } else if (n >= kMinChunk) {
    correlateSpan<kMinChunk>(out, n, taps, runs, runCount);
  } else {
    return false;
  }
  return true;
}

// out(x, y) = sum over k of devfilt[k] * in(clamp(x - length/2 + k), y), the sum alone from at(). With outPitch
// 0 the rows all go to one row at out.
struct ConvolveRowsKernel {
  float* out;
  const float* in;
  int width, outPitch, inPitch, length;

  TZ_HD void operator()(int x, int y) const { out[static_cast<size_t>(y) * outPitch + x] = at(x, y); }
  TZ_HD float at(int x, int y) const {
    const float* taps = device::filtTable();
    const float* row = in + static_cast<size_t>(y) * inPitch;
    const int h = length / 2;
    float acc = 0.0f;
    for (int k = 0; k < length; ++k) acc = fmaf(taps[k], row[clampIndex(x - h + k, width)], acc);
    return acc;
  }

  // Interior columns [lo, hi) read no sample beyond the row. The border columns, and whole rows too short for
  // an interior chunk, read a copy of their samples with the clamping applied, through the same chunks.
  void row(int y, int) const {
    const int h = length / 2;
    const int lo = h < width ? h : width;
    const int hi = width - (length - 1 - h) > lo ? width - (length - 1 - h) : lo;
    if (hi - lo < kMinChunk) {
      clampedSpan(y, 0, width);
      return;
    }
    const TapRun run = {0, length, in + static_cast<size_t>(y) * inPitch + lo - h, 1};
    correlate(out + static_cast<size_t>(y) * outPitch + lo, hi - lo, device::filtTable(), &run, 1);
    clampedSpan(y, 0, lo);
    clampedSpan(y, hi, width);
  }

  // Outputs [x0, x1) of row y, widened to a whole chunk where the row allows (the extra outputs get their
  // equal values again).
  void clampedSpan(int y, int x0, int x1) const {
    constexpr int kPad = 1024;
    if (x0 >= x1) return;
    if (x1 - x0 < kMinChunk && width >= kMinChunk) {
      if (x0 == 0)
        x1 = kMinChunk;
      else
        x0 = width - kMinChunk;
    }
    const int h = length / 2, n = x1 - x0;
    const float* src = in + static_cast<size_t>(y) * inPitch;
    float pad[kPad];
    if (n < kMinChunk || n + length - 1 > kPad) {
      for (int x = x0; x < x1; ++x) (*this)(x, y);
      return;
    }
    for (int j = 0; j < n + length - 1; ++j) pad[j] = src[clampIndex(x0 - h + j, width)];
    const TapRun run = {0, length, pad, 1};
    correlate(out + static_cast<size_t>(y) * outPitch + x0, n, device::filtTable(), &run, 1);
  }
};

// out(x, y) = sum over k of devfilt[k] * in(x, clamp(y - length/2 + k)), the sum alone from at(); outPitch as
// for ConvolveRowsKernel.
struct ConvolveColumnsKernel {
  float* out;
  const float* in;
  int height, outPitch, inPitch, length;

  TZ_HD void operator()(int x, int y) const { out[static_cast<size_t>(y) * outPitch + x] = at(x, y); }
  TZ_HD float at(int x, int y) const {
    const float* taps = device::filtTable();
    const int h = length / 2;
    float acc = 0.0f;
    for (int k = 0; k < length; ++k)
      acc = fmaf(taps[k], in[static_cast<size_t>(clampIndex(y - h + k, height)) * inPitch + x], acc);
    return acc;
  }

  // Whole source rows at a time. Tap k reads row top + k: taps above row 0 read row 0, taps below the last
  // row read the last row.
  void row(int y, int width) const {
    const int top = y - length / 2;
    const int kTop = clampIndex(-top, length + 1);
    const int kBottom = kTop > height - top ? kTop : clampIndex(height - top, length + 1);
    const TapRun runs[3] = {{0, kTop, in, 0},
                            {kTop, kBottom, in + static_cast<ptrdiff_t>(top + kTop) * inPitch, inPitch},
                            {kBottom, length, in + static_cast<size_t>(height - 1) * inPitch, 0}};
    if (correlate(out + static_cast<size_t>(y) * outPitch, width, device::filtTable(), runs, 3)) return;
    for (int x = 0; x < width; ++x) (*this)(x, y);
  }
};

// out(x, y) = sum over r < filterHeight (outer) and c < filterWidth (inner), both ascending, of
// devfilt[r * filterWidth + c] * in(x - filterWidth/2 + c, y - filterHeight/2 + r), the positions outside the
// plane read by the border rule.
template <class Border>
struct Correlate2dKernel {
  float* out;
  const float* in;
  int height, width, outPitch, inPitch, filterHeight, filterWidth;

  TZ_HD void operator()(int x, int y) const {
    const float* taps = device::filtTable();
    const int hh = filterHeight / 2, hw = filterWidth / 2;
    float acc = 0.0f;
    for (int r = 0; r < filterHeight; ++r) {
      const float* row = in + static_cast<size_t>(Border::index(y - hh + r, height)) * inPitch;
      for (int c = 0; c < filterWidth; ++c)
        acc = fmaf(taps[r * filterWidth + c], row[Border::index(x - hw + c, width)], acc);
    }
    out[static_cast<size_t>(y) * outPitch + x] = acc;
  }
};

// The mirrored correlation of gConvolve and the clamped one of Convolve2d.
using convolveXYsmall_kernel = Correlate2dKernel<MirrorBorder>;
using Convolve2d_kernel = Correlate2dKernel<ClampBorder>;

}  // namespace filters
