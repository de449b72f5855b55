// Filter entry points for library users beside the separable plane convolution: a two-dimensional correlation
// of a device plane with mirrored borders, the short row correlation, and Gaussian and Gaussian-derivative
// filtering of dense images (rows of `width` floats) on the device or from host memory. Masks are host arrays;
// a two-dimensional mask is stored row by row, tap (r, c) applied at offset (c - filterWidth/2, r - filterHeight/2).
// Refusals raise EInvalidArgument naming the operation; a mask of more taps than devfilt holds ends the process
// with the runtime-error report of the Filters unit.
#pragma once

// gout(x, y) = the mask correlated with gin around (x, y); positions outside the plane are mirrored without
// repeating the edge (-1 reads 1, width reads width - 2). Half of each mask side must be less than the plane's
// side, and gout must not be gin. Returns without waiting for the device.
void gConvolve(float* gout, float* gin, int height, int width, int pitch, float* filter, int filterHeight,
               int filterWidth);
// gout = the mask of 1 to 33 taps correlated along the rows of gin, clamp-to-edge (the result of gConvolveX);
// gout must not be gin. Returns without waiting for the device.
void smallconvx(float* gout, float* gin, int height, int width, int pitch, float* filter, int filterLength);
// out = the derivative of the dense device image in along x (direction 'x') or y (any other direction): the
// GaussianDerivativeFilterCreate mask of sigma correlated with clamp-to-edge borders; out may be in. Waits.
void gGaussianDerivativeFilter(float* out, float* in, int height, int width, float sigma, char direction);

// Host images in and out (out may be in); input and output sizes must agree.
extern "C" {
// out = the mask correlated with in, clamp-to-edge; a mask of one column (filt_width 1) is applied along x and
// then, as the same taps, along y.
void Convolve2d(float* out, int out_height, int out_width, float* in, int in_height, int in_width, float* filt,
                int filt_height, int filt_width);
// out = in smoothed with the GaussianFilterCreate mask of sigma along x and then along y.
void GaussianFilter(float* out, int out_height, int out_width, float* in, int in_height, int in_width, float sigma);
// out = gGaussianDerivativeFilter of in.
void GaussianDerivativeFilter(float* out, int out_height, int out_width, float* in, int in_height, int in_width,
                              char direction, float sigma);
}
