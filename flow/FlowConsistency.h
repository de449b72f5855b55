// Forward-backward consistency of a flow pair: a pixel is consistent when following the forward flow and then
// the backward flow (read bilinearly where the forward flow lands) comes back close to where it started:
// |w + w'|^2 < 0.01 (|w|^2 + |w'|^2) + 0.5, with w the forward and w' the backward vector.
#pragma once

#include "core/CTensor.h"

namespace COpticFlow {

// Replaces `mask` with one plane of the forward flow's size: 1 at consistent pixels, 0 at the others, at
// pixels whose forward flow leaves the frame or is unknown, and where the backward flow read is unknown.
// Refuses (EInvalidArgument) flows of different sizes.
void consistencyMask(const CTensor<float>& forward, const CTensor<float>& backward, CTensor<float>& mask);

}  // namespace COpticFlow
