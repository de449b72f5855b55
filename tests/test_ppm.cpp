/*
 * Writes small binary PPM files into a temporary folder, reads them through CTensor::readFromPPM
 * and compares the result with values worked out by hand. Accepted files must yield one plane per
 * colour. Refused ones must throw the expected exception, report it on stderr and leave the frame
 * as it was, so those tests start from a filled frame and compare it afterwards. A stderr capture
 * has to be collected before the next one begins.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "test_util.h"

namespace {

// Two pixels, interleaved as in the file. The first sample, 10, is itself a newline byte, so a
// reader that skipped more than one blank after the maximum value would swallow it and shift the
// rest.
const std::string kSamples = "\x0a\x14\x1e\x28\x32\x3c";  // 10 20 30 40 50 60

// Copies the samples in storage order, plane after plane with x running fastest, so the two pixels
// come out as 10 40, 20 50, 30 60.
std::vector<float> contents(const CTensor<float>& t) { return std::vector<float>(t.data, t.data + t.count()); }

// A previously read frame, to check that refused files leave the container as it was.
CTensor<float> previous() { return CTensor<float>(1, 1, 3, 7.0f); }

}  // namespace

TEST(PPM, HeaderVariantsReadTheSameFrame) {
  testutil::TempDir dir;
  // The last entry has a maximum of 15 with samples above it; they are expected as they stand,
  // neither scaled nor refused.
  const std::string headers[] = {
      "P6\n2 1\n255\n",
      "P6\n2\n1\n255\n",
      "P6\n2     1\n255\n",
      "P6\n2\t\n\n 1\n255\n",
      "P6\n# a comment\n2 1\n255\n",
      "P6\n#one\n#two\n\n\n2 1\n255\n",
      "P6 trailing text\n2 1 \n255\n",
      "junk before P6\n2 1\n255\n",
      "P6\n2 1\n# before the maximum\n255\n",
      "P6\n2 1 255\n",
      "P6\n#a\n\n#b\n2#w\n#h\n1 # m\n255\n",
      "P6\n2\n1\n255 ",
      "P6\n2 1\n15\n",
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
  // Keeps 10 20 30 40, so the second pixel has its red but lacks green and blue. Those two places
  // hold -1, and the read still succeeds.
  testutil::writeBytes(name, "P6\n2 1\n255\n" + kSamples.substr(0, 4));
  CTensor<float> frame;
  testing::internal::CaptureStderr();
  frame.readFromPPM(name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: " + name + ": 2 of the 6 PPM samples are missing and read as -1\n");
  EXPECT_EQ(contents(frame), (std::vector<float>{10, 40, 20, -1, 30, -1}));
}

// Above a maximum value of 255 a sample is two bytes, most significant first, scaled to 0..255: a 16-bit copy of
// an 8-bit frame (each byte times 257) reads as the same frame, and half a sample at the end is missing.
TEST(PPM, TwoByteSamplesAreScaledToByteRange) {
  testutil::TempDir dir;
  const std::string name = dir.file("deep.ppm");
  std::string wide;
  // Byte b written twice gives 256b + b = 257b. As 65535 is 255 times 257, scaling by 255 / 65535
  // returns b.
  for (unsigned char b : kSamples) wide += {static_cast<char>(b), static_cast<char>(b)};
  testutil::writeBytes(name, "P6\n2 1\n65535\n" + wide);
  CTensor<float> frame;
  frame.readFromPPM(name.c_str());
  EXPECT_EQ(contents(frame), (std::vector<float>{10, 40, 20, 50, 30, 60}));

  // The length is given because the literal holds zero bytes and would otherwise end at the first.
  // The pairs are 1000, 500, 0, 1 and 65535, then a lone byte. Scaled by 255 / 1000, 500 gives
  // 127.5 and 65535 gives 16711.425, so values above the maximum are not clamped.
  testutil::writeBytes(name, "P6\n2 1\n1000\n" + std::string("\x03\xe8\x01\xf4\0\0\0\x01\xff\xff\x02", 11));
  testing::internal::CaptureStderr();
  frame.readFromPPM(name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: " + name + ": 1 of the 6 PPM samples are missing and read as -1\n");
  EXPECT_EQ(contents(frame), (std::vector<float>{255, 0.255f, 127.5f, 16711.425f, 0, -1}));
}

// Each malformed header gets its own reason, and no header scan outlasts its bound.
TEST(PPM, HeaderFaultsAreNamed) {
  testutil::TempDir dir;
  const struct {
    std::string bytes;  // the file; empty for a folder
    const char* reason;
  } cases[] = {
      {"P6\n2 -1\n255\n" + kSamples, "the PPM height is negative"},
      {"P6\n-2 1\n255\n" + kSamples, "the PPM width is negative"},
      {"P6\n2 x\n255\n" + kSamples, "the PPM height is not a number"},
      {"P6\n2 1x\n255\n" + kSamples, "the PPM height is not a number"},
      {"P6\n2x 1\n255\n" + kSamples, "the PPM width is not a number"},
      {"P6\n2 1\nabc\n" + kSamples, "the PPM maximum value is not a number"},
      {"P6\n2 1\n255#\n" + kSamples, "the PPM maximum value is not followed by a single blank"},
      {"P6\n2 1\n0\n" + kSamples, "the PPM maximum value is 0"},
      {"P6\n2 1\n65536\n" + kSamples, "the PPM maximum value exceeds 65535"},
      {"P6\n2 1\n" + std::string(2 << 20, ' ') + "255\n", "no complete PPM header within the first 1048576 bytes"},
      {std::string(2 << 20, '\0'), "no complete PPM header within the first 1048576 bytes"},
      {"", "the file cannot be read (Is a directory)"},
  };
  for (const auto& c : cases) {
    // The folder needs its own name because bad.ppm already exists as a regular file from the
    // earlier cases.
    const std::string name = dir.file(c.bytes.empty() ? "folder.ppm" : "bad.ppm");
    if (c.bytes.empty())
      std::filesystem::create_directory(name);
    else
      testutil::writeBytes(name, c.bytes);
    CTensor<float> frame = previous();
    testing::internal::CaptureStderr();
    EXPECT_THROW(frame.readFromPPM(name.c_str()), EInvalidFileContent) << c.reason;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Exception EInvalidFileContent: " + name + ": " + c.reason + "\n");
    EXPECT_EQ(contents(frame), contents(previous())) << c.reason;
  }
}

TEST(PPM, OtherMagicIsNotPPM) {
  testutil::TempDir dir;
  const std::string name = dir.file("gray.pgm");
  // A P followed by another digit is a format fault, whereas text with no P at all counts as a
  // content fault in the last test.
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
  // The width must begin its line: a blank before it is refused, although blanks before the height
  // are accepted. The last entry has 5 of its 12 samples and throws, while 4 of 6 in the
  // short-data test lead to a warning.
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
    // Searching backwards from position 0 can match at the start alone, so this checks the prefix
    // and leaves the reason open.
    EXPECT_EQ(message.rfind("Exception EInvalidFileContent: " + name + ": ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(contents(frame), contents(previous())) << bytes;
  }
}
