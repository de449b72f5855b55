// Sums and statistics of device planes, read back to the host and reduced there in a fixed order (single
// precision, index order), for checking and inspecting device results.
#pragma once

// Sum of the height x width plane (rows pitch floats apart) in row order from 0; 0 for an empty plane.
float findSum(float* plane, int height, int width, int pitch);
// sqrt(sum of squares / n) of n consecutive device floats; refuses n < 1, whose mean is not defined.
float reduce_rms(float* array, int n);
// Prints "max=%f min=%f mean=%f rms=%f \n" of the plane (values that are not a number left out of max and min);
// refuses an empty plane, whose mean is not defined.
void print_stats(float* plane, int height, int width, int pitch);
