#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowFile.h"
#include "test_util.h"

namespace {

using COpticFlow::readMiddlebury;
using COpticFlow::writeMiddlebury;
namespace fs = std::filesystem;

template <class T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string header(std::int32_t width, std::int32_t height) { return "PIEH" + bytesOf(width) + bytesOf(height); }

std::string floats(const std::vector<float>& values) {
  std::string s;
  for (float f : values) s += bytesOf(f);
  return s;
}

CTensor<float> twoByOne() {
  CTensor<float> flow(2, 1, 2);
  const float values[] = {1.5f, -2.0f, 0.25f, 3.0f};  // u plane, then v plane
  std::copy(values, values + 4, flow.data);
  return flow;
}

std::vector<float> contents(const CTensor<float>& t) { return std::vector<float>(t.data, t.data + t.count()); }

// Writes `flow` and returns what went to standard output.
std::string writeCapturing(CTensor<float>& flow, const std::string& name) {
  testing::internal::CaptureStdout();
  writeMiddlebury(flow, name.c_str());
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(FlowFile, TwoByOneByteLayoutAndReadBack) {
  testutil::TempDir dir;
  const std::string name = dir.file("f.flo");
  CTensor<float> flow = twoByOne();
  EXPECT_EQ(writeCapturing(flow, name), "");
  const std::string bytes = testutil::readBytes(name);
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes, header(2, 1) + floats({1.5f, 0.25f, -2.0f, 3.0f}));

  CTensor<float> back(5, 5, 1, 7.0f);
  readMiddlebury(name.c_str(), back);
  EXPECT_EQ(back.xSize, 2);
  EXPECT_EQ(back.ySize, 1);
  EXPECT_EQ(back.zSize, 2);
  EXPECT_EQ(contents(back), (std::vector<float>{1.5f, -2.0f, 0.25f, 3.0f}));
}

TEST(FlowFile, EmptyFlowIsTwelveBytesAndReadsBackEmpty) {
  testutil::TempDir dir;
  const std::string name = dir.file("empty.flo");
  CTensor<float> empty;
  writeCapturing(empty, name);
  EXPECT_EQ(testutil::readBytes(name), header(0, 0));

  CTensor<float> back(3, 3, 2, 1.0f);
  readMiddlebury(name.c_str(), back);
  EXPECT_EQ(back.xSize, 0);
  EXPECT_EQ(back.ySize, 0);
  EXPECT_EQ(back.zSize, 0);
  EXPECT_EQ(back.data, nullptr);
}

TEST(FlowFile, ExtensionWarningLooksOnlyAtTheTextAfterTheLastDot) {
  testutil::TempDir dir;
  fs::create_directory(dir.file("x.flo"));
  const struct {
    std::string name;
    bool warns;
  } cases[] = {{"a.flo", false}, {"a.FLO", true},    {"a.flow", true},
               {"a.flo2", true}, {"x.flo/f", true}, {"noextension", true}};
  for (const auto& c : cases) {
    const std::string name = dir.file(c.name);
    CTensor<float> flow = twoByOne();
    EXPECT_EQ(writeCapturing(flow, name), c.warns ? name + " should have extension '.flo'\n" : "") << c.name;
    EXPECT_EQ(testutil::readBytes(name).size(), 28u) << c.name << " is written all the same";
  }
}

TEST(FlowFile, RoundTripIsBitExactAndWritesOnlyTwoPlanes) {
  testutil::TempDir dir;
  const std::string name = dir.file("r.flo");
  CTensor<float> flow(3, 2, 3);
  const float special[] = {-0.0f,
                           std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           1e9f,
                           -1e10f,
                           3.14159274f,
                           1.0f / 3.0f};
  for (std::size_t i = 0; i < flow.count(); ++i) flow.data[i] = special[i % 8] * (i % 3 == 0 ? 1.0f : -1.0f);
  std::uint32_t payload = 0x7fc12345u;  // a NaN with a payload survives as it is
  std::memcpy(&flow.data[5], &payload, 4);

  writeCapturing(flow, name);
  EXPECT_EQ(testutil::readBytes(name).size(), 12u + 8u * 6u);
  CTensor<float> back;
  readMiddlebury(name.c_str(), back);
  ASSERT_EQ(back.zSize, 2);
  ASSERT_EQ(back.count(), 12u);
  EXPECT_EQ(std::memcmp(back.data, flow.data, 12 * sizeof(float)), 0);
}

TEST(FlowFile, AnyTagIsAccepted) {
  testutil::TempDir dir;
  const std::string name = dir.file("tag.flo");
  testutil::writeBytes(name, "ABCD" + bytesOf(std::int32_t(1)) + bytesOf(std::int32_t(1)) + floats({4.0f, 5.0f}));
  CTensor<float> back;
  readMiddlebury(name.c_str(), back);
  EXPECT_EQ(contents(back), (std::vector<float>{4.0f, 5.0f}));
}

TEST(FlowFile, ShortFileReadsMissingElementsAsZero) {
  testutil::TempDir dir;
  const std::string name = dir.file("short.flo");
  // 2 x 2 pixels announce 8 floats; 5 whole floats and half of the sixth are there.
  testutil::writeBytes(name, header(2, 2) + floats({1, 2, 3, 4, 5}) + bytesOf(6.0f).substr(0, 2));
  CTensor<float> back;
  testing::internal::CaptureStdout();
  readMiddlebury(name.c_str(), back);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(contents(back), (std::vector<float>{1, 3, 5, 0, 2, 4, 0, 0}));
}

TEST(FlowFile, ReadRefusesMissingFilesAndImpossibleHeaders) {
  testutil::TempDir dir;
  fs::create_directory(dir.file("folder.flo"));
  const std::string body = floats({1, 2, 3, 4});
  const struct {
    const char* file;
    std::string bytes;  // not written when empty
  } invalid[] = {
      {"truncated.flo", "PIEH" + bytesOf(std::int32_t(2)) + "\1"},
      {"tagonly.flo", "PIEH"},
      {"negative.flo", header(-2, 1) + body},
      {"negheight.flo", header(2, -1) + body},
      {"zerowidth.flo", header(0, 3) + body},
      {"zeroheight.flo", header(3, 0) + body},
      {"huge.flo", header(100000, 100000) + body},
      {"toobig.flo", header(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max())},
      {"halfmissing.flo", header(2, 2) + floats({1, 2, 3})},
  };
  for (const auto& c : invalid) {
    const std::string name = dir.file(c.file);
    testutil::writeBytes(name, c.bytes);
    CTensor<float> flow = twoByOne();
    testing::internal::CaptureStderr();
    EXPECT_THROW(readMiddlebury(name.c_str(), flow), EInvalidFileContent) << c.file;
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("Exception EInvalidFileContent: " + name + ": ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(contents(flow), contents(twoByOne())) << c.file << ": the container keeps its flow";
  }

  for (const std::string& name : {dir.file("missing.flo"), dir.file("folder.flo")}) {
    CTensor<float> flow = twoByOne();
    testing::internal::CaptureStdout();
    EXPECT_THROW(readMiddlebury(name.c_str(), flow), EFileNotOpened);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open " + name + "\n");
    EXPECT_EQ(contents(flow), contents(twoByOne()));
  }
}

TEST(FlowFile, WriteRefusesFlowsWithoutTwoPlanesOfPixels) {
  testutil::TempDir dir;
  const std::string name = dir.file("bad.flo");
  CTensor<float> onePlane(2, 2, 1, 0.0f), noRows(3, 0, 2);
  for (CTensor<float>* flow : {&onePlane, &noRows}) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(writeMiddlebury(*flow, name.c_str()), EInvalidArgument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("writeMiddlebury"), std::string::npos);
    EXPECT_FALSE(fs::exists(name));
  }
}

TEST(FlowFile, UnopenableTargetIsReportedAndLeftAlone) {
  testutil::TempDir dir;
  fs::create_directory(dir.file("taken.flo"));
  for (const std::string& name : {dir.file("taken.flo"), dir.file("nofolder/f.flo")}) {
    CTensor<float> flow = twoByOne();
    testing::internal::CaptureStdout();
    EXPECT_THROW(writeMiddlebury(flow, name.c_str()), EFileNotOpened);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open " + name + "\n");
  }
  EXPECT_TRUE(fs::is_directory(dir.file("taken.flo")));
  EXPECT_TRUE(fs::is_empty(dir.file("taken.flo")));
  EXPECT_FALSE(fs::exists(dir.file("nofolder")));
}

TEST(FlowFile, ReadOnlyFolderOrFileIsNotWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not restrict the superuser";
  testutil::TempDir dir;
  const std::string folder = dir.file("locked"), kept = dir.file("kept.flo");
  fs::create_directory(folder);
  CTensor<float> old = twoByOne();
  writeCapturing(old, kept);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(kept, fs::perms::owner_read);
  for (const std::string& name : {folder + "/f.flo", kept}) {
    CTensor<float> flow(1, 1, 2, 9.0f);
    testing::internal::CaptureStdout();
    EXPECT_THROW(writeMiddlebury(flow, name.c_str()), EFileNotOpened);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open " + name + "\n");
  }
  EXPECT_EQ(testutil::readBytes(kept).size(), 28u);
  fs::permissions(folder, fs::perms::owner_all);
}

// A write that fails part of the way (here: the process may not write files beyond a size limit) leaves the
// previous file untouched and no temporary file behind. The limit stays above the captured output's size.
TEST(FlowFile, FailedWriteKeepsThePreviousFile) {
  testutil::TempDir dir;
  const std::string name = dir.file("kept.flo");
  CTensor<float> old = twoByOne();
  writeCapturing(old, name);
  const std::string before = testutil::readBytes(name);

  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  CTensor<float> flow(100, 100, 2, 1.0f);
  testing::internal::CaptureStdout();
  EXPECT_THROW(writeMiddlebury(flow, name.c_str()), EFileNotOpened);
  const std::string output = testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(output, "Could not write " + name + "\n");
  EXPECT_EQ(testutil::readBytes(name), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("")), fs::directory_iterator()), 1);
}

// A device holds no previous flow: it is written directly, and a header that cannot be written is reported.
TEST(FlowFile, DeviceTargetIsWrittenDirectly) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CTensor<float> flow = twoByOne();
  testing::internal::CaptureStdout();
  EXPECT_THROW(writeMiddlebury(flow, "/dev/full"), EFileNotOpened);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "/dev/full should have extension '.flo'\nProblem writing header\nCould not write /dev/full\n");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(FlowFile, SymbolicLinkKeepsPointingAtTheNewFlow) {
  testutil::TempDir dir;
  const std::string real = dir.file("real.flo"), link = dir.file("link.flo");
  CTensor<float> old(1, 1, 2, 0.0f);
  writeCapturing(old, real);
  fs::create_symlink(real, link);
  CTensor<float> flow = twoByOne();
  writeCapturing(flow, link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testutil::readBytes(real).size(), 28u);
}
