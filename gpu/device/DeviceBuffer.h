// An owned device allocation that is released (checked) when it goes out of scope, so early exits and
// exceptions leave no device memory behind.
#pragma once

#include <cstddef>
#include <utility>

#include "gpu/device/Device.h"

class DeviceBuffer {
public:
  DeviceBuffer() = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  DeviceBuffer(DeviceBuffer&& other) noexcept : unit_(other.unit_), data_(std::exchange(other.data_, nullptr)) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    std::swap(unit_, other.unit_);
    std::swap(data_, other.data_);
    return *this;
  }
  ~DeviceBuffer() { release(); }

  // Plain allocation of `floats` floats.
  static DeviceBuffer plain(const char* unit, size_t floats) {
    DeviceBuffer b(unit);
    TZ_SAFE_CALL(unit, device::malloc(reinterpret_cast<void**>(&b.data_), floats * sizeof(float)));
    return b;
  }
  // Pitched allocation of `rows` rows of `width` floats; `pitch` receives the row stride in floats.
  static DeviceBuffer pitched(const char* unit, int width, int rows, int& pitch) {
    DeviceBuffer b(unit);
    size_t pitchBytes = 0;
    TZ_SAFE_CALL(unit, device::mallocPitch(reinterpret_cast<void**>(&b.data_), &pitchBytes,
                                           sizeof(float) * static_cast<size_t>(width), static_cast<size_t>(rows)));
    pitch = static_cast<int>(pitchBytes / sizeof(float));
    return b;
  }

  float* get() const { return data_; }
  // Gives up ownership: the caller frees the plane.
  float* release_ownership() { return std::exchange(data_, nullptr); }
  void release() {
    if (data_) TZ_SAFE_CALL(unit_, device::free(std::exchange(data_, nullptr)));
  }

private:
  explicit DeviceBuffer(const char* unit) : unit_(unit) {}
  const char* unit_ = "";
  float* data_ = nullptr;
};
