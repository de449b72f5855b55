// Gaussian taps and separable convolution of device planes along rows and columns (clamp-to-edge borders).
#pragma once

#include "gpu/device/Device.h"

// Unnormalised Gaussian and Gaussian-derivative samples at offset x.
TZ_HD float gauss(float x, float sigma);
TZ_HD float gauss_derivative(float x, float sigma);

// New arrays (owned by the caller, released with delete[]) of normalised taps; length receives their number.
float* GaussianFilterCreate(float sigma, int& length);
float* GaussianDerivativeFilterCreate(float sigma, int& length);

// out = the mask correlated along rows (X) or columns (Y) of in; out may be in.
void gConvolveX(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength);
void gConvolveY(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength);
// out = in smoothed with a Gaussian of standard deviation sigma, rows first, then columns; out may be in.
void gGaussianFilter(float* out, float* in, int height, int width, int pitch, float sigma);
