// The owner of device memory: strides, ownership transfer, release, and the reports of failed requests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device_buffers.h"
#include "gpu/device/DeviceBuffer.h"

namespace {

// True when p is the start of a live device allocation: freeing it succeeds. Frees it.
bool freeSucceeds(void* p) {
  const bool ok = device::free(p) == device::kSuccess;
  device::getLastError();  // a failed free leaves an error behind
  return ok;
}

TEST(DeviceBuffer, PitchedRowsHoldTheWidthAndSharersTakeTheStride) {
  for (int width : {1, 15, 16, 17, 640}) {
    DeviceBuffer frame = DeviceBuffer::pitched("OpticalFlowGPU", width, 3 * 5);
    ASSERT_GE(frame.pitch(), width);
    DeviceBuffer plane = DeviceBuffer::withPitch("OpticalFlowGPU", frame.pitch(), 5);
    EXPECT_EQ(plane.pitch(), frame.pitch());
    // Both allocations span every row at the stride, padding included.
    for (const DeviceBuffer* b : {&frame, &plane}) {
      const size_t n = static_cast<size_t>(b->pitch()) * (b == &frame ? 15 : 5);
      testutil::copyToDevice(b->get(), std::vector<float>(n, 2.0f));
      EXPECT_EQ(testutil::copyFromDevice(b->get(), n), std::vector<float>(n, 2.0f));
      EXPECT_EQ(device::getLastError(), device::kSuccess);
    }
  }
  EXPECT_EQ(DeviceBuffer::plain("HOGMatch", 8).pitch(), 0);
}

TEST(DeviceBuffer, IntegerArrays) {
  DeviceArray<int> a = DeviceArray<int>::plain("HOGMatch", 3);
  testutil::copyToDevice(a.get(), std::vector<int>{-1, 7, 1 << 30});
  EXPECT_EQ(testutil::copyFromDevice(a.get(), 3), (std::vector<int>{-1, 7, 1 << 30}));
}

TEST(DeviceBuffer, OwnershipMovesAndEndsWithOneRelease) {
  DeviceBuffer a = DeviceBuffer::plain("OpticalFlowGPU", 16);
  float* first = a.get();
  DeviceBuffer b = std::move(a);
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), first);

  // Assigning over a buffer releases what it held.
  DeviceBuffer c = DeviceBuffer::withPitch("OpticalFlowGPU", 4, 2);
  float* second = c.get();
  b = std::move(c);
  EXPECT_EQ(b.get(), second);
  EXPECT_EQ(b.pitch(), 4);
  EXPECT_FALSE(freeSucceeds(first));

  // A plane given away is not released; adopting it back makes it owned again.
  float* given = b.release_ownership();
  b.release();
  EXPECT_EQ(b.get(), nullptr);
  {
    DeviceBuffer back = DeviceBuffer::adopt("OpticalFlowGPU", given, 4);
    EXPECT_EQ(back.pitch(), 4);
  }
  EXPECT_FALSE(freeSucceeds(given));

  // An explicit release happens once; the destructor then has nothing left to free.
  DeviceBuffer d = DeviceBuffer::plain("Filters", 4);
  float* third = d.get();
  d.release();
  EXPECT_EQ(d.get(), nullptr);
  EXPECT_FALSE(freeSucceeds(third));
  EXPECT_EQ(device::getLastError(), device::kSuccess);
}

// A failed request ends the process with the runtime-error report of the unit that made it, at the line of the
// request; a failed release names the unit and line where the buffer was made.
TEST(DeviceBufferDeathTest, FailuresReportTheRequestingUnitAndLine) {
  const auto report = [](const char* unit, int line) {
    return std::string("^Cuda error in file '") + unit + "' in line " + std::to_string(line) + " : ";
  };
  // Each request on a line of its own: compilers differ in the line they give a call inside a macro's arguments
  // that span several lines.
  const int plainLine = __LINE__ + 1;
  const auto plain = [] { DeviceBuffer::plain("HOGMatch", size_t(1) << 60); };
  EXPECT_EXIT(plain(), ::testing::ExitedWithCode(1), report("HOGMatch", plainLine) + "out of memory\\.\n$");
  const int pitchedLine = __LINE__ + 1;
  const auto pitched = [] { DeviceBuffer::pitched("Filters", 1 << 30, size_t(1) << 30); };
  EXPECT_EXIT(pitched(), ::testing::ExitedWithCode(1), report("Filters", pitchedLine) + "out of memory\\.\n$");
  float notDeviceMemory[4] = {};
  const int adoptLine = __LINE__ + 1;
  const auto adopt = [&] { DeviceBuffer::adopt("solvers", notDeviceMemory, 4); };
  EXPECT_EXIT(adopt(), ::testing::ExitedWithCode(1), report("solvers", adoptLine));
}

}  // namespace
