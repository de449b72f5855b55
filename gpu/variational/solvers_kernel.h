// Kernels of the conjugate-gradient solve (gpu/variational/solvers.cpp), shared with its fused host form
// (gpu/variational/solvers_fused.cpp).
//
// Arithmetic: single precision; a product added into a sum is fused into it (fmaf), differences of products
// are rounded term by term.
#pragma once

#include <cmath>
#include <cstddef>

#include "gpu/device/Device.h"
#include "gpu/device/StencilLaunch.h"

namespace solver {

// res = A (s, t): the 2x2 block (off-diagonal from plane 2 for both rows), then the inside neighbours in the
// order north, west, east, south.
template <bool Border>
struct MatVec {
  const float* M;
  const float* s;
  const float* t;
  float* res;
  size_t P;
  int height, width, pitch;
  TZ_HD void operator()(int i, int y) const {
    const int x = stencilColumn<Border>(i, width);
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const float si = s[idx], ti = t[idx];
    float ru = fmaf(ti, M[idx + 2 * P], si * M[idx]);
    float rv = fmaf(ti, M[idx + 3 * P], si * M[idx + 2 * P]);
    if (y > 0) {
      const float c = M[idx + 4 * P];
      ru = fmaf(s[idx - pitch], c, ru);
      rv = fmaf(t[idx - pitch], c, rv);
    }
    if (!Border || x > 0) {
      const float c = M[idx + 6 * P];
      ru = fmaf(s[idx - 1], c, ru);
      rv = fmaf(t[idx - 1], c, rv);
    }
    if (!Border || x < width - 1) {
      const float c = M[idx + 8 * P];
      ru = fmaf(s[idx + 1], c, ru);
      rv = fmaf(t[idx + 1], c, rv);
    }
    if (y < height - 1) {
      const float c = M[idx + 10 * P];
      ru = fmaf(s[idx + pitch], c, ru);
      rv = fmaf(t[idx + pitch], c, rv);
    }
    res[idx] = ru;
    res[idx + P] = rv;
  }
};

// residual = rhs - A (s, t); each neighbour product is rounded, then subtracted.
template <bool Border>
struct Residual {
  const float* M;
  const float* rhs;
  const float* s;
  const float* t;
  float* residual;
  size_t P;
  int height, width, pitch;
  TZ_HD void operator()(int i, int y) const {
    const int x = stencilColumn<Border>(i, width);
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const float si = s[idx], ti = t[idx];
    float ru = rhs[idx] - fmaf(ti, M[idx + 2 * P], si * M[idx]);
    float rv = rhs[idx + P] - fmaf(ti, M[idx + 3 * P], si * M[idx + P]);
    if (y > 0) {
      const float c = M[idx + 4 * P];
      ru = ru - s[idx - pitch] * c;
      rv = rv - t[idx - pitch] * c;
    }
    if (!Border || x > 0) {
      const float c = M[idx + 6 * P];
      ru = ru - s[idx - 1] * c;
      rv = rv - t[idx - 1] * c;
    }
    if (!Border || x < width - 1) {
      const float c = M[idx + 8 * P];
      ru = ru - s[idx + 1] * c;
      rv = rv - t[idx + 1] * c;
    }
    if (y < height - 1) {
      const float c = M[idx + 10 * P];
      ru = ru - s[idx + pitch] * c;
      rv = rv - t[idx + pitch] * c;
    }
    residual[idx] = ru;
    residual[idx + P] = rv;
  }
};

// y = inverse of the symmetric block [a c; c d] applied to x; a nearly singular block acts as the identity.
struct BlockJacobi {
  const float* M;
  const float* in;
  float* out;
  size_t P;
  int pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const float a = M[idx], c = M[idx + P], d = M[idx + 3 * P];
    const float x0 = in[idx], x1 = in[idx + P];
    const float det = a * d - c * c;
    // Both quotients are formed and then selected, which keeps the host loop free of branches.
    const bool regular = fabs(static_cast<double>(det)) > 1e-4;
    const float y0 = (d * x0 - c * x1) / det, y1 = (a * x1 - c * x0) / det;
    out[idx] = regular ? y0 : x0;
    out[idx + P] = regular ? y1 : x1;
  }
};

// acc += alpha b.
struct Saxpy {
  float* acc;
  const float* b;
  float alpha;
  int pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    acc[idx] = fmaf(b[idx], alpha, acc[idx]);
  }
};

// Two kernels on the same element, the first before the second.
template <class First, class Second>
struct Both {
  First first;
  Second second;
  TZ_HD void operator()(int x, int y) const {
    first(x, y);
    second(x, y);
  }
};

using Saxpy2 = Both<Saxpy, Saxpy>;

struct ScaleAndAdd {
  float* acc;
  const float* b;
  float scale;
  int pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    acc[idx] = fmaf(acc[idx], scale, b[idx]);
  }
};

}  // namespace solver
