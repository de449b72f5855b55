// Colour coding of flow fields: the direction of a vector picks a hue on a colour wheel, its length the
// saturation.
#pragma once

#include "core/CTensor.h"

namespace COpticFlow {

// Replaces `image` with a three-plane (R, G, B) picture of `flow` the same size; vectors of length
// 2 * sqrt(2) * factor pixels or more are shown at full saturation. `factor` must be positive.
void flowToImage(CTensor<float>& flow, CTensor<float>& image, float factor);

// The colour of vector (x, y): whole numbers 0 to 255 as floats, (0, 0, 0) for the zero vector and for a
// vector without a direction (a NaN component, or both components infinite).
void cartesianToRGB(float x, float y, float& red, float& green, float& blue);

}  // namespace COpticFlow
