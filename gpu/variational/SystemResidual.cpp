// Residual of the fixed-point system and its squared norm, for device planes and for host arrays.
#include "gpu/variational/SystemResidual.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/device/StencilLaunch.h"
#include "gpu/variational/solvers_kernel.h"

namespace {
// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "solvers";
}  // namespace

// Members are initialised in the order the struct declares them, not in the order of this list.
// The du buffer must come first because its allocation fixes the pitch, and pitch must be declared
// before dv, rhs and matrix, which are allocated with it. Moving a declaration would let them read
// an unset pitch.
UploadedSystem::UploadedSystem(const char* unit, const float* devMatrix, const float* rhs, const float* du0,
                               const float* dv0, int height, int width)
    : du(DeviceBuffer::pitched(unit, width, static_cast<size_t>(height))),
      pitch(du.pitch()),
      dv(DeviceBuffer::withPitch(unit, pitch, static_cast<size_t>(height))),
      rhs(DeviceBuffer::withPitch(unit, pitch, 2 * static_cast<size_t>(height))),
      matrix(DeviceBuffer::withPitch(unit, pitch, 12 * static_cast<size_t>(height))) {
  const size_t h = static_cast<size_t>(height);
  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  const size_t pitchBytes = sizeof(float) * static_cast<size_t>(pitch);
  // Planes are stacked without a gap on both sides, so several planes go over as one tall image.
  // Only the stride differs: rowBytes on the host, pitchBytes on the device.
  auto upload = [&](DeviceBuffer& dst, const float* src, size_t rows) {
    TZ_SAFE_CALL(
        unit, device::memcpy2D(dst.get(), pitchBytes, src, rowBytes, rowBytes, rows, device::CopyKind::HostToDevice));
  };
  upload(du, du0, h);
  upload(dv, dv0, h);
  // The parameter rhs hides the member of the same name, so the target buffer needs the explicit
  // this->.
  upload(this->rhs, rhs, 2 * h);
  upload(matrix, devMatrix, 12 * h);
}

void computeResidual_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
                            float* residual) {
  if (!checkPlaneArgs("computeResidual_kernel", height, width, pitch, {devMatrix, rhs, du, dv, residual})) return;
  // The plane size is formed in size_t because it is multiplied further to reach the higher matrix
  // planes, where an int could overflow on large images.
  launchStencil<solver::Residual>(width, height, devMatrix, rhs, du, dv, residual,
                                  static_cast<size_t>(pitch) * static_cast<size_t>(height), height, width, pitch);
}

float gComputeResidual(float* devMatrix, float* rhs, float* du, float* dv, float* residual, int height, int width,
                       int pitch) {
  // A call turned down by the argument check returns 0, which a caller cannot tell from an exact
  // solution.
  if (!checkPlaneArgs("gComputeResidual", height, width, pitch, {devMatrix, rhs, du, dv, residual})) return 0.0f;
  computeResidual_kernel(devMatrix, rhs, du, dv, height, width, pitch, residual);
  TZ_CHECK_ERROR(kUnit, "Residual");
  // Both planes as 2 * height rows of width floats.
  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  // The host copy is dense, so whatever the padding of the residual planes holds never enters the
  // sum.
  std::vector<float> host(2 * static_cast<size_t>(height) * static_cast<size_t>(width));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(host.data(), rowBytes, residual, sizeof(float) * static_cast<size_t>(pitch),
                                       rowBytes, 2 * static_cast<size_t>(height), device::CopyKind::DeviceToHost));
  // The terms are added one after another in single precision, du plane first, so the same
  // residual gives the same bits on each run. No root is taken: residuals 3 and 4 give 25, not 5.
  float sum = 0.0f;
  for (const float r : host) sum = sum + r * r;
  return sum;
}

float computeResidual(float* devMatrix, float* rhs, float* du, float* dv, int height, int width) {
  if (!devMatrix || !rhs || !du || !dv)
    throw EInvalidArgument("computeResidual: a system or solution array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("computeResidual: the image must be at least 1 x 1 pixels");
  // The upload works on copies, so the caller's arrays stay as they are and can be used again for
  // the next sweep.
  UploadedSystem system(kUnit, devMatrix, rhs, du, dv, height, width);
  // gComputeResidual takes one pitch for all its planes, so the residual has to share the stride
  // of the uploaded system.
  DeviceBuffer residual = DeviceBuffer::withPitch(kUnit, system.pitch, 2 * static_cast<size_t>(height));
  // The buffers are released when they go out of scope, after the sum is formed.
  return gComputeResidual(system.matrix.get(), system.rhs.get(), system.du.get(), system.dv.get(), residual.get(),
                          height, width, system.pitch);
}
