// The mark of pixels without a flow: reference files set |u| or |v| above 1e9 there; a NaN component carries no
// flow either.
#pragma once

#include <cmath>

namespace COpticFlow {

// The value this project writes at such pixels (both components).
constexpr float kUnknownFlow = 1e10f;

inline bool isKnownFlow(float u, float v) { return std::fabs(u) <= 1e9f && std::fabs(v) <= 1e9f; }

}  // namespace COpticFlow
