// The one owner of device memory: a plain or pitched allocation of elements of type T, released (checked) when it
// goes out of scope, so early exits and exceptions leave no device memory behind. A failed allocation or release
// ends the process with the runtime-error report naming the unit that asked for the buffer and the line of its
// request in that unit's source.
#pragma once

#include <cstddef>
#include <utility>

#include "gpu/device/Device.h"

template <class T>
class DeviceArray {
public:
  DeviceArray() = default;
  // Plain allocation of `count` elements. `line` is the caller's line, named by the reports.
  static DeviceArray plain(const char* unit, size_t count, int line = __builtin_LINE()) {
    DeviceArray b(unit, line);
    b.check(device::malloc(reinterpret_cast<void**>(&b.data_), count * sizeof(T)));
    return b;
  }
  // Plain allocation of `rows` rows of `pitch` elements: planes that take the row stride of another allocation.
  static DeviceArray withPitch(const char* unit, int pitch, size_t rows, int line = __builtin_LINE()) {
    DeviceArray b = plain(unit, static_cast<size_t>(pitch) * rows, line);
    b.pitch_ = pitch;
    return b;
  }
  // Pitched allocation of `rows` rows of `width` elements; the buffer carries the row stride the device chose.
  static DeviceArray pitched(const char* unit, int width, size_t rows, int line = __builtin_LINE()) {
    DeviceArray b(unit, line);
    size_t pitchBytes = 0;
    b.check(device::mallocPitch(reinterpret_cast<void**>(&b.data_), &pitchBytes, sizeof(T) * width, rows));
    b.pitch_ = static_cast<int>(pitchBytes / sizeof(T));
    return b;
  }
  // Takes over an allocation made elsewhere (a plane a stage hands to its caller).
  static DeviceArray adopt(const char* unit, T* data, int pitch, int line = __builtin_LINE()) {
    DeviceArray b(unit, line);
    b.data_ = data;
    b.pitch_ = pitch;
    return b;
  }

  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  DeviceArray(DeviceArray&& other) noexcept { swap(other); }
  // Releases the buffer's own allocation before taking over the other's.
  DeviceArray& operator=(DeviceArray&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~DeviceArray() { release(); }

  T* get() const { return data_; }
  // Row stride in elements; 0 for a plain allocation of a bare element count.
  int pitch() const { return pitch_; }
  // Gives up ownership: the caller frees the allocation.
  T* release_ownership() { return std::exchange(data_, nullptr); }
  void release() {
    if (data_) check(device::free(std::exchange(data_, nullptr)));
  }

private:
  DeviceArray(const char* unit, int line) : unit_(unit), line_(line) {}
  void check(device::Status s) const {
    if (s != device::kSuccess) device::reportRuntimeError(unit_, line_, s);
  }
  void swap(DeviceArray& other) noexcept {
    std::swap(unit_, other.unit_);
    std::swap(line_, other.line_);
    std::swap(data_, other.data_);
    std::swap(pitch_, other.pitch_);
  }

  const char* unit_ = "";
  int line_ = 0;
  T* data_ = nullptr;
  int pitch_ = 0;
};

// Float planes, the common case.
using DeviceBuffer = DeviceArray<float>;
