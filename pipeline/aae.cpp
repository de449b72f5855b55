/*
 * Takes the direction of each vector in both flows with atan2, brings the difference within half a
 * turn and averages its size; the lengths of the vectors play no part.
 */
#include "pipeline/aae.h"

#include <cmath>
#include <cstddef>

#include "flow/FlowError.h"

float aae(CTensor<float> flow, CTensor<float> reference) {
  COpticFlow::requireComparableFlows("aae", flow, reference);
  const std::size_t n = flow.planeSize();
  const float* u = flow.data;
  const float* v = flow.data + n;
  const float* ru = reference.data;
  const float* rv = reference.data + n;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (ru[i] >= 1e9f || rv[i] >= 1e9f) continue;
    float d = static_cast<float>(std::atan2(double(v[i]), double(u[i])) - std::atan2(double(rv[i]), double(ru[i])));
    // Directions of 170 and -170 degrees differ by 340, which becomes -20 here and counts as 20.
    if (d > 3.1415925f) d = d - 6.283185f;
    if (d < -3.1415925f) d = d + 6.283185f;
    sum = sum + std::fabs(d);
  }
  return sum / static_cast<float>(n) * 180.0f / 3.1415925f;
}
