// Requirements of the checks that compare device results with host results pixel by pixel: a requirement that
// does not hold prints its condition and where it failed on the standard error stream and ends the process with
// exit status 1. The differences are those the checks print and require, taken in magnitude in single
// precision; any comparison with a not-a-number difference is false.
#pragma once

// |(device - reference) / device| and |device - reference|.
float relativeDifference(float device, float reference);
float absoluteDifference(float device, float reference);

// The relative difference is at most `tolerance`, or the two values are equal: a device value of 0 has no finite
// relative difference, and equal values (both 0 among them) meet any tolerance.
bool relativeWithin(float device, float reference, double tolerance);

// Prints "<check>: requirement failed at pixel (x, y): <condition>" and ends the process with exit status 1.
[[noreturn]] void requirementFailed(const char* condition, const char* check, int x, int y);

// `condition` is the requirement's text, `check` the function testing it, (x, y) the pixel.
inline void require(bool holds, const char* condition, const char* check, int x, int y) {
  if (!holds) requirementFailed(condition, check, x, y);
}
