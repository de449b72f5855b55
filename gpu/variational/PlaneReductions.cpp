// Plane sums and statistics on the host, after a checked copy from the device.
#include "gpu/variational/PlaneReductions.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/ValueRange.h"
#include "gpu/device/Device.h"
#include "gpu/device/PlaneCheck.h"

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";

// The plane's content, rows packed.
std::vector<float> download(const float* plane, int height, int width, int pitch) {
  // Widening to size_t before the product keeps large planes from overflowing int.
  std::vector<float> host(static_cast<size_t>(width) * height);
  // Both pitches are converted from floats to bytes. The source steps by pitch and the target by
  // width, which drops the row padding: with width 5 and pitch 8, 20 bytes are copied from every
  // 32.
  TZ_SAFE_CALL(kUnit, device::memcpy2D(host.data(), sizeof(float) * width, plane, sizeof(float) * pitch,
                                       sizeof(float) * width, height, device::CopyKind::DeviceToHost));
  return host;
}

float sumOfSquares(const std::vector<float>& values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  return sum;
}

}  // namespace

float findSum(float* plane, int height, int width, int pitch) {
  if (!checkPlaneArgs("findSum", height, width, pitch, {plane})) return 0.0f;
  float sum = 0.0f;
  // The temporary vector lives until the loop ends, so iterating over it directly is valid.
  for (float v : download(plane, height, width, pitch)) sum += v;
  return sum;
}

float reduce_rms(float* array, int n) {
  // Tested ahead of the plane check, so that n = 0 throws instead of returning 0.
  if (n < 1) throw EInvalidArgument("reduce_rms: " + std::to_string(n) + " elements have no root mean square");
  // The array is treated as one row of n floats with pitch n. For {3, 4} the result is sqrt(25 /
  // 2), about 3.54.
  if (!checkPlaneArgs("reduce_rms", 1, n, n, {array})) return 0.0f;
  return std::sqrt(sumOfSquares(download(array, 1, n, n)) / static_cast<float>(n));
}

void print_stats(float* plane, int height, int width, int pitch) {
  if (!checkPlaneArgs("print_stats", height, width, pitch, {plane}))
    throw EInvalidArgument("print_stats: an empty plane of " + std::to_string(width) + " x " + std::to_string(height) +
                           " elements has no statistics");
  const std::vector<float> values = download(plane, height, width, pitch);
  const ValueRange range = valueRange(values.data(), values.size());
  float sum = 0.0f;
  for (float v : values) sum += v;
  const float n = static_cast<float>(values.size());
  // One NaN element still turns mean and rms into NaN, although max and min skip it.
  std::printf("max=%f min=%f mean=%f rms=%f \n", range.max, range.min, sum / n, std::sqrt(sumOfSquares(values) / n));
}
