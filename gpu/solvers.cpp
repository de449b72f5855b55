/*
 * Solves the per-pixel linear system for the increment planes du and dv by conjugate gradients,
 * preconditioned with the inverse of each pixel's 2x2 block. PCG takes dense host arrays, moves
 * them into pitched device planes, runs gPCG and copies the increments back; gPCG works on device
 * planes and drives the small kernels. A vector is two planes, the second starting P = pitch *
 * height floats after the first, so the update kernels handle it as one plane of doubled height.
 * The vectors r, z, p and q carry the solver's state from kernel to kernel.
 */
#include "gpu/solvers.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "core/Exceptions.h"
#include "core/Timing.h"
#include "gpu/Device.h"
#include "gpu/Launch.h"
#include "gpu/PlaneCheck.h"
#include "gpu/StencilLaunch.h"

// Arithmetic: single precision; a product added into a sum is fused into it (fmaf), differences of products
// are rounded term by term.

namespace {

constexpr const char* kUnit = "solvers";

// Floats from one plane to the next, row padding included: pitch 8 and height 4 give 32 even if
// the width is 5. The operands are widened before multiplying because 65536 * 40000 would already
// overflow an int.
inline size_t planeSize(int height, int pitch) { return static_cast<size_t>(pitch) * static_cast<size_t>(height); }

// res = A (s, t): the 2x2 block (off-diagonal from plane 2 for both rows), then the inside neighbours in the
// order north, west, east, south.
template <bool Border>
struct MatVec {
  // Planes 0, 2 and 3 supply the pixel's own block; planes 4, 6, 8 and 10 hold the weights towards
  // north, west, east and south.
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
    // The first product is rounded and the second fused into it, so swapping the operands can
    // change the last bits of the result.
    float ru = fmaf(ti, M[idx + 2 * P], si * M[idx]);
    float rv = fmaf(ti, M[idx + 3 * P], si * M[idx + 2 * P]);
    if (y > 0) {
      // One weight serves both unknowns: s meets neighbouring s and t neighbouring t, and the two
      // mix just through the pixel's own block. A neighbour outside the image contributes nothing.
      const float c = M[idx + 4 * P];
      ru = fmaf(s[idx - pitch], c, ru);
      rv = fmaf(t[idx - pitch], c, rv);
    }
    // With Border false both column tests vanish at compile time, so that instance must be given
    // columns with a neighbour on either side. The row tests stay in both instances.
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
    // res must not overlap s or t, since other pixels still read their neighbours from them.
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
    // The second row takes its off-diagonal from plane 1, the first from plane 2. This agrees with
    // MatVec when the two planes hold equal values, the symmetry that conjugate gradients rely on.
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
    // With a = 2, c = 1, d = 3 and input (5, 5), det is 5 and the result is ((15 - 5) / 5, (10 -
    // 5) / 5) = (2, 1). A det that is NaN fails the comparison below and also selects the
    // identity.
    const float det = a * d - c * c;
    // Both quotients are formed and then selected, which keeps the host loop free of branches.
    const bool regular = fabs(static_cast<double>(det)) > 1e-4;
    const float y0 = (d * x0 - c * x1) / det, y1 = (a * x1 - c * x0) / det;
    out[idx] = regular ? y0 : x0;
    out[idx + P] = regular ? y1 : x1;
  }
};

struct Saxpy2 {
  float* acc1;
  const float* b1;
  float alpha1;
  float* acc2;
  const float* b2;
  float alpha2;
  int pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    // Two independent updates share one pass; gPCG uses them to advance the solution by a * p and
    // the residual by -a * q.
    acc1[idx] = fmaf(b1[idx], alpha1, acc1[idx]);
    acc2[idx] = fmaf(b2[idx], alpha2, acc2[idx]);
  }
};

struct ScaleAndAdd {
  float* acc;
  const float* b;
  float scale;
  int pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    // Here the accumulator is scaled, not the added vector: acc = acc * scale + b, which turns the
    // old search direction into the next one.
    acc[idx] = fmaf(acc[idx], scale, b[idx]);
  }
};

void clear(float* vector, size_t floats) { TZ_SAFE_CALL(kUnit, device::memset(vector, 0, floats * sizeof(float))); }

}  // namespace

void computeResidual_opt_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
                                float* residual) {
  if (!checkPlaneArgs("computeResidual_opt_kernel", height, width, pitch, {devMatrix, rhs, du, dv, residual})) return;
  launchStencil<Residual>(width, height, devMatrix, rhs, du, dv, residual, planeSize(height, pitch), height, width,
                          pitch);
}

void mvm_opt_kernel(float* devMatrix, float* du, float* dv, int height, int width, int pitch, float* res) {
  if (!checkPlaneArgs("mvm_opt_kernel", height, width, pitch, {devMatrix, du, dv, res})) return;
  launchStencil<MatVec>(width, height, devMatrix, du, dv, res, planeSize(height, pitch), height, width, pitch);
}

void applyBlockJacobiPreconditioner_kernel(float* devMatrix, float* x, float* y, int height, int width, int pitch) {
  if (!checkPlaneArgs("applyBlockJacobiPreconditioner_kernel", height, width, pitch, {devMatrix, x, y})) return;
  device::launch2D(width, height, BlockJacobi{devMatrix, x, y, planeSize(height, pitch), pitch});
}

void mySaxpy2_kernel(float* acc1, float* b1, float alpha1, float* acc2, float* b2, float alpha2, int height, int width,
                     int pitch) {
  if (!checkPlaneArgs("mySaxpy2_kernel", height, width, pitch, {acc1, b1, acc2, b2})) return;
  device::launch2D(width, height, Saxpy2{acc1, b1, alpha1, acc2, b2, alpha2, pitch});
}

void Scale_and_Add_kernel(float* acc, float* b, float scale, int height, int width, int pitch) {
  if (!checkPlaneArgs("Scale_and_Add_kernel", height, width, pitch, {acc, b})) return;
  device::launch2D(width, height, ScaleAndAdd{acc, b, scale, pitch});
}

// Improves du and dv in place, starting from the values they hold, with at most iters steps. With
// iters at 0 or below they stay unchanged, though the scratch vectors are still overwritten.
void gPCG(float* devMatrix, float* b, float* du, float* dv, int height, int width, int pitch, int iters, CGtmp cg) {
  if (!checkPlaneArgs("gPCG", height, width, pitch, {devMatrix, b, du, dv, cg.r, cg.z, cg.p, cg.q})) return;
  const size_t P = planeSize(height, pitch);
  // The update treats (du, dv) as one two-plane vector.
  if (dv != du + P) throw EInvalidArgument("gPCG: dv must be the plane that follows du");
  const size_t N = 2 * P;
  // The dot products below run over all N floats, padding included, while the kernels write inside
  // the image width. Zeroed padding therefore adds nothing to the sums; stale values there would
  // corrupt the step lengths.
  clear(cg.r, N);
  clear(cg.z, N);
  clear(cg.p, N);
  clear(cg.q, N);
  computeResidual_opt_kernel(devMatrix, b, du, dv, height, width, pitch, cg.r);
  applyBlockJacobiPreconditioner_kernel(devMatrix, cg.r, cg.z, height, width, pitch);
  // The first search direction is the preconditioned residual itself. Copying all N floats also
  // keeps the padding of p at zero.
  TZ_SAFE_CALL(kUnit, device::memcpy(cg.p, cg.z, N * sizeof(float), device::CopyKind::DeviceToDevice));
  const int n = static_cast<int>(N);
  // r.z at the top of an iteration is the r.z of the previous iteration's end (same vectors, same
  // deterministic dot product), so it is carried over instead of being formed again.
  float rz = iters > 0 ? device::dot(n, cg.r, cg.z) : 0.0f;
  // On a 1 x 1 image with block [2 1; 1 3], b = (5, 5) and zero increments, r = (5, 5) and z = p =
  // (2, 1). Then q = (5, 5), rz = pq = 15 and a = 1, so the increments become (2, 1) and r becomes
  // 0. The next pass stops on rz = 0.
  for (int k = 0; k < iters; ++k) {
    mvm_opt_kernel(devMatrix, cg.p, cg.p + P, height, width, pitch, cg.q);
    // This bound is absolute, not relative to the first residual. Passing it also keeps rz away
    // from zero for the two divisions by it and from it below.
    if (static_cast<double>(std::fabs(rz)) < 1e-5) break;  // a NaN does not stop here
    const float pq = device::dot(n, cg.p, cg.q);
    const float a = rz / pq;
    // Without a finite step length the update would make every increment NaN: keep the last finite ones.
    if (pq == 0.0f || !std::isfinite(pq) || !std::isfinite(a)) break;
    // Doubling the height reaches both planes: with height 4, launch row 4 starts at 4 * pitch =
    // P, the first row of the second plane.
    mySaxpy2_kernel(du, cg.p, a, cg.r, cg.q, -a, 2 * height, width, pitch);
    applyBlockJacobiPreconditioner_kernel(devMatrix, cg.r, cg.z, height, width, pitch);
    const float rzNext = device::dot(n, cg.r, cg.z);
    // The new direction needs the fresh z and the ratio of new to old r.z, so rz may be replaced
    // only afterwards.
    Scale_and_Add_kernel(cg.p, cg.z, rzNext / rz, 2 * height, width, pitch);
    rz = rzNext;
  }
  TZ_CHECK_ERROR(kUnit, "CG");
}

// Host arrays are dense, with planes stacked one after another. The arguments are checked before
// the device is initialised or memory is allocated.
void PCG(float* devMatrix, float* b, float* du, float* dv, int height, int width, int iters) {
  if (!devMatrix || !b || !du || !dv) throw EInvalidArgument("PCG: a system or increment array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("PCG: the image must be at least 1 x 1 pixels");
  TZ_SAFE_CALL(kUnit, device::init());

  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  float* x = nullptr;
  size_t pitchBytes = 0;
  // This allocation fixes the stride for all the others. Its 2 * h rows hold du and then dv, which
  // meets gPCG's demand for adjacent planes.
  TZ_SAFE_CALL(kUnit, device::mallocPitch(reinterpret_cast<void**>(&x), &pitchBytes, rowBytes, 2 * h));
  const int pitch = static_cast<int>(pitchBytes / sizeof(float));
  auto rows = [&](size_t n) {
    float* p = nullptr;
    TZ_SAFE_CALL(kUnit, device::malloc(reinterpret_cast<void**>(&p), pitchBytes * n));
    return p;
  };
  float* M = rows(12 * h);
  float* rhs = rows(2 * h);
  CGtmp cg{rows(2 * h), rows(2 * h), rows(2 * h), rows(2 * h), rows(2 * h)};

  const auto in = device::CopyKind::HostToDevice;
  // One copy moves all 12 planes, because stacked planes are simply 12 * h consecutive rows on
  // both sides.
  TZ_SAFE_CALL(kUnit, device::memcpy2D(M, pitchBytes, devMatrix, rowBytes, rowBytes, 12 * h, in));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(rhs, pitchBytes, b, rowBytes, rowBytes, 2 * h, in));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(x, pitchBytes, du, rowBytes, rowBytes, h, in));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(x + h * pitch, pitchBytes, dv, rowBytes, rowBytes, h, in));

  const timeval start = timeOfDay();
  gPCG(M, rhs, x, x + h * pitch, height, width, pitch, iters, cg);
  // Launched work may still be running when gPCG returns; waiting here makes the printed time
  // cover it. The transfers stay outside the measurement.
  device::synchronize();
  const timeval finish = timeOfDay();
  std::printf("Time= %f ms\n", static_cast<float>(elapsedMs(start, finish)));

  const auto out = device::CopyKind::DeviceToHost;
  TZ_SAFE_CALL(kUnit, device::memcpy2D(du, rowBytes, x, pitchBytes, rowBytes, h, out));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(dv, rowBytes, x + h * pitch, pitchBytes, rowBytes, h, out));
  for (float* p : {x, M, rhs, cg.r, cg.z, cg.spare, cg.p, cg.q}) TZ_SAFE_CALL(kUnit, device::free(p));
}
