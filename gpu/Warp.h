// Backward warping of the second frame by the flow, with the inside-image confidence.
#pragma once

void gWarpMotion(float* outarray, float* u, float* v, float* frame2, float* First, int nChan, float* confidence,
                 int height, int width, int pitch);
