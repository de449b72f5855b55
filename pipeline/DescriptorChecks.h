// The host and device descriptor stages side by side on one frame (W x H x C, channel planes stacked), printed
// for the eye: nothing is required. Windows at fixed positions that the frame does not hold are left out, so a
// small frame prints only what exists. Frames without a pixel or a plane are refused (EInvalidArgument).
#pragma once

#include "core/CTensor.h"

// Cornerness on the host (computeConfidence) and of the device: the host and, after an empty line, the device values
// of rows and columns 100 to 106 (when the frame holds pixel (106, 106)), then
// "sums (cpu,gpu) = %f %f avg = %f %f \n" with both sums over the map and both divided by width * height.
void confCheck(CTensor<float> image);

// HOG planes of the host and of the device: "108 108 b host device" for the 15 bins at pixel (108, 108) (when the
// frame holds it); then, when the frame holds pixel (158, 158), "108 108 5" and the host values of bin 5 at rows
// and columns 150 to 158, an empty line, "sum = %f avg=%f\n" (the 81 values and their mean), and the same block
// and sum line of the device values. The device stage prints its own "hog end" line first.
void HOGCheck(CTensor<float> image);
