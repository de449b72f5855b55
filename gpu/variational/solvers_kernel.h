// Kernels of the linear solvers: the conjugate-gradient solve (gpu/variational/solvers.cpp), shared with its fused
// host form (gpu/variational/solvers_fused.cpp), the residual and the red-black relaxation (RedBlackSOR.cpp).
//
// Arithmetic: single precision; a product added into a sum is fused into it (fmaf), differences of products
// are rounded term by term.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "gpu/device/Device.h"
#include "gpu/device/StencilLaunch.h"

namespace solver {

// Calls step(n, coupling) for each neighbour n of the pixel idx = (x, y) inside the image, in the order north,
// west, east, south, with its coupling from plane 4, 6, 8 or 10 of M. InnerRow: the caller knows that
// 0 < y < height - 1, so the vertical tests drop out of the host loop over x. Mirrored: the caller knows that
// each north and west coupling has the bits of the south coupling of the pixel above and the east coupling of the
// pixel to the left (see mirroredCouplings), and these are read instead: two planes fewer to stream.
template <bool Border, bool InnerRow = false, bool Mirrored = false, class Step>
TZ_HD inline void forNeighbours(const float* M, size_t P, size_t idx, int x, int y, int height, int width, int pitch,
                                const Step& step) {
  if (InnerRow || y > 0) step(idx - pitch, Mirrored ? M[idx - pitch + 10 * P] : M[idx + 4 * P]);
  if (!Border || x > 0) step(idx - 1, Mirrored ? M[idx - 1 + 8 * P] : M[idx + 6 * P]);
  if (!Border || x < width - 1) step(idx + 1, M[idx + 8 * P]);
  if (InnerRow || y < height - 1) step(idx + pitch, M[idx + 10 * P]);
}

// res = A (s, t): the 2x2 block (off-diagonal from plane 2 for both rows), then each neighbour's product added in
// by a fused multiply-add. Values: how element n of a plane of (s, t) is read (s[n]).
template <bool Border, class Values = const float*>
struct MatVecOf {
  const float* M;
  Values s;
  Values t;
  float* res;
  size_t P;
  int height, width, pitch;
  TZ_HD void operator()(int i, int y) const { at<false>(i, y); }
  template <bool InnerRow, bool Mirrored = false>
  TZ_HD void at(int i, int y) const {
    const int x = stencilColumn<Border>(i, width);
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const float si = s[idx], ti = t[idx];
    float ru = fmaf(ti, M[idx + 2 * P], si * M[idx]);
    float rv = fmaf(ti, M[idx + 3 * P], si * M[idx + 2 * P]);
    forNeighbours<Border, InnerRow, Mirrored>(M, P, idx, x, y, height, width, pitch, [&](size_t n, float c) {
      ru = fmaf(s[n], c, ru);
      rv = fmaf(t[n], c, rv);
    });
    res[idx] = ru;
    res[idx + P] = rv;
  }
};
template <bool Border>
using MatVec = MatVecOf<Border>;

// Whether row y of M has the mirrored couplings of forNeighbours: north (plane 4) equal bit for bit to the south
// coupling (plane 10) of the pixel above, west (plane 6) to the east coupling (plane 8) of the pixel to the left,
// wherever those neighbours exist.
inline bool mirroredCouplings(const float* M, size_t P, int y, int width, int pitch) {
  const size_t row = static_cast<size_t>(y) * pitch;
  const size_t bytes = sizeof(float) * static_cast<size_t>(width);
  if (y > 0 && std::memcmp(M + 4 * P + row, M + 10 * P + row - pitch, bytes) != 0) return false;
  return width < 2 || std::memcmp(M + 6 * P + row + 1, M + 8 * P + row, bytes - sizeof(float)) == 0;
}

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
  TZ_HD void operator()(int i, int y) const { at<false>(i, y); }
  template <bool InnerRow>
  TZ_HD void at(int i, int y) const {
    const int x = stencilColumn<Border>(i, width);
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const float si = s[idx], ti = t[idx];
    float ru = rhs[idx] - fmaf(ti, M[idx + 2 * P], si * M[idx]);
    float rv = rhs[idx + P] - fmaf(ti, M[idx + 3 * P], si * M[idx + P]);
    forNeighbours<Border, InnerRow>(M, P, idx, x, y, height, width, pitch, [&](size_t n, float c) {
      ru = ru - s[n] * c;
      rv = rv - t[n] * c;
    });
    residual[idx] = ru;
    residual[idx + P] = rv;
  }
};

// Solution (y0, y1) of the symmetric 2x2 block [a c; c d] y = (x0, x1), each numerator as two products and a
// difference; `regular` is false for a nearly singular block (|det| <= 1e-4), whose quotients are not to be used.
// Both quotients are always formed, which keeps the host loops free of branches.
struct BlockSolution {
  float y0, y1;
  bool regular;
};

TZ_HD inline BlockSolution solveBlock(float a, float c, float d, float x0, float x1) {
  const float det = a * d - c * c;
  // |det| > 1e-4 in double holds exactly when |det| > 1e-4f, the float just below 1e-4, so the test stays in
  // single precision.
  static_assert(double(1e-4f) < 1e-4 && double(1e-4f + 0x1p-37f) > 1e-4, "1e-4f is the float just below 1e-4");
  return {(d * x0 - c * x1) / det, (a * x1 - c * x0) / det, fabsf(det) > 1e-4f};
}

// y = inverse of the symmetric block [a c; c d] applied to x; a nearly singular block acts as the identity.
struct BlockJacobi {
  const float* M;
  const float* in;
  float* out;
  size_t P;
  int pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const float x0 = in[idx], x1 = in[idx + P];
    const BlockSolution s = solveBlock(M[idx], M[idx + P], M[idx + 3 * P], x0, x1);
    out[idx] = s.regular ? s.y0 : x0;
    out[idx + P] = s.regular ? s.y1 : x1;
  }
};

// One red-black relaxation of the pixels of colour `term` ((x + y) mod 2): each solves its 2x2 block (off-diagonal
// from plane 2) against the current values of its four neighbours, which have the other colour, and moves towards
// that solution by omega. A nearly singular block has the solution 0. Launch index i of row y is the i-th pixel of
// the colour in that row; indices beyond the row do nothing.
struct RedBlackRelax {
  const float* M;
  const float* rhs;
  float* du;
  float* dv;
  size_t P;
  int height, width, pitch, term;
  float omega;
  TZ_HD void operator()(int i, int y) const {
    const int x = 2 * i + ((term + y) & 1);
    if (x >= width) return;
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    float s0 = rhs[idx], s1 = rhs[idx + P];
    forNeighbours<true>(M, P, idx, x, y, height, width, pitch, [&](size_t n, float c) {
      s0 = s0 - du[n] * c;
      s1 = s1 - dv[n] * c;
    });
    const BlockSolution s = solveBlock(M[idx], M[idx + 2 * P], M[idx + 3 * P], s0, s1);
    const float nu = s.regular ? s.y0 : 0.0f, nv = s.regular ? s.y1 : 0.0f;
    du[idx] = fmaf(omega, nu, du[idx] * (1.0f - omega));
    dv[idx] = fmaf(omega, nv, dv[idx] * (1.0f - omega));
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

// Two kernels run one after the other on each element.
template <class First, class Second>
struct KernelPair {
  First first;
  Second second;
  TZ_HD void operator()(int x, int y) const {
    first(x, y);
    second(x, y);
  }
};

using Saxpy2 = KernelPair<Saxpy, Saxpy>;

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
