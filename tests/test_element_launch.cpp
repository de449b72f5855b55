// The element-wise lambda launch: element index y * pitch + x for every element of the plane, none of the padding.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "gpu/device/Launch.h"
#include "test_util.h"

namespace {

class ElementLaunch : public ::testing::Test {
protected:
  void TearDown() override { device::setHostThreads(0); }
  testutil::HostBackendOnly host_;
};

// Below and above the size that the host backend runs on one thread, on one thread and on all.
TEST_F(ElementLaunch, VisitsEveryElementOnceAndNoPadding) {
  struct Case {
    int height, width, pitch;
  };
  for (int threads : {1, 0}) {
    device::setHostThreads(threads);
    for (Case c : {Case{1, 1, 1}, Case{5, 7, 9}, Case{200, 300, 301}, Case{0, 4, 4}, Case{3, 0, 4}}) {
      SCOPED_TRACE(::testing::Message() << c.height << " x " << c.width << ", pitch " << c.pitch);
      std::vector<int> hits(static_cast<size_t>(c.pitch) * (c.height + 1), 0);
      int* h = hits.data();
      device::launchElements(c.height, c.width, c.pitch, [=] TZ_HD(size_t i) { h[i] = h[i] + 1; });
      for (size_t i = 0; i < hits.size(); ++i) {
        const bool inside = static_cast<int>(i / c.pitch) < c.height && static_cast<int>(i % c.pitch) < c.width;
        ASSERT_EQ(hits[i], inside ? 1 : 0) << "element " << i;
      }
    }
  }
}

}  // namespace
