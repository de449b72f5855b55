// Preconditioned conjugate gradient: the named solver kernels, the solve loop and its host-array wrapper.
#include "gpu/variational/solvers.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/device/StageTimer.h"
#include "gpu/device/StencilLaunch.h"
#include "gpu/variational/solvers_fused.h"
#include "gpu/variational/solvers_kernel.h"

using namespace solver;

namespace {

constexpr const char* kUnit = "solvers";

// Counted in floats, padding included. This is the distance from one plane to the next, so v +
// planeSize(...) is the dv half of a two-plane vector v.
inline size_t planeSize(int height, int pitch) { return static_cast<size_t>(pitch) * static_cast<size_t>(height); }

// Zero bytes are 0.0f, so a byte fill is enough. It reaches the padding too, which a launch over
// width columns does not.
void clear(float* vector, size_t floats) { TZ_SAFE_CALL(kUnit, device::memset(vector, 0, floats * sizeof(float))); }

}  // namespace

// Launches the same stencil as computeResidual_kernel. The solver needs it only once per solve,
// because later residuals come from the update r - a * q.
void computeResidual_opt_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
                                float* residual) {
  if (!checkPlaneArgs("computeResidual_opt_kernel", height, width, pitch, {devMatrix, rhs, du, dv, residual})) return;
  launchStencil<Residual>(width, height, devMatrix, rhs, du, dv, residual, planeSize(height, pitch), height, width,
                          pitch);
}

// du and dv are separate arguments, so the product can be taken of any vector pair; the solver
// passes the two halves of its search direction.
void mvm_opt_kernel(float* devMatrix, float* du, float* dv, int height, int width, int pitch, float* res) {
  if (!checkPlaneArgs("mvm_opt_kernel", height, width, pitch, {devMatrix, du, dv, res})) return;
  launchStencil<MatVec>(width, height, devMatrix, du, dv, res, planeSize(height, pitch), height, width, pitch);
}

void applyBlockJacobiPreconditioner_kernel(float* devMatrix, float* x, float* y, int height, int width, int pitch) {
  if (!checkPlaneArgs("applyBlockJacobiPreconditioner_kernel", height, width, pitch, {devMatrix, x, y})) return;
  device::launch2D(width, height, BlockJacobi{devMatrix, x, y, planeSize(height, pitch), pitch});
}

// Both updates share one launch, and each has its own factor. The solver uses this to move the
// increments by +a and the residual by -a in one pass over memory.
void mySaxpy2_kernel(float* acc1, float* b1, float alpha1, float* acc2, float* b2, float alpha2, int height, int width,
                     int pitch) {
  if (!checkPlaneArgs("mySaxpy2_kernel", height, width, pitch, {acc1, b1, acc2, b2})) return;
  device::launch2D(width, height, Saxpy2{{acc1, b1, alpha1, pitch}, {acc2, b2, alpha2, pitch}});
}

// The old content is scaled before b is added, which is the form the new search direction needs: p
// = z + beta * p.
void Scale_and_Add_kernel(float* acc, float* b, float scale, int height, int width, int pitch) {
  if (!checkPlaneArgs("Scale_and_Add_kernel", height, width, pitch, {acc, b})) return;
  device::launch2D(width, height, ScaleAndAdd{acc, b, scale, pitch});
}

namespace {

// The iterations of the solve as the named kernels, one launch each, the dot products through device::dot.
void iterateKernelSequence(float* M, float* du, CGtmp cg, int height, int width, int pitch, float rz, int iters) {
  const size_t P = planeSize(height, pitch);
  // The dot products run over both planes with their padding, which is right only while the
  // padding of p, q, r and z is 0.
  const int n = static_cast<int>(2 * P);
  for (int k = 0; k < iters; ++k) {
    mvm_opt_kernel(M, cg.p, cg.p + P, height, width, pitch, cg.q);
    const float pq = device::dot(n, cg.p, cg.q);
    // rz belongs to the residual at the start of this iteration, so an already solved system
    // leaves du and dv untouched. A NaN passes this test but makes the step length NaN, and the
    // next test ends the loop.
    if (static_cast<double>(std::fabs(rz)) < 1e-5) break;  // a NaN does not stop here
    const float a = rz / pq;
    // Without a finite step length the update would make every increment NaN: keep the last finite ones.
    if (pq == 0.0f || !std::isfinite(pq) || !std::isfinite(a)) break;
    // Passing 2 * height rows runs over the du and dv planes as one tall image. With rz = 6 and pq
    // = 3 the step is 2: the increments gain 2p and the residual loses 2q, so it follows the
    // solution without another b - A x.
    mySaxpy2_kernel(du, cg.p, a, cg.r, cg.q, -a, 2 * height, width, pitch);
    // z has to be formed from the updated residual, so this step cannot move before the one above.
    applyBlockJacobiPreconditioner_kernel(M, cg.r, cg.z, height, width, pitch);
    const float rzNext = device::dot(n, cg.r, cg.z);
    // The ratio needs the old rz, which is why rz is replaced only afterwards. If r.z falls from 8
    // to 2, the new direction is z + 0.25 * p. The divisor cannot be 0 here, as the stop test has
    // already caught that.
    Scale_and_Add_kernel(cg.p, cg.z, rzNext / rz, 2 * height, width, pitch);
    rz = rzNext;
  }
}

void solve(float* devMatrix, float* b, float* du, float* dv, int height, int width, int pitch, int iters, CGtmp cg,
           bool fused, const char* name) {
  // The four scratch vectors are checked with the system, so a missing one is noticed before
  // anything is written.
  if (!checkPlaneArgs(name, height, width, pitch, {devMatrix, b, du, dv, cg.r, cg.z, cg.p, cg.q})) return;
  const size_t P = planeSize(height, pitch);
  // The update treats (du, dv) as one two-plane vector.
  if (dv != du + P) throw EInvalidArgument(std::string(name) + ": dv must be the plane that follows du");
  if (fused) {
    // hostPCG gets no dv pointer, so it relies on the adjacency check above to find the second
    // plane.
    hostPCG(devMatrix, b, du, cg.r, cg.z, cg.p, cg.q, height, width, pitch, iters);
  } else {
    const size_t N = 2 * P;
    // Launches write only the width columns of a row, so stale values in the padding would stay
    // and leak into r.z and p.q. At width 5, height 2 and pitch 8 a dot product covers 32 floats,
    // 12 of them padding.
    clear(cg.r, N);
    clear(cg.z, N);
    clear(cg.p, N);
    clear(cg.q, N);
    // The residual starts from the increments passed in, so a good first guess saves iterations.
    computeResidual_opt_kernel(devMatrix, b, du, dv, height, width, pitch, cg.r);
    applyBlockJacobiPreconditioner_kernel(devMatrix, cg.r, cg.z, height, width, pitch);
    // The first search direction is the preconditioned residual itself. Copying all N floats
    // carries the zero padding along.
    TZ_SAFE_CALL(kUnit, device::memcpy(cg.p, cg.z, N * sizeof(float), device::CopyKind::DeviceToDevice));
    // r.z at the top of an iteration is the r.z of the previous iteration's end (same vectors, same
    // deterministic dot product), so it is carried over instead of being formed again.
    const float rz = iters > 0 ? device::dot(static_cast<int>(N), cg.r, cg.z) : 0.0f;
    iterateKernelSequence(devMatrix, du, cg, height, width, pitch, rz, iters);
  }
  TZ_CHECK_ERROR(kUnit, "CG");
}

}  // namespace

void gPCG(float* devMatrix, float* b, float* du, float* dv, int height, int width, int pitch, int iters, CGtmp cg) {
  solve(devMatrix, b, du, dv, height, width, pitch, iters, cg, device::backend() == device::Backend::Host, "gPCG");
}

// Passes false whatever the backend, so the kernel sequence can also be run on the host and
// compared with the fused passes.
void gPCGKernelSequence(float* devMatrix, float* b, float* du, float* dv, int height, int width, int pitch, int iters,
                        CGtmp cg) {
  solve(devMatrix, b, du, dv, height, width, pitch, iters, cg, false, "gPCGKernelSequence");
}

void PCG(float* devMatrix, float* b, float* du, float* dv, int height, int width, int iters) {
  if (!devMatrix || !b || !du || !dv) throw EInvalidArgument("PCG: a system or increment array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("PCG: the image must be at least 1 x 1 pixels");
  // The device has to be initialised before the first buffer below is requested.
  TZ_SAFE_CALL(kUnit, device::init());

  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // The increments du, dv as one two-plane vector; every other array takes its stride.
  DeviceBuffer x = DeviceBuffer::pitched(kUnit, width, 2 * h);
  const int pitch = x.pitch();
  const size_t pitchBytes = sizeof(float) * pitch;
  DeviceBuffer M = DeviceBuffer::withPitch(kUnit, pitch, 12 * h);
  DeviceBuffer rhs = DeviceBuffer::withPitch(kUnit, pitch, 2 * h);
  DeviceBuffer cgBuffers[4];
  // Inside this loop b names a buffer and hides the right-hand-side parameter, which is visible
  // again for the upload below.
  for (DeviceBuffer& b : cgBuffers) b = DeviceBuffer::withPitch(kUnit, pitch, 2 * h);
  // cg only borrows these pointers, in the order r, z, p, q. The buffers own the memory and must
  // stay alive until the solve has ended.
  CGtmp cg{cgBuffers[0].get(), cgBuffers[1].get(), cgBuffers[2].get(), cgBuffers[3].get()};
  float* xu = x.get();
  // Both planes lie in one allocation, h * pitch floats apart, which is the layout solve insists
  // on; two separate buffers would be refused.
  float* xv = xu + h * pitch;

  const auto in = device::CopyKind::HostToDevice;
  TZ_SAFE_CALL(kUnit, device::memcpy2D(M.get(), pitchBytes, devMatrix, rowBytes, rowBytes, 12 * h, in));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(rhs.get(), pitchBytes, b, rowBytes, rowBytes, 2 * h, in));
  // The caller's du and dv are the starting guess and are overwritten with the result at the end.
  TZ_SAFE_CALL(kUnit, device::memcpy2D(xu, pitchBytes, du, rowBytes, rowBytes, h, in));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(xv, pitchBytes, dv, rowBytes, rowBytes, h, in));

  double ms = 0.0;
  {
    // Only the solve lies in the timer's scope, so allocation and copies stay outside it. The
    // block must close before ms is printed.
    StageTimer timer(ms);
    gPCG(M.get(), rhs.get(), xu, xv, height, width, pitch, iters, cg);
  }
  std::printf("Time= %f ms\n", static_cast<float>(ms));  // the system's text: keep it

  const auto out = device::CopyKind::DeviceToHost;
  TZ_SAFE_CALL(kUnit, device::memcpy2D(du, rowBytes, xu, pitchBytes, rowBytes, h, out));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(dv, rowBytes, xv, pitchBytes, rowBytes, h, out));
}
