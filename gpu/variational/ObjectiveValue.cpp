// The energy of a flow, composed of the warp, convolution, element-wise and reduction steps of the device stages.
#include "gpu/variational/ObjectiveValue.h"

#include <cstddef>
#include <string>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/filters/Filters.h"
#include "gpu/variational/Diffusivity.h"
#include "gpu/variational/MotionTensor.h"
#include "gpu/variational/PlaneReductions.h"
#include "gpu/variational/Warp.h"

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";
constexpr int kChannels = 3;

// dx = the central difference of `plane` along rows, dy along columns.
void centralDifferences(float* dx, float* dy, float* plane, int height, int width, int pitch) {
  float taps[3] = {-0.5f, 0.0f, 0.5f};
  gConvolveX(dx, plane, height, width, pitch, taps, 3);
  gConvolveY(dy, plane, height, width, pitch, taps, 3);
}

}  // namespace

float gObjectiveValue(float* I1, float* I2, float* u, float* v, int height, int width, int pitch, float gradWeight,
                      float, float smoothWeight) {
  if (!checkPlaneArgs("gObjectiveValue", height, width, pitch, {I1, I2, u, v}))
    throw EInvalidArgument("gObjectiveValue: an empty plane of " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels has no energy per pixel");
  const size_t P = static_cast<size_t>(pitch) * height;
  const int rows = kChannels * height;  // the channel planes as one stack, for element-wise steps and sums
  const DeviceBuffer d = DeviceBuffer::withPitch(kUnit, pitch, rows);
  const DeviceBuffer dx = DeviceBuffer::withPitch(kUnit, pitch, rows);
  const DeviceBuffer dy = DeviceBuffer::withPitch(kUnit, pitch, rows);
  const DeviceBuffer confidence = DeviceBuffer::withPitch(kUnit, pitch, height);

  gWarpMotion(d.get(), u, v, I2, I1, kChannels, confidence.get(), height, width, pitch);
  Diff_kernel(d.get(), d.get(), I1, rows, width, pitch);

  for (int c = 0; c < kChannels; ++c)
    centralDifferences(dx.get() + c * P, dy.get() + c * P, d.get() + c * P, height, width, pitch);
  Mult_kernel(dx.get(), dx.get(), dx.get(), rows, width, pitch);
  Mult_kernel(dy.get(), dy.get(), dy.get(), rows, width, pitch);
  Add_kernel(dx.get(), dy.get(), rows, width, pitch);
  Psi_kernel(dx.get(), rows, width, pitch);
  const float G = findSum(dx.get(), rows, width, pitch);

  Mult_kernel(d.get(), d.get(), d.get(), rows, width, pitch);
  Psi_kernel(d.get(), rows, width, pitch);
  const float D = findSum(d.get(), rows, width, pitch);

  // ux, uy, vx, vy in the first planes of the scratch stacks; their squares summed in that order.
  float* ux = dx.get();
  float* uy = dx.get() + P;
  float* vx = dy.get();
  float* vy = dy.get() + P;
  centralDifferences(ux, uy, u, height, width, pitch);
  centralDifferences(vx, vy, v, height, width, pitch);
  for (float* p : {ux, uy, vx, vy}) Mult_kernel(p, p, p, height, width, pitch);
  Add_kernel(ux, uy, height, width, pitch);
  Add_kernel(ux, vx, height, width, pitch);
  Add_kernel(ux, vy, height, width, pitch);
  Psi_kernel(ux, height, width, pitch);
  const float S = findSum(ux, height, width, pitch);

  return (((0.0f + G * gradWeight) + D) + S * smoothWeight) / static_cast<float>(static_cast<size_t>(width) * height);
}
