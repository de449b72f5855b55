/*
 * Checks three error measures between a flow and a reference: aae, angularError and endpointError.
 * Most cases are tiny one-row flows whose result can be worked out by hand. The measures differ in
 * how they treat unknown reference pixels and what they do when no pixel is left to average, and
 * the tables pin down those differences. Refused input throws and prints a message naming the
 * function, which is captured and compared.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowError.h"
#include "pipeline/aae.h"

namespace {

using Vec = std::pair<float, float>;

// A one-row flow holding the given (u, v) vectors.
CTensor<float> row(const std::vector<Vec>& vectors) {
  const int n = static_cast<int>(vectors.size());
  // One column per vector, with u in plane 0 and v in plane 1.
  CTensor<float> flow(n, 1, 2);
  for (int i = 0; i < n; ++i) {
    flow(i, 0, 0) = vectors[i].first;
    flow(i, 0, 1) = vectors[i].second;
  }
  return flow;
}

// Taking the flows by value turns temporaries and const table entries into named, modifiable
// copies that can be handed on.
float angularErrorOf(CTensor<float> flow, CTensor<float> reference) {
  return COpticFlow::angularError(flow, reference);
}

}  // namespace

// An unknown reference pixel adds no error but still counts in the mean: (90 + 0) / 2 = 45. Here
// 1e9 itself is already unknown, unlike in endpointError. Only large positive values are marks, so
// -1e10 is a direction and gives (90 + 180) / 2 = 135. The comparison is exact, which is why the
// expected floats carry rounding digits.
TEST(FlowError, AaeComparesDirectionsOnly) {
  const struct {
    const char* what;
    std::vector<Vec> flow, reference;
    float expected;
  } cases[] = {
      {"right against down", {{1, 0}}, {{0, 1}}, 90.000007f},
      {"unknown reference counts as zero error", {{1, 0}, {3, 4}}, {{0, 1}, {1e9f, 0}}, 45.0000038f},
      {"unknown mark in v", {{1, 0}, {3, 4}}, {{0, 1}, {0, 2e9f}}, 45.0000038f},
      {"a large negative u is a direction", {{1, 0}, {1, 0}}, {{0, 1}, {-1e10f, 0}}, 134.999985f},
      {"length does not matter", {{1, 0}}, {{5, 0}}, 0.0f},
      {"zero vector points along +u", {{0, 0}}, {{0, 1}}, 90.000007f},
  };
  for (const auto& c : cases) EXPECT_EQ(aae(row(c.flow), row(c.reference)), c.expected) << c.what;

  // Directions just either side of -u differ by a small angle, not by nearly a full turn.
  const float wrapped = aae(row({{-1, 0.1f}}), row({{-1, -0.1f}}));
  // The two directions are 2 * 5.71 = 11.42 degrees apart. Subtracting the angles without wrapping
  // would give about 348.58.
  EXPECT_NEAR(wrapped, 2 * std::atan(0.1) * 180 / M_PI, 1e-4);
}

// Each vector is taken as (u, v, 1), so length matters: (1, 0, 1) against (0, 0, 1) is 45 degrees.
// Unknown pixels leave both the sum and the count, so the three-pixel row stays at 45 instead of
// falling to 15.
TEST(FlowError, AngularErrorUsesSpaceTimeDirections) {
  EXPECT_FLOAT_EQ(angularErrorOf(row({{1, 0}}), row({{0, 0}})), 45.0f);
  EXPECT_FLOAT_EQ(angularErrorOf(row({{2, 1}}), row({{2, 1}})), 0.0f);
  // Pixels whose reference magnitude exceeds 1e9 are not counted, in either sign.
  EXPECT_FLOAT_EQ(angularErrorOf(row({{1, 0}, {7, 7}, {7, 7}}), row({{0, 0}, {-2e9f, 0}, {0, 2e9f}})), 45.0f);
  // With the only pixel unknown there is nothing to average, and the result is NaN rather than an
  // exception.
  EXPECT_TRUE(std::isnan(angularErrorOf(row({{1, 0}}), row({{2e9f, 0}}))));
}

// The mean runs over known pixels only: (5 + 1) / 2 = 3 for two known ones, and still 5 when the
// second is unknown. A component is unknown when its magnitude is above 1e9, in either sign, so
// exactly 1e9 is an ordinary value and gives an error of 1e9.
TEST(FlowError, EndpointErrorAveragesTheKnownPixels) {
  const struct {
    const char* what;
    std::vector<Vec> flow, reference;
    double expected;
  } cases[] = {
      {"exact flow", {{1.5f, -2}}, {{1.5f, -2}}, 0.0},
      {"a 3-4-5 triangle", {{3, 4}}, {{0, 0}}, 5.0},
      {"mean of two pixels", {{3, 4}, {1, 0}}, {{0, 0}, {0, 0}}, 3.0},
      {"unknown u is skipped", {{3, 4}, {9, 9}}, {{0, 0}, {2e9f, 0}}, 5.0},
      {"unknown v is skipped", {{3, 4}, {9, 9}}, {{0, 0}, {0, 2e9f}}, 5.0},
      {"unknown in either sign", {{3, 4}, {9, 9}}, {{0, 0}, {-1.6666668e9f, -1.6666668e9f}}, 5.0},
      {"1e9 itself is known", {{0, 0}}, {{1e9f, 0}}, 1e9},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(COpticFlow::endpointError(row(c.flow), row(c.reference)), c.expected) << c.what;
}

// With no known reference pixel the mean is undefined: refused rather than a NaN that would spread into averages.
TEST(FlowError, EndpointErrorWithoutKnownPixelsIsRefused) {
  const struct {
    const char* what;
    CTensor<float> flow, reference;
  } cases[] = {
      {"every pixel unknown", row({{1, 0}, {0, 1}}), row({{2e9f, 0}, {0, -2e9f}})},
      {"empty flows", CTensor<float>(), CTensor<float>()},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(COpticFlow::endpointError(c.flow, c.reference), EInvalidArgument) << c.what;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("endpointError: the reference flow has no known pixel"),
              std::string::npos)
        << c.what;
  }
}

// Both angular measures return NaN for empty flows, whereas endpointError refuses them.
TEST(FlowError, EmptyFlowGivesNaN) {
  EXPECT_TRUE(std::isnan(aae(CTensor<float>(), CTensor<float>())));
  EXPECT_TRUE(std::isnan(angularErrorOf(CTensor<float>(), CTensor<float>())));
}

// The transposed pair holds equally many elements, so comparing element counts would not be
// enough: each dimension has to match, and both flows need two planes.
TEST(FlowError, IncomparableFlowsAreRefused) {
  const struct {
    const char* what;
    CTensor<float> flow, reference;
  } cases[] = {
      {"width", CTensor<float>(2, 1, 2, 0.0f), CTensor<float>(1, 1, 2, 0.0f)},
      {"height", CTensor<float>(2, 1, 2, 0.0f), CTensor<float>(2, 2, 2, 0.0f)},
      {"transposed", CTensor<float>(2, 1, 2, 0.0f), CTensor<float>(1, 2, 2, 0.0f)},
      {"one plane", CTensor<float>(2, 1, 1, 0.0f), CTensor<float>(2, 1, 2, 0.0f)},
      {"one reference plane", CTensor<float>(2, 1, 2, 0.0f), CTensor<float>(2, 1, 1, 0.0f)},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(aae(c.flow, c.reference), EInvalidArgument) << c.what;
    // Finding the text with rfind at position 0 tests for a prefix. Each function gets its own
    // capture, so a message from one can't satisfy the check of the next.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Exception EInvalidArgument: aae", 0), 0u) << c.what;
    testing::internal::CaptureStderr();
    EXPECT_THROW(angularErrorOf(c.flow, c.reference), EInvalidArgument) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Exception EInvalidArgument: angularError", 0), 0u)
        << c.what;
    testing::internal::CaptureStderr();
    EXPECT_THROW(COpticFlow::endpointError(c.flow, c.reference), EInvalidArgument) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Exception EInvalidArgument: endpointError", 0), 0u)
        << c.what;
  }
}
