// Differences and failed requirements of the device-against-host checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Requirement.h"

namespace {

// Dividing alone could not give these verdicts: 0 / 0 and inf - inf are NaN, and no NaN passes a
// comparison with the limit, so equal values need to pass on their equality.
TEST(Requirement, RelativeDifferenceLetsEqualValuesPass) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    float device, reference;
    bool within;
  } cases[] = {
      {0.0f, 0.0f, true},         // 0 / 0, but equal
      {-0.0f, 0.0f, true},        // equal
      {inf, inf, true},           // equal
      {1000.0f, 1000.5f, true},   // 5e-4
      {1000.0f, 1002.0f, false},  // 2e-3
      {0.0f, 1e-9f, false},       // no finite relative difference
      {1e-9f, 0.0f, false},       // 1
      {nan, nan, false},         {1.0f, nan, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relativeWithin(c.device, c.reference, 1e-3), c.within) << c.device << " against " << c.reference;
  EXPECT_EQ(absoluteDifference(2.0f, 2.5f), 0.5f);
  // The divisor is the magnitude of the first argument, the device value: 0.5 / 2 = 0.25, where
  // dividing by the reference would give 0.2.
  EXPECT_EQ(relativeDifference(-2.0f, -2.5f), 0.25f);
}

TEST(RequirementDeathTest, FailurePrintsTheConditionAndThePixel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  require(true, "never printed", "check", 0, 0);
  // Exiting ends only the child process that gtest starts for this statement. The relative
  // difference is 1, far above 5e-3, and the anchors make extra text around the message fail.
  EXPECT_EXIT(require(relativeWithin(1.0f, 2.0f, 5e-3), "fabs((diffX[gid] - GX[gid])/diffX[gid]) <= 5e-3",
                      "diffusivity_check", 7, 5),
              ::testing::ExitedWithCode(1),
              "^diffusivity_check: requirement failed at pixel \\(7, 5\\): fabs\\(\\(diffX\\[gid\\] - "
              "GX\\[gid\\]\\)/diffX\\[gid\\]\\) <= 5e-3\n$");
}

}  // namespace
