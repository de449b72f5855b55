// Settings for the whole test binary: every suite runs on the host backend (in the CUDA variant too), and death
// tests re-run the binary for their child instead of forking a process that holds the host backend's thread pool.
#include <gtest/gtest.h>

#include "gpu/device/Device.h"

namespace {

class HostBackend : public ::testing::Environment {
public:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(device::useBackend(device::Backend::Host));
  }
};

const auto* const kHostBackend = ::testing::AddGlobalTestEnvironment(new HostBackend);

}  // namespace
