// The Middlebury colour wheel, the field's usual picture of a flow: 55 hues (red-yellow 15, yellow-green 6,
// green-cyan 4, cyan-blue 11, blue-magenta 13, magenta-red 6) around the circle, white at zero flow, full
// colour at length 1, darkened to three quarters beyond it.
#pragma once

namespace COpticFlow {

// The colour (whole numbers 0 to 255 as floats) of the vector (u, v), already divided by the length shown at
// full colour. Right is red, down yellow-orange, left cyan-blue, up blue-violet. A vector without a direction
// (a NaN component) is black.
void wheelColour(float u, float v, float& red, float& green, float& blue);

}  // namespace COpticFlow
