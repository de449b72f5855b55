// Edge weights of the smoothness term from the flow and its increment.
#pragma once

#include <math.h>

#include "gpu/device/Device.h"

// Penaliser of a value: (float)sqrt((double)(s * s) + 1e-6).
TZ_HD inline float psi(float s) { return static_cast<float>(sqrt(static_cast<double>(s * s) + 1e-6)); }

// diffX(x, y) = 1 / sqrt(Gx(u + du) + Gx(v + dv) + 1e-6) on the edge to the right neighbour and diffY likewise on
// the edge to the pixel below, with Gx(w) the squared forward difference along the edge plus the squared mean of
// the two central differences ([-0.5, 0, 0.5], clamp-to-edge) across it. The last column of diffX and the last
// row of diffY, which have no edge, hold 1000. One pass over the flow, nothing allocated.
void gDiffusivity(float* u, float* v, float* du, float* dv, float* diffX, float* diffY, int height, int width,
                  int pitch);
// acc = acc + b inside the image.
void Add_kernel(float* acc, float* b, int height, int width, int pitch);
// diffX += the squared gradient of `channel` on the horizontal edges (x < width - 1), given the central y
// differences `grad` of the channel; gradientY_kernel likewise on the vertical edges with the central x differences.
void gradientX_kernel(float* diffX, float* grad, float* channel, int height, int width, int pitch);
void gradientY_kernel(float* diffY, float* grad, float* channel, int height, int width, int pitch);
// x = 1 / sqrt(x + 1e-6) and x = sqrt(x + 1e-6) inside the image.
void normalize_kernel(float* x, int height, int width, int pitch);
void Psi_kernel(float* x, int height, int width, int pitch);
