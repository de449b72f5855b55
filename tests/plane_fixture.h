// Device planes for the kernel tests: a pitched allocation of `planes` stacked planes, filled from and read back
// into dense host arrays (plane k, row y, column x at (k * height + y) * width + x).
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Device.h"

namespace testutil {

class DevicePlanes {
public:
  DevicePlanes(int width, int height, int planes = 1) : width_(width), height_(height), planes_(planes) {
    size_t pitchBytes = 0;
    EXPECT_EQ(device::mallocPitch(reinterpret_cast<void**>(&data_), &pitchBytes, sizeof(float) * width,
                                  static_cast<size_t>(height) * planes),
              device::kSuccess);
    pitch_ = static_cast<int>(pitchBytes / sizeof(float));
    fill(0.0f);
  }
  DevicePlanes(int width, int height, int planes, const std::vector<float>& dense)
      : DevicePlanes(width, height, planes) {
    upload(dense);
  }
  ~DevicePlanes() { device::free(data_); }
  DevicePlanes(const DevicePlanes&) = delete;
  DevicePlanes& operator=(const DevicePlanes&) = delete;

  float* get() { return data_; }
  float* plane(int k) { return data_ + static_cast<size_t>(k) * pitch_ * height_; }
  int pitch() const { return pitch_; }
  int width() const { return width_; }
  int height() const { return height_; }
  size_t count() const { return static_cast<size_t>(width_) * height_ * planes_; }

  void upload(const std::vector<float>& dense) {
    ASSERT_EQ(dense.size(), count());
    ASSERT_EQ(device::memcpy2D(data_, sizeof(float) * pitch_, dense.data(), sizeof(float) * width_,
                               sizeof(float) * width_, static_cast<size_t>(height_) * planes_,
                               device::CopyKind::HostToDevice),
              device::kSuccess);
  }
  // Every element of every row, padding columns included.
  void fill(float value) {
    std::vector<float> all(static_cast<size_t>(pitch_) * height_ * planes_, value);
    EXPECT_EQ(device::memcpy(data_, all.data(), sizeof(float) * all.size(), device::CopyKind::HostToDevice),
              device::kSuccess);
  }
  std::vector<float> download() const {
    std::vector<float> dense(count());
    EXPECT_EQ(device::memcpy2D(dense.data(), sizeof(float) * width_, data_, sizeof(float) * pitch_,
                               sizeof(float) * width_, static_cast<size_t>(height_) * planes_,
                               device::CopyKind::DeviceToHost),
              device::kSuccess);
    return dense;
  }
  // The whole allocation, padding columns included.
  std::vector<float> downloadAll() const {
    std::vector<float> all(static_cast<size_t>(pitch_) * height_ * planes_);
    EXPECT_EQ(device::memcpy(all.data(), data_, sizeof(float) * all.size(), device::CopyKind::DeviceToHost),
              device::kSuccess);
    return all;
  }

private:
  float* data_ = nullptr;
  int width_, height_, planes_, pitch_ = 0;
};

inline std::vector<float> randomValues(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Runs `compute` on one host thread and on all of them and expects the same bits.
inline void expectSameBitsForThreadCounts(const std::function<std::vector<float>()>& compute) {
  device::setHostThreads(1);
  const std::vector<float> one = compute();
  device::setHostThreads(0);
  const std::vector<float> all = compute();
  ASSERT_EQ(one.size(), all.size());
  EXPECT_EQ(std::memcmp(one.data(), all.data(), sizeof(float) * one.size()), 0);
}

}  // namespace testutil
