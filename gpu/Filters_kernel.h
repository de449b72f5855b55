// Kernels of the separable convolution: a mask from devfilt correlated along rows or columns of a plane with
// clamp-to-edge borders. Each output is acc = fmaf(tap[k], sample[k], acc) over k = 0 .. length-1 from acc = 0.
// The per-element body runs on the device; the row form is the host's, the same arithmetic per output with
// the interior in vectorised chunks and the clamped border apart.
#pragma once

#include <cmath>
#include <cstddef>

#include "gpu/Device.h"
#include "gpu/Tables.h"

namespace filters {

TZ_HD inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

// out[j] = sum over k of taps[k] * source(k)[j] for j < C, in ascending k: C outputs at a time in registers.
template <int C, class Source>
inline void correlateChunk(float* out, const float* taps, int length, const Source& source) {
  float acc[C];
  for (int j = 0; j < C; ++j) acc[j] = 0.0f;
  for (int k = 0; k < length; ++k) {
    const float tap = taps[k];
    const float* s = source(k);
    for (int j = 0; j < C; ++j) acc[j] = fmaf(tap, s[j], acc[j]);
  }
  for (int j = 0; j < C; ++j) out[j] = acc[j];
}

// Outputs 0 .. n-1 (n >= C) in chunks of C; the last chunk overlaps the one before and rewrites equal values.
template <int C, class Source>
inline void correlateSpan(float* out, const float* taps, int length, int n, const Source& source) {
  for (int x0 = 0;; x0 += C) {
    if (x0 > n - C) x0 = n - C;
    correlateChunk<C>(out + x0, taps, length, [&](int k) { return source(k) + x0; });
    if (x0 == n - C) return;
  }
}

// Outputs 0 .. n-1 by the widest chunks that fit; false when n is too short for any (the caller goes per element).
template <class Source>
inline bool correlate(float* out, const float* taps, int length, int n, const Source& source) {
  if (n >= 64) {
    correlateSpan<64>(out, taps, length, n, source);
  } else if (n >= 8) {
    correlateSpan<8>(out, taps, length, n, source);
  } else {
    return false;
  }
  return true;
}

// out(x, y) = sum over k of devfilt[k] * in(clamp(x - length/2 + k), y).
struct ConvolveRowsKernel {
  float* out;
  const float* in;
  int width, outPitch, inPitch, length;

  TZ_HD void operator()(int x, int y) const {
    const float* taps = device::filtTable();
    const float* row = in + static_cast<size_t>(y) * inPitch;
    const int h = length / 2;
    float acc = 0.0f;
    for (int k = 0; k < length; ++k) acc = fmaf(taps[k], row[clampIndex(x - h + k, width)], acc);
    out[static_cast<size_t>(y) * outPitch + x] = acc;
  }

  // Interior columns [lo, hi) read no sample beyond the row; the columns outside them clamp.
  void row(int y, int) const {
    const int h = length / 2;
    const int lo = h < width ? h : width;
    const int hi = width - (length - 1 - h) > lo ? width - (length - 1 - h) : lo;
    const float* src = in + static_cast<size_t>(y) * inPitch + lo - h;
    float* dst = out + static_cast<size_t>(y) * outPitch;
    int x = 0;
    for (; x < lo; ++x) (*this)(x, y);
    if (correlate(dst + lo, device::filtTable(), length, hi - lo, [src](int k) { return src + k; })) x = hi;
    for (; x < width; ++x) (*this)(x, y);
  }
};

// out(x, y) = sum over k of devfilt[k] * in(x, clamp(y - length/2 + k)).
struct ConvolveColumnsKernel {
  float* out;
  const float* in;
  int height, outPitch, inPitch, length;

  TZ_HD void operator()(int x, int y) const {
    const float* taps = device::filtTable();
    const int h = length / 2;
    float acc = 0.0f;
    for (int k = 0; k < length; ++k)
      acc = fmaf(taps[k], in[static_cast<size_t>(clampIndex(y - h + k, height)) * inPitch + x], acc);
    out[static_cast<size_t>(y) * outPitch + x] = acc;
  }

  // Whole source rows at a time: the clamping is on the row index only.
  void row(int y, int width) const {
    const int top = y - length / 2;
    const float* src = in;
    const int pitch = inPitch, rows = height;
    auto source = [=](int k) { return src + static_cast<size_t>(clampIndex(top + k, rows)) * pitch; };
    if (correlate(out + static_cast<size_t>(y) * outPitch, device::filtTable(), length, width, source)) return;
    for (int x = 0; x < width; ++x) (*this)(x, y);
  }
};

}  // namespace filters
