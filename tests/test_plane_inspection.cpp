// Plane sums and statistics of device planes, window printing and the grey-level dump of host planes: exact
// lines and bytes on small planes, and the refusals of inputs that have no result or would be read outside.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "flow/PlanePrint.h"
#include "gpu/variational/PlaneReductions.h"
#include "test_util.h"

using testutil::DevicePlanes;

namespace {

// A 2 x 2 plane whose padding is NaN, which no reduction may read.
DevicePlanes smallPlane(const std::vector<float>& values) {
  // The height follows from the number of values, which must be even: four values make two rows,
  // two values a single one.
  DevicePlanes plane(2, static_cast<int>(values.size()) / 2, 1, testutil::kNaN);
  plane.upload(values);
  return plane;
}

TEST(PlaneReductions, SumsInRowOrderWithoutThePadding) {
  const int width = 13, height = 7;
  const std::vector<float> values = testutil::randomValues(width * height, -1e4f, 1e4f, 5);
  DevicePlanes plane(width, height, 1, testutil::kNaN);
  plane.upload(values);
  // Float accumulation of large values of both signs depends on the order of the additions, so the
  // exact comparison also pins the row order.
  float expected = 0.0f, squares = 0.0f;
  for (float v : values) expected += v;
  EXPECT_EQ(findSum(plane.get(), height, width, plane.pitch()), expected);
  // No rows are a valid sum of 0 here, whereas the mean and the rms refuse an empty input.
  EXPECT_EQ(findSum(plane.get(), 0, width, plane.pitch()), 0.0f);

  testutil::DeviceCopy<float> array(values);
  for (float v : values) squares += v * v;
  EXPECT_EQ(reduce_rms(array.get(), width * height), std::sqrt(squares / (width * height)));
  testutil::DeviceCopy<float> equal(std::vector<float>(9, -2.5f));
  // Nine squares of 6.25 add up to 56.25 without rounding, so the root is exactly 2.5 and the sign
  // is lost.
  EXPECT_EQ(reduce_rms(equal.get(), 9), 2.5f);
}

TEST(PlaneReductions, StatisticsLine) {
  // First case: the sum 2 over 4 gives the mean 0.5, and the squares 30 over 4 give the root of
  // 7.5. In the second, floats of this size are 256 apart, which is why the rms ends in 632 rather
  // than near 757. The space before the newline is part of the expected line.
  const struct {
    std::vector<float> values;
    const char* line;
  } cases[] = {
      {{1, 2, 3, -4}, "max=3.000000 min=-4.000000 mean=0.500000 rms=2.738613 \n"},
      // Values beyond the start values of max and min are their own range.
      {{2e9f, 3e9f}, "max=3000000000.000000 min=2000000000.000000 mean=2500000000.000000 rms=2549509632.000000 \n"},
  };
  for (const auto& c : cases) {
    DevicePlanes plane = smallPlane(c.values);
    testing::internal::CaptureStdout();
    print_stats(plane.get(), plane.height(), 2, plane.pitch());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// No elements have no mean: refused rather than divided by zero.
TEST(PlaneReductions, EmptyInputsAreRefused) {
  DevicePlanes plane = smallPlane({1, 2, 3, 4});
  EXPECT_THROW(reduce_rms(plane.get(), 0), EInvalidArgument);
  EXPECT_THROW(reduce_rms(plane.get(), -3), EInvalidArgument);
  EXPECT_THROW(print_stats(plane.get(), 0, 2, plane.pitch()), EInvalidArgument);
  EXPECT_THROW(print_stats(plane.get(), 2, 0, plane.pitch()), EInvalidArgument);
  // A pitch of 1 is shorter than the width of 2, so the rows would overlap.
  EXPECT_THROW(findSum(plane.get(), 2, 2, 1), EInvalidArgument);
}

TEST(PlanePrint, Windows) {
  // A 4 x 3 plane with a stride of 5: element (x, y) = 10 y + x.
  std::vector<float> plane(15);
  // The fifth column, x = 4, is filled as well, so a window that strays into the padding would
  // print a recognisable value.
  for (int i = 0; i < 15; ++i) plane[i] = static_cast<float>(10 * (i / 5) + i % 5);
  testing::internal::CaptureStdout();
  // Ends are excluded: columns 1 and 2 of rows 1 and 2.
  print_slice(plane.data(), 1, 3, 1, 3, 5);
  // An empty row range still prints both brackets.
  print_slice(plane.data(), 0, 4, 2, 2, 5);
  // The corners (2, 0) and (4, 2) select columns 2 and 3 of rows 0 and 1, printed without
  // brackets.
  slice_image(plane.data(), 0, 5, 2, 0, 4, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[\n11.000000 12.000000 \n21.000000 22.000000 \n]\n"
            "[\n]\n"
            "2.000000 3.000000 \n12.000000 13.000000 \n");
  EXPECT_THROW(print_slice(plane.data(), -1, 2, 0, 1, 5), EInvalidArgument);
  EXPECT_THROW(print_slice(plane.data(), 0, 2, -1, 1, 5), EInvalidArgument);
  // Here the column end 6 lies past the stride of 5.
  EXPECT_THROW(slice_image(plane.data(), 0, 5, 3, 0, 6, 1), EInvalidArgument);
}

std::string header(int width, int height) {
  return "P5\n" + std::to_string(width) + "\n" + std::to_string(height) + "\n255\n";
}

TEST(PlanePrint, ImageDumpBytes) {
  // Each byte is (value - min) * 255 / range, truncated: 0.25 gives 63.75 and so 63, and in
  // "offset" 0.5 lies 4 above the minimum of a range of 8, giving 127.5 and so 127. A constant
  // plane has the range 0 and becomes all zeros. An empty one still prints a range and writes the
  // header alone.
  const struct {
    const char* name;
    int width, height;
    std::vector<float> values;
    const char* range;
    std::string bytes;
  } cases[] = {
      // A range below 1 is scaled before it is truncated.
      {"fraction", 3, 2, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.1f}, "1.000000", {0, 63, 127, (char)191, (char)255, 25}},
      {"integer", 3, 1, {10, 20, 30}, "20.000000", {0, 127, (char)255}},
      {"offset", 2, 2, {-3.5f, -1.5f, 4.5f, 0.5f}, "8.000000", {0, 63, (char)255, 127}},
      {"constant", 2, 2, {7, 7, 7, 7}, "0.000000", std::string(4, '\0')},
      {"empty", 0, 0, {}, "-2000000000.000000", ""},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".pgm");
    std::vector<float> values = c.values;
    testing::internal::CaptureStdout();
    // The dump takes the height before the width, the reverse of header().
    print_image_cpu(values.data(), path.c_str(), c.height, c.width);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), path + ", range = " + c.range + "\n");
    EXPECT_EQ(testutil::readBytes(path), header(c.width, c.height) + c.bytes);
  }
}

TEST(PlanePrint, ImageDumpFailuresAreReported) {
  testutil::TempDir dir;
  std::vector<float> values = {1, 2, 3, 4};
  const std::string missing = dir.file("no-folder/x.pgm");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THROW(print_image_cpu(values.data(), missing.c_str(), 2, 2), EFileNotOpened);
  // The text is dropped, but the capture must end here: gtest allows one capture per stream at a
  // time, and stdout is captured again below.
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open " + missing), std::string::npos);
  // The missing-folder checks have already run at this point, so a skip gives up the write failure
  // only.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no full device to fail a write";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // This device opens normally and fails when data reaches it. So short a dump can sit in a stream
  // buffer until a flush or close, so the failure may show only there. The exception type is the
  // same as for a failed open; the message tells the two apart.
  EXPECT_THROW(print_image_cpu(values.data(), "/dev/full", 2, 2), EFileNotOpened);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not write /dev/full"), std::string::npos);
}

}  // namespace
