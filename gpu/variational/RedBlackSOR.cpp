// Red-black SOR on device planes and on host arrays, and the lexicographic host sweep.
#include "gpu/variational/RedBlackSOR.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/variational/SystemResidual.h"
#include "gpu/variational/solvers_kernel.h"

// The timer name is fixed by the system's interface: keep it.
double sortimer = 0.0;

namespace {
// The unit name of the device reports is fixed by the system's interface ("OpticalFlowGPU" for the host-array
// solve): keep it.
constexpr const char* kUnit = "OpticalFlowGPU";

// One launch per colour, over half a row: a row holds at most (width + 1) / 2 pixels of either colour.
void relax(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch, int term,
           float omega) {
  // For width 5 a row has 3 pixels of one colour and 2 of the other, so the launch is 3 columns
  // wide for both colours. The kernel gets the full width as well, since the launch width alone no
  // longer tells where a row ends.
  device::launch2D(
      (width + 1) / 2, height,
      solver::RedBlackRelax{devMatrix, rhs, du, dv, static_cast<size_t>(pitch) * static_cast<size_t>(height), height,
                            width, pitch, term, omega});
}

}  // namespace

void SORiteration_mem_opt_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int term,
                                 float omega, int pitch) {
  if (!checkPlaneArgs("SORiteration_mem_opt_kernel", height, width, pitch, {devMatrix, rhs, du, dv})) return;
  // Only the lowest bit of term counts, so a caller may pass a running counter: 0, 2, 4 relax
  // colour 0 and 1, 3, 5 relax colour 1.
  relax(devMatrix, rhs, du, dv, height, width, pitch, term & 1, omega);
}

void gRedBlack(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch, int iters,
               float omega) {
  // With no sweeps to do, the call returns before its pointers and sizes are checked.
  if (iters <= 0 || !checkPlaneArgs("gRedBlack", height, width, pitch, {devMatrix, rhs, du, dv})) return;
  for (int k = 0; k < iters; ++k) {
    // The four neighbours of a pixel have the other colour, so the pixels of one launch do not
    // depend on each other and can be updated in place in any order. The second launch has to
    // follow the first because it reads the values just written.
    relax(devMatrix, rhs, du, dv, height, width, pitch, 0, omega);
    relax(devMatrix, rhs, du, dv, height, width, pitch, 1, omega);
  }
}

void SORIterations(float* devMatrix, float* rhs, float* du, float* dv, float* x0, int height, int width, float omega,
                   int iters) {
  if (!devMatrix || !rhs || !du || !dv || !x0)
    throw EInvalidArgument("SORIterations: a system, start or solution array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("SORIterations: the image must be at least 1 x 1 pixels");
  // The clock starts before the upload and is read after the buffers are released, so sortimer
  // covers transfers and allocation as well as the sweeps.
  const std::clock_t start = std::clock();
  // The start vector is dense, so its dv plane begins height * width floats in: at 4 rows of 3
  // pixels, x0 + 12. The arrays du and dv are not read here, they only receive the result.
  UploadedSystem system(kUnit, devMatrix, rhs, x0, x0 + static_cast<size_t>(height) * width, height, width);
  const int pitch = system.pitch;
  // When iters is 0 or negative no sweep runs, and the copies below hand x0 back unchanged in du
  // and dv.
  for (int k = 0; k < iters; ++k) {
    relax(system.matrix.get(), system.rhs.get(), system.du.get(), system.dv.get(), height, width, pitch, 0, omega);
    relax(system.matrix.get(), system.rhs.get(), system.du.get(), system.dv.get(), height, width, pitch, 1, omega);
    TZ_CHECK_ERROR(kUnit, "SOR");
  }
  const size_t h = static_cast<size_t>(height);
  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  const size_t pitchBytes = sizeof(float) * static_cast<size_t>(pitch);
  const auto out = device::CopyKind::DeviceToHost;
  // Each copy moves only the pixels of a row and skips the device padding: for width 5 and pitch
  // 8, 20 bytes out of every 32.
  TZ_SAFE_CALL(kUnit, device::memcpy2D(du, rowBytes, system.du.get(), pitchBytes, rowBytes, h, out));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(dv, rowBytes, system.dv.get(), pitchBytes, rowBytes, h, out));
  for (DeviceBuffer* b : {&system.du, &system.dv, &system.rhs, &system.matrix}) b->release();
  sortimer += static_cast<double>(std::clock() - start);
}

void GaussSeidel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, float omega, int iters) {
  if (!devMatrix || !rhs || !du || !dv) throw EInvalidArgument("GaussSeidel: a system or solution array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("GaussSeidel: the image must be at least 1 x 1 pixels");
  // Host planes have no padding, so plane k of the matrix starts at k * P with P counted in
  // pixels, unlike the device code, where the pitch enters.
  const size_t P = static_cast<size_t>(width) * static_cast<size_t>(height);
  const float* A = devMatrix;
  // computeResidual uploads the whole system afresh on each call, so a run makes iters + 1
  // uploads, and these prints can cost more than the sweeps.
  std::printf("%d %f\n", 0, computeResidual(devMatrix, rhs, du, dv, height, width));
  for (int it = 1; it <= iters; ++it) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const size_t idx = static_cast<size_t>(y) * width + x;
        float su = 0.0f, sv = 0.0f;
        // North and west already hold this sweep's values.
        auto add = [&](size_t n, float c) {
          su = su + c * du[n];
          sv = sv + c * dv[n];
        };
        // Planes 4, 6, 8 and 10 hold the north, west, east and south weights, each applied to both
        // du and dv. The border tests leave out neighbours outside the image and also keep the
        // unsigned index from wrapping below zero.
        if (y > 0) add(idx - width, A[idx + 4 * P]);
        if (x > 0) add(idx - 1, A[idx + 6 * P]);
        if (x < width - 1) add(idx + 1, A[idx + 8 * P]);
        if (y < height - 1) add(idx + width, A[idx + 10 * P]);
        // A zero diagonal leaves its unknown as it is rather than dividing by zero.
        if (A[idx] != 0.0f)
          du[idx] = (1.0f - omega) * du[idx] + (rhs[idx] - su - A[idx + P] * dv[idx]) * omega / A[idx];
        // This step uses the du just computed, so the two updates must stay in this order. With
        // diagonal entries 4 and 2, plane 1 equal to 1, right-hand sides 8 and 6, omega 1, no
        // neighbours and a start of 0, du becomes 8 / 4 = 2 and then dv becomes (6 - 2 * 1) / 2 =
        // 2.
        if (A[idx + 3 * P] != 0.0f)
          dv[idx] = (1.0f - omega) * dv[idx] + (rhs[idx + P] - sv - du[idx] * A[idx + P]) * omega / A[idx + 3 * P];
      }
    std::printf("%d %f\n", it, computeResidual(devMatrix, rhs, du, dv, height, width));
  }
}
