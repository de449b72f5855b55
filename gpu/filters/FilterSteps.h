// Steps shared by the entry points of the filtering unit: dense device copies of planes and the separable
// correlation of a plane through a dense scratch plane.
#pragma once

#include "gpu/device/DeviceBuffer.h"

namespace filters {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "Filters";

// A dense device copy (rows `width` floats apart) of a device plane, or of a host plane with HostToDevice.
DeviceBuffer denseCopy(const float* plane, int height, int width, int pitch,
                       device::CopyKind kind = device::CopyKind::DeviceToDevice);

// out = the mask of `length` taps correlated along the rows of in and then along the columns of that result,
// clamp-to-edge borders; in may be out. Waits for the device.
void correlateRowsThenColumns(float* out, int outPitch, const float* in, int inPitch, int height, int width,
                              const float* taps, int length);

}  // namespace filters
