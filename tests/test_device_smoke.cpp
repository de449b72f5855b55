/*
 * Sends a small ramp through a pitched allocation, a 2-D copy and gConvolveX, and compares three
 * outputs with slopes worked out by hand.
 */
#include <gtest/gtest.h>

#include "gpu/Device.h"
#include "gpu/Filters.h"

TEST(DeviceSmoke, RampDerivativeAlongRows) {
  const int w = 5, h = 2;
  float* plane = nullptr;
  size_t pitchBytes = 0;
  ASSERT_EQ(device::mallocPitch(reinterpret_cast<void**>(&plane), &pitchBytes, w * sizeof(float), h), 0);
  // The allocation reports its pitch in bytes, while gConvolveX and the indexing below count
  // floats.
  const int pitch = static_cast<int>(pitchBytes / sizeof(float));
  float host[w * h];
  for (int i = 0; i < w * h; ++i) host[i] = float(i % w);
  ASSERT_EQ(device::memcpy2D(plane, pitchBytes, host, w * sizeof(float), w * sizeof(float), h,
                             device::CopyKind::HostToDevice), 0);
  float mask[3] = {-0.5f, 0.0f, 0.5f};
  float* out = nullptr;
  ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&out), pitchBytes * h), 0);
  gConvolveX(out, plane, h, w, pitch, mask, 3);
  // With the end sample repeated, x = 0 gives (1 - 0) / 2.
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(out[pitch + 4], 0.5f);
  device::free(out);
  device::free(plane);
}
