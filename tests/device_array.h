// Device allocations filled from and read back into host vectors, for tests that run device stages on
// fixtures built on the host (works on either backend).
#pragma once

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Device.h"

namespace testutil {

template <class T>
class DeviceArray {
public:
  explicit DeviceArray(size_t count) : count_(count) {
    EXPECT_EQ(device::malloc(reinterpret_cast<void**>(&data_), count * sizeof(T)), device::kSuccess);
    EXPECT_EQ(device::memset(data_, 0, count * sizeof(T)), device::kSuccess);
  }
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) {
    EXPECT_EQ(device::memcpy(data_, host.data(), count_ * sizeof(T), device::CopyKind::HostToDevice),
              device::kSuccess);
  }
  ~DeviceArray() { device::free(data_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() const { return data_; }
  std::vector<T> read() const {
    std::vector<T> host(count_);
    EXPECT_EQ(device::memcpy(host.data(), data_, count_ * sizeof(T), device::CopyKind::DeviceToHost),
              device::kSuccess);
    return host;
  }

private:
  T* data_ = nullptr;
  size_t count_;
};

}  // namespace testutil
