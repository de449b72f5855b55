#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "test_util.h"

namespace {

const std::string kSamples = "\x0a\x14\x1e\x28\x32\x3c";  // 10 20 30 40 50 60

std::vector<float> contents(const CTensor<float>& t) { return std::vector<float>(t.data, t.data + t.count()); }

// A previously read frame, to check that refused files leave the container as it was.
CTensor<float> previous() { return CTensor<float>(1, 1, 3, 7.0f); }

}  // namespace

TEST(PPM, HeaderVariantsReadTheSameFrame) {
  testutil::TempDir dir;
  const std::string headers[] = {
      "P6\n2 1\n255\n",       "P6\n2\n1\n255\n",           "P6\n2     1\n255\n",
      "P6\n2\t\n\n 1\n255\n", "P6\n# a comment\n2 1\n255\n", "P6\n#one\n#two\n\n\n2 1\n255\n",
      "P6\n2 1\n65535\n",     "P6 trailing text\n2 1 \n255\n", "junk before P6\n2 1\n255\n",
  };
  for (const std::string& h : headers) {
    const std::string name = dir.file("frame.ppm");
    testutil::writeBytes(name, h + kSamples);
    CTensor<float> frame;
    frame.readFromPPM(name.c_str());
    EXPECT_EQ(frame.xSize, 2) << h;
    EXPECT_EQ(frame.ySize, 1) << h;
    EXPECT_EQ(frame.zSize, 3) << h;
    EXPECT_EQ(contents(frame), (std::vector<float>{10, 40, 20, 50, 30, 60})) << h;
  }
}

TEST(PPM, ShortSampleDataReadsAsMinusOne) {
  testutil::TempDir dir;
  const std::string name = dir.file("short.ppm");
  testutil::writeBytes(name, "P6\n2 1\n255\n" + kSamples.substr(0, 4));
  CTensor<float> frame;
  frame.readFromPPM(name.c_str());
  EXPECT_EQ(contents(frame), (std::vector<float>{10, 40, 20, -1, 30, -1}));
}

TEST(PPM, OtherMagicIsNotPPM) {
  testutil::TempDir dir;
  const std::string name = dir.file("gray.pgm");
  testutil::writeBytes(name, "P5\n2 1\n255\n" + kSamples);
  CTensor<float> frame = previous();
  testing::internal::CaptureStderr();
  EXPECT_THROW(frame.readFromPPM(name.c_str()), EInvalidFileFormat);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception EInvalidFileFormat: File is not in PPM format\n");
  EXPECT_EQ(contents(frame), contents(previous()));
}

TEST(PPM, MissingFileIsReported) {
  testutil::TempDir dir;
  const std::string name = dir.file("missing.ppm");
  CTensor<float> frame = previous();
  testing::internal::CaptureStderr();
  EXPECT_THROW(frame.readFromPPM(name.c_str()), EFileNotOpened);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "File not found: " + name + "\n");
  EXPECT_EQ(contents(frame), contents(previous()));
}

TEST(PPM, ImpossibleHeadersAreRefusedNamingTheFile) {
  testutil::TempDir dir;
  const std::string invalid[] = {
      "",
      "no magic at all",
      "P",
      "P6",
      "P6\n",
      "P6\n# comment only",
      "P6\n2",
      "P6\n2 1",
      "P6\n2 1\n",
      "P6\n2 1\n255",
      "P6\n-2 1\n255\n" + kSamples,
      "P6\n 2 1\n255\n" + kSamples,
      "P6\nx2 1\n255\n" + kSamples,
      "P6\n0 1\n255\n" + kSamples,
      "P6\n2 0\n255\n" + kSamples,
      "P6\n100000 100000\n255\n" + kSamples,
      "P6\n99999999999999999999 1\n255\n" + kSamples,
      "P6\n4 1\n255\n" + kSamples.substr(0, 5),
  };
  for (const std::string& bytes : invalid) {
    const std::string name = dir.file("bad.ppm");
    testutil::writeBytes(name, bytes);
    CTensor<float> frame = previous();
    testing::internal::CaptureStderr();
    EXPECT_THROW(frame.readFromPPM(name.c_str()), EInvalidFileContent) << bytes;
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("Exception EInvalidFileContent: " + name + ": ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(contents(frame), contents(previous())) << bytes;
  }
}
