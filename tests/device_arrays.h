// Planes and device buffers for the solver tests: host plane stacks laid out like device planes, device buffers
// filled from them and read back, released at the end of the test. Everything goes through the device
// interface, so the tests run on any backend.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Device.h"

namespace testutil {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A level of width x height pixels with two padding columns; plane k of a stack starts at k * P.
struct Grid {
  int w, h, pitch;
  size_t P;
  Grid(int width, int height) : w(width), h(height), pitch(width + 2), P(size_t(width + 2) * height) {}
  size_t at(int x, int y, int k = 0) const { return k * P + size_t(y) * pitch + x; }
  bool padding(size_t i) const { return int(i % P % pitch) >= w; }
  // n planes with the value f(x, y, k) inside the image and `pad` (NaN: it must never be read) in the padding
  template <class F>
  std::vector<float> planes(int n, F f, float pad = kNaN) const {
    std::vector<float> a(n * P, pad);
    for (int k = 0; k < n; ++k)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a[at(x, y, k)] = f(x, y, k);
    return a;
  }
};

class DeviceArrays {
public:
  DeviceArrays() = default;
  DeviceArrays(const DeviceArrays&) = delete;
  DeviceArrays& operator=(const DeviceArrays&) = delete;
  ~DeviceArrays() {
    for (float* p : owned_) device::free(p);
  }

  float* upload(const std::vector<float>& host) {
    float* p = nullptr;
    EXPECT_EQ(device::malloc(reinterpret_cast<void**>(&p), host.size() * sizeof(float)), device::kSuccess);
    owned_.push_back(p);
    copyIn(p, host);
    return p;
  }
  float* filled(size_t n, float value) { return upload(std::vector<float>(n, value)); }

  static void copyIn(float* dev, const std::vector<float>& host) {
    EXPECT_EQ(device::memcpy(dev, host.data(), host.size() * sizeof(float), device::CopyKind::HostToDevice),
              device::kSuccess);
  }
  static std::vector<float> download(const float* dev, size_t n) {
    std::vector<float> host(n);
    EXPECT_EQ(device::memcpy(host.data(), dev, n * sizeof(float), device::CopyKind::DeviceToHost), device::kSuccess);
    return host;
  }

private:
  std::vector<float*> owned_;
};

// Runs f once on one host thread and once on all, restoring the default afterwards.
template <class F>
void onOneThreadThenAll(F f) {
  device::setHostThreads(1);
  f();
  device::setHostThreads(0);
  f();
}

}  // namespace testutil
