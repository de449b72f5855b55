// Edge weights of the smoothness term from the flow and its increment.
#pragma once

#include "gpu/Device.h"

// Penaliser of a value: (float)sqrt((double)(s * s) + 1e-6).
TZ_HD float psi(float s);

void gDiffusivity(float* u, float* v, float* du, float* dv, float* diffX, float* diffY, int height, int width,
                  int pitch);
// acc = acc + b inside the image.
void Add_kernel(float* acc, float* b, int height, int width, int pitch);
// x = 1 / sqrt(x + 1e-6) and x = sqrt(x + 1e-6) inside the image.
void normalize_kernel(float* x, int height, int width, int pitch);
void Psi_kernel(float* x, int height, int width, int pitch);
