/*
 * Checks how flow vectors become colours, first one vector at a time and then for a whole flow.
 * Single vectors are held against a table of exact colours and swept around the full circle for
 * range and whole values. The image conversion is then checked for its scaling factor, for
 * resizing its output and for refusing bad input. Refusals print to standard error, so those tests
 * capture the stream around each call.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowColor.h"

namespace {

struct Rgb {
  float r, g, b;
};

// The channels start at -1, outside the valid range, so one that cartesianToRGB leaves unwritten
// shows up as a mismatch.
Rgb colour(float x, float y) {
  Rgb c{-1, -1, -1};
  COpticFlow::cartesianToRGB(x, y, c.r, c.g, c.b);
  return c;
}

}  // namespace

// Direction picks the hue and length the intensity: (0.5, 0) gives 255 * 0.5 = 127.5, cut to 127.
// The 1e-7 entries sit on either side of the +x axis, where the angle wraps, and must both be
// plain red. NaN in either component gives black.
TEST(FlowColor, WheelValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    float x, y;
    Rgb expected;
  } cases[] = {
      {1, 0, {255, 0, 0}},     {-1, 0, {0, 255, 0}},   {0, 1, {64, 64, 255}},   {1, 1, {255, 0, 255}},
      {0.5f, 0, {127, 0, 0}},  {0, 0, {0, 0, 0}},      {0, -1, {254, 255, 0}},  {-1, 1, {0, 254, 255}},
      {-1, -1, {127, 255, 0}}, {1, -1, {255, 127, 0}}, {1, 1e-7f, {255, 0, 0}}, {1, -1e-7f, {255, 0, 0}},
      {nan, 0, {0, 0, 0}},     {0, nan, {0, 0, 0}},    {inf, inf, {0, 0, 0}},   {inf, 0, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    const Rgb got = colour(c.x, c.y);
    EXPECT_EQ(got.r, c.expected.r) << c.x << ", " << c.y;
    EXPECT_EQ(got.g, c.expected.g) << c.x << ", " << c.y;
    EXPECT_EQ(got.b, c.expected.b) << c.x << ", " << c.y;
  }
}

// 720 steps of half a degree make a full turn, with lengths below, at and above saturation.
TEST(FlowColor, ChannelsAreWholeNumbersInRange) {
  for (int a = 0; a < 720; ++a)
    for (float r : {0.3f, 1.0f, 7.0f}) {
      const Rgb c = colour(r * std::cos(a * 0.5f * 3.14159265f / 180), r * std::sin(a * 0.5f * 3.14159265f / 180));
      for (float v : {c.r, c.g, c.b}) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 255.0f);
        EXPECT_EQ(v, std::trunc(v));
      }
    }
}

TEST(FlowColor, FlowToImageScalesByFactor) {
  CTensor<float> flow(3, 1, 2, 0.0f);
  // With factor 2, a length of 2 * sqrt(2) * 2 saturates; half of it gives half saturation.
  const float full = 2 * std::sqrt(2.0f) * 2;
  // Pixel 0 lies beyond saturation and is limited to full red, pixel 1 is at half, and pixel 2
  // points along -v, matching the (0, -1) entry of the wheel table.
  flow(0, 0, 0) = 1.5f * full;
  flow(1, 0, 0) = full / 2;
  flow(2, 0, 1) = -4 * full;
  // Starts with the wrong size and plane count, so the call has to resize it to 3 x 1 x 3.
  CTensor<float> image(7, 7, 1, 9.0f);
  COpticFlow::flowToImage(flow, image, 2.0f);
  ASSERT_EQ(image.xSize, 3);
  ASSERT_EQ(image.ySize, 1);
  ASSERT_EQ(image.zSize, 3);
  const float expected[3][3] = {{255, 0, 0}, {127, 0, 0}, {254, 255, 0}};
  for (int x = 0; x < 3; ++x)
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(image(x, 0, ch), expected[x][ch]) << x << " " << ch;
}

TEST(FlowColor, FlowToImageRefusesBadArguments) {
  CTensor<float> flow(2, 2, 2, 0.0f), onePlane(2, 2, 1, 0.0f), image;
  for (float factor : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(COpticFlow::flowToImage(flow, image, factor), EInvalidArgument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("flowToImage"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW(COpticFlow::flowToImage(onePlane, image, 1.0f), EInvalidArgument);
  // Ends the capture and drops the text. Googletest allows only one capture of a stream at a time.
  testing::internal::GetCapturedStderr();
}
