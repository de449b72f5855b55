// Settings for the whole test binary: death tests re-run the binary for their child instead of forking a process
// that holds the host backend's thread pool. The suites run on the default backend, CUDA where a GPU is present
// and the host otherwise; the tests of the host backend itself say so with testutil::HostBackendOnly.
#include <gtest/gtest.h>

namespace {

class DeathTestStyle : public ::testing::Environment {
public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const auto* const kDeathTestStyle = ::testing::AddGlobalTestEnvironment(new DeathTestStyle);

}  // namespace
