// Resampling of device planes between pyramid levels: area-average downsampling (plain or confidence-weighted),
// bilinear upsampling of flow components, and the scale and fill kernels of the level driver.
#pragma once

// out = area average of arr at the smaller size (or the same size); weighted by conf when conf is not null, where
// elements whose confidence is not positive (or not a number) are left out and a footprint without any positive
// confidence gives not-a-number. A larger target size, or out being arr or conf, is refused.
void downsample(float* arr, int height, int width, int pitch, float* out, int newheight, int newwidth, int newpitch,
                float* conf);
// downsample of `planes` planes of one size at once (1 to kMaxDownsamplePlanes): out[p] from arr[p], each
// weighted by the same conf when it is not null. The footprint weights and confidence products are then formed
// once for all the planes; the results are those of one downsample call per plane. A target that is a source,
// conf or another target is refused.
constexpr int kMaxDownsamplePlanes = 6;
void downsamplePlanes(const float* const* arr, float* const* out, int planes, int height, int width, int pitch,
                      int newheight, int newwidth, int newpitch, const float* conf);
// downsample keeps the footprint tables of the last level size it served, so that the planes of one level share
// them; this frees them. The variational stage calls it when it ends, so no device memory outlives a run.
void releaseDownsampleTables();
// outarray = bilinear samples of in at (x / scaleFactor, y / scaleFactor), indices clamped to the source; waits
// for the device. scaleFactor must be a positive number and outarray a plane of its own.
void gInterpolate(float* outarray, int oheight, int owidth, int opitch, float* in, int height, int width, int pitch,
                  float scaleFactor);
// arr(x, y) = arr(x, y) * scale
void Scale_kernel(float* arr, int height, int width, int pitch, float scale);
// a(x, y) = val
void setValue_kernel(float* a, int height, int width, int pitch, float val);
