// Device buffers for the solver tests: filled from host vectors, read back into host vectors, released at the
// end of the test. Everything goes through the device interface, so the tests run on any backend.
#pragma once

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Device.h"

namespace testutil {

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
