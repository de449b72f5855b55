// What the kernel benchmarks share: the pitch the device gives a row, and the median time of a device call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "gpu/device/Device.h"

namespace bench {

// Row stride in floats of a pitched allocation `width` floats wide.
inline int devicePitch(int width) {
  size_t pitchBytes = 0;
  float* probe = nullptr;
  device::mallocPitch(reinterpret_cast<void**>(&probe), &pitchBytes, width * sizeof(float), 1);
  device::free(probe);
  return static_cast<int>(pitchBytes / sizeof(float));
}

// Median of the per-call times in milliseconds, after one call that is not counted.
inline double medianCallMs(const std::function<void()>& call, int repeats) {
  call();
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    call();
    device::synchronize();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

}  // namespace bench
