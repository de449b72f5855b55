/*
 * Averages two error measures over the pixels with a known reference. Each measure first calls
 * requireComparableFlows, because the pixel loop reads both fields at the same coordinates without
 * checking. It then gives forKnownPixels a lambda that adds to a local sum, and divides that sum
 * by the returned count.
 */
#include "flow/FlowError.h"

#include <cmath>
#include <string>

#include "core/Exceptions.h"

namespace COpticFlow {

namespace {

// Calls pixel(u, v, ru, rv) for every pixel whose reference is known (neither component above 1e9 in
// magnitude), in row order; returns how many there were.
template <class Pixel>
long forKnownPixels(const CTensor<float>& flow, const CTensor<float>& reference, const Pixel& pixel) {
  long count = 0;
  for (int y = 0; y < flow.ySize; ++y)
    for (int x = 0; x < flow.xSize; ++x) {
      const float ru = reference(x, y, 0), rv = reference(x, y, 1);
      // Only the reference decides whether a pixel counts; a huge computed vector still enters the
      // mean.
      if (std::fabs(ru) > 1e9f || std::fabs(rv) > 1e9f) continue;
      pixel(flow(x, y, 0), flow(x, y, 1), ru, rv);
      ++count;
    }
  return count;
}

}  // namespace

void requireComparableFlows(const char* operation, const CTensor<float>& flow, const CTensor<float>& reference) {
  auto size = [](const CTensor<float>& t) {
    return std::to_string(t.xSize) + " x " + std::to_string(t.ySize) + " x " + std::to_string(t.zSize);
  };
  if (flow.xSize != reference.xSize || flow.ySize != reference.ySize)
    throw EInvalidArgument(std::string(operation) + ": the reference flow is " + size(reference) +
                           ", the computed flow " + size(flow));
  // Flows without pixels pass whatever their number of planes, so callers must handle a count of
  // 0.
  if (flow.planeSize() > 0 && (flow.zSize < 2 || reference.zSize < 2))
    throw EInvalidArgument(std::string(operation) + " needs flows of two planes, not " + size(flow) + " and " +
                           size(reference));
}

float angularError(CTensor<float>& flow, CTensor<float>& reference) {
  requireComparableFlows("angularError", flow, reference);
  float sum = 0.0f;
  const long count = forKnownPixels(flow, reference, [&](float u, float v, float ru, float rv) {
    const float p = ru * u + rv * v;
    const float m = ru * ru + rv * rv;
    const float n = u * u + v * v;
    // The added ones come from the third component of (u, v, 1). Flow (1, 0) against reference (0,
    // 0) gives c = 1 / sqrt(2), an error of 45 degrees.
    float c = static_cast<float>((double(p) + 1.0) / std::sqrt((double(m) + 1.0) * (double(n) + 1.0)));
    // Rounding can push the cosine of nearly equal directions just past 1, where acos would return
    // NaN and spoil the whole sum.
    if (c > 1.0f) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    // The running sum is rounded to float after every pixel, so changing its type or the pixel
    // order can alter the last digits of the result.
    sum = static_cast<float>(double(sum) + std::acos(double(c)) * 57.29577866666166);
  });
  return sum / static_cast<float>(count);
}

double endpointError(const CTensor<float>& flow, const CTensor<float>& reference) {
  requireComparableFlows("endpointError", flow, reference);
  double sum = 0.0;
  const long count = forKnownPixels(flow, reference, [&](float u, float v, float ru, float rv) {
    const double du = u - ru, dv = v - rv;
    sum += std::sqrt(du * du + dv * dv);
  });
  if (count == 0) throw EInvalidArgument("endpointError: the reference flow has no known pixel");
  return sum / count;
}

}  // namespace COpticFlow
