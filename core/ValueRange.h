// Smallest and largest of a run of floats, for the statistics and image dumps of the verification utilities.
#pragma once

#include <cstddef>

struct ValueRange {
  float min, max;
};

// Values that are not a number are left out. With no value the range is (1e9, -1e9), the start values of the
// printed statistics; otherwise both ends are values of the run, however large.
inline ValueRange valueRange(const float* values, size_t n) {
  ValueRange r = {1e9f, -1e9f};
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const float v = values[i];
    if (v != v) continue;
    if (!any || v < r.min) r.min = v;
    if (!any || v > r.max) r.max = v;
    any = true;
  }
  return r;
}
