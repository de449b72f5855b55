// Differences and failed requirements of the device-against-host checks.
#include "core/Requirement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// The device value is the divisor, so 8 against a reference of 10 gives 0.25, while 10 against 8
// gives 0.2.
float relativeDifference(float device, float reference) { return std::fabs((device - reference) / device); }

float absoluteDifference(float device, float reference) { return std::fabs(device - reference); }

bool relativeWithin(float device, float reference, double tolerance) {
  return device == reference || relativeDifference(device, reference) <= tolerance;
}

void requirementFailed(const char* condition, const char* check, int x, int y) {
  // Output printed so far is pushed out before the failure message, which goes to another stream.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: requirement failed at pixel (%d, %d): %s\n", check, x, y, condition);
  std::exit(1);
}
