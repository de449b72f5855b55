// Backward warping of the second frame by the flow, with the inside-image confidence.
#pragma once

// Each channel of outarray is frame2 sampled bilinearly at (x + u, y + v) where that position lies in
// [0, width - 1] x [0, height - 1] (confidence 1), else First's value (confidence 0, also for a position that is
// not a number). Any number of channels, stacked plane by plane; outarray must not be frame2. Waits for the device.
void gWarpMotion(float* outarray, float* u, float* v, float* frame2, float* First, int nChan, float* confidence,
                 int height, int width, int pitch);
