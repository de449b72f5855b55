// Device memory for the kernel tests, filled from host vectors and read back and released at the end of the
// test: typed arrays, a set of float arrays for kernels that take many buffers, pitched plane stacks, and the
// padded plane layout the solver tests build on the host. The memory is held by the library's owner type and
// everything goes through the device interface, so the tests run on either backend.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/device/Device.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/device/host/VectorLevel.h"
#include "test_util.h"

namespace testutil {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class T>
void copyToDevice(T* dev, const std::vector<T>& host) {
  EXPECT_EQ(device::memcpy(dev, host.data(), host.size() * sizeof(T), device::CopyKind::HostToDevice),
            device::kSuccess);
}

template <class T>
std::vector<T> copyFromDevice(const T* dev, size_t n) {
  std::vector<T> host(n);
  EXPECT_EQ(device::memcpy(host.data(), dev, n * sizeof(T), device::CopyKind::DeviceToHost), device::kSuccess);
  return host;
}

// A device copy of a host vector.
template <class T>
class DeviceCopy {
public:
  explicit DeviceCopy(const std::vector<T>& host)
      : buffer_(DeviceArray<T>::plain("tests", host.size())), count_(host.size()) {
    copyToDevice(buffer_.get(), host);
  }

  T* get() const { return buffer_.get(); }
  std::vector<T> read() const { return copyFromDevice(buffer_.get(), count_); }

private:
  DeviceArray<T> buffer_;
  size_t count_;
};

// Float arrays handed out as plain device pointers, all released with the set.
class DeviceArrays {
public:
  float* upload(const std::vector<float>& host) { return arrays_.emplace_back(host).get(); }
  float* filled(size_t n, float value) { return upload(std::vector<float>(n, value)); }

private:
  std::deque<DeviceCopy<float>> arrays_;  // a deque never moves its elements
};

// A pitched allocation of `planes` stacked planes of width x height, filled from and read back into dense host
// arrays (plane k, row y, column x at (k * height + y) * width + x).
class DevicePlanes {
public:
  // Every element, padding columns included, starts at `value`.
  DevicePlanes(int width, int height, int planes = 1, float value = 0.0f)
      : width_(width), height_(height), planes_(planes), buffer_(DeviceBuffer::pitched("tests", width, rows())) {
    fill(value);
  }
  DevicePlanes(int width, int height, int planes, const std::vector<float>& dense)
      : DevicePlanes(width, height, planes) {
    upload(dense);
  }

  float* get() { return buffer_.get(); }
  int pitch() const { return buffer_.pitch(); }
  int width() const { return width_; }
  int height() const { return height_; }

  void upload(const std::vector<float>& dense) {
    ASSERT_EQ(dense.size(), static_cast<size_t>(width_) * rows());
    ASSERT_EQ(device::memcpy2D(buffer_.get(), sizeof(float) * pitch(), dense.data(), sizeof(float) * width_,
                               sizeof(float) * width_, rows(), device::CopyKind::HostToDevice),
              device::kSuccess);
  }
  // Every element of every row, padding columns included.
  void fill(float value) {
    copyToDevice(buffer_.get(), std::vector<float>(static_cast<size_t>(pitch()) * rows(), value));
  }
  std::vector<float> download() const {
    std::vector<float> dense(static_cast<size_t>(width_) * rows());
    EXPECT_EQ(device::memcpy2D(dense.data(), sizeof(float) * width_, buffer_.get(), sizeof(float) * pitch(),
                               sizeof(float) * width_, rows(), device::CopyKind::DeviceToHost),
              device::kSuccess);
    return dense;
  }
  // The whole allocation, padding columns included.
  std::vector<float> downloadAll() const {
    return copyFromDevice(buffer_.get(), static_cast<size_t>(pitch()) * rows());
  }

private:
  size_t rows() const { return static_cast<size_t>(height_) * planes_; }

  int width_, height_, planes_;
  DeviceBuffer buffer_;
};

// A level of width x height pixels with two padding columns; plane k of a stack starts at k * P.
struct Grid {
  int w, h, pitch;
  size_t P;
  // Rows of rowPitch floats; by default two padding columns.
  Grid(int width, int height, int rowPitch = 0)
      : w(width), h(height), pitch(rowPitch > 0 ? rowPitch : width + 2), P(size_t(pitch) * height) {}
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

// Runs `compute` on one host thread, on three (moving the boundaries between the threads' shares), on all of
// them, and with the host launches in reversed order, expects the same bits each time, and restores the default.
// A kernel that reads what another element of the same launch writes differs in one of them.
template <class F>
void expectSameBitsForThreadCounts(F compute) {
  device::setHostThreads(1);
  const std::vector<float> one = compute();
  for (int threads : {3, 0}) {
    device::setHostThreads(threads);
    const std::vector<float> many = compute();
    ASSERT_EQ(one.size(), many.size());
    EXPECT_TRUE(sameBits(one, many)) << device::hostThreads() << " threads";
  }
  device::host::setLaunchOrder(device::host::LaunchOrder::Reversed);
  const std::vector<float> reversed = compute();
  device::host::setLaunchOrder(device::host::LaunchOrder::Forward);
  EXPECT_TRUE(sameBits(one, reversed)) << "launches in reversed order";
}

// Portable builds hold copies of the host's vector loops per instruction set level: runs check() with the copies
// of each level the machine has (a level it lacks runs the one below), then goes back to the machine's own.
template <class F>
void forEachVectorLevel(F check) {
  using device::host::VectorLevel;
  struct Restore {
    ~Restore() { device::host::setVectorLevel(VectorLevel::Avx512); }
  } restore;
  for (VectorLevel level : {VectorLevel::Base, VectorLevel::Avx2, VectorLevel::Avx512}) {
    device::host::setVectorLevel(level);
    SCOPED_TRACE("vector level " + std::to_string(static_cast<int>(device::host::vectorLevel())));
    check();
  }
}

}  // namespace testutil
