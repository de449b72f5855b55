/*
 * Turns flow vectors into colours in two stages. flowToImage scales each vector so that length 1
 * means full colour, and cartesianToRGB finds the hue segment of its angle and has channel blend
 * that segment's two corner colours. Pixels depend on no shared changing state, which lets the
 * image be computed in parallel.
 */
#include "flow/FlowColor.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "core/Exceptions.h"
#include "core/NMath.h"
#include "gpu/device/host/ThreadPool.h"

namespace {

// Colour wheel over phi / pi in [0, 1]: each segment runs from its start to the next segment's start and
// blends its start colour into the next one; the last segment ends at 1 (inclusive) with red again.
constexpr int kSegments = 6;
// Segment s reads entries s and s + 1 of both tables, so they must keep the same length and order.
constexpr double kBound[kSegments + 1] = {0.0, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0};
constexpr double kCorner[kSegments + 1][3] = {{255, 0, 0}, {255, 0, 255}, {64, 64, 255}, {0, 255, 255},
                                              {0, 255, 0}, {255, 255, 0}, {255, 0, 0}};

float channel(float t, double first, double second, float radius) {
  const float oneMinusT = 1.0f - t;
  float c = static_cast<float>(std::trunc((double(oneMinusT) * first + double(t) * second) * double(radius)));
  if (c < 0.0f) c = 0.0f;
  if (c > 255.0f) c = 255.0f;
  return c;
}

}  // namespace

namespace COpticFlow {

void cartesianToRGB(float x, float y, float& red, float& green, float& blue) {
  constexpr float pi = NMath::Pi;
  red = green = blue = 0.0f;
  if (std::isnan(x) || std::isnan(y)) return;
  float radius = std::sqrt(x * x + y * y);
  if (radius > 1.0f) radius = 1.0f;

  float angle;
  // atan covers only half the circle, so the branches add pi or 2 pi to bring the angle into 0 to
  // 2 pi. For (-1, -1), pi / 4 + pi gives phi = 0.625 pi, midway between green and yellow. The
  // zero vector takes the x == 0 branch too, but its radius of 0 makes it black.
  if (x == 0.0f)
    angle = y < 0.0f ? 1.5f * pi : 0.5f * pi;
  else if (x < 0.0f)
    angle = static_cast<float>(std::atan(double(y / x)) + double(pi));
  else if (y < 0.0f)
    angle = static_cast<float>(double(pi) + double(pi) + std::atan(double(y / x)));
  else
    angle = std::atan(y / x);
  const double phi = angle * 0.5f;

  for (int s = 0; s < kSegments; ++s) {
    const double start = double(pi) * kBound[s], end = double(pi) * kBound[s + 1];
    // The closed end of the last segment is needed: a tiny negative y with positive x rounds to
    // phi == pi. A NaN phi matches no segment and keeps the black set at the start.
    if (!(phi >= start && (phi < end || (s == kSegments - 1 && phi == end)))) continue;
    const float t = static_cast<float>((phi - start) / (end - start));
    red = channel(t, kCorner[s][0], kCorner[s + 1][0], radius);
    green = channel(t, kCorner[s][1], kCorner[s + 1][1], radius);
    blue = channel(t, kCorner[s][2], kCorner[s + 1][2], radius);
    return;
  }
}

void flowToImage(CTensor<float>& flow, CTensor<float>& image, float factor) {
  if (!(factor > 0.0f)) throw EInvalidArgument("flowToImage needs a positive factor, not " + std::to_string(factor));
  if (flow.planeSize() > 0 && flow.zSize < 2)
    throw EInvalidArgument("flowToImage needs a flow of two planes, not " + std::to_string(flow.zSize));
  image.setSize(flow.xSize, flow.ySize, 3);
  // The constant is 1 / (2 * sqrt(2)). With factor 2, a vector of length 5.66 is scaled to about
  // 1.
  const float scale = static_cast<float>(0.3535533905932738 / double(factor));
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(flow.planeSize());
  const float* u = flow.data;
  const float* v = flow.data + n;
  float* rgb = image.data;
  device::host::parallelFor(n, n > 65536 ? device::host::poolThreads() : 1, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i) cartesianToRGB(scale * u[i], scale * v[i], rgb[i], rgb[n + i], rgb[2 * n + i]);
  });
}

}  // namespace COpticFlow
