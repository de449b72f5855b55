// The host descriptor building blocks of the reference pipeline: dense 15-bin HOG planes, the cornerness map
// (gradient magnitude times the smaller eigenvalue of the smoothed structure tensor) and a scalar edge measure.
// They mirror the device matching stage's HOG planes and cornerness with host filters (mirrored derivative
// borders, shrinking box means, recursive Gaussian smoothing), so they agree with the device only
// approximately. Frames without a pixel or a plane are refused with EInvalidArgument.
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"

// Re-creates `hog` as W x H x 15: per pixel, the gradient magnitudes of every channel added into the bin of
// their direction, smoothed across the bins, then a 7 x 7 box mean.
void computeHOG(const CTensor<float>& image, CTensor<float>& hog);
// Re-creates `conf` as W x H with the cornerness of `image`; the second frame is not read.
void computeConfidence(const CTensor<float>& image, const CTensor<float>& unused, CMatrix<float>& conf);
// ((mean + largest gradient magnitude weighted 0.3 and 0.7) / 100) squared; 0 for a constant frame.
float edgeStrength(const CTensor<float>& image);

// The cornerness of one pixel from its smoothed tensor [jxx jxy; jxy jyy] and unsmoothed gradient magnitude.
// A radicand that rounds below 0 (nearly isotropic tensors) counts as 0.
float cornernessOf(float jxx, float jxy, float jyy, float mag);
