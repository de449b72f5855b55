#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FileReplacement.h"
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

// Writes `flow` and returns what went to standard output; a refusal ends the capture and propagates.
std::string writeCapturing(CTensor<float>& flow, const std::string& name) {
  testing::internal::CaptureStdout();
  try {
    writeMiddlebury(flow, name.c_str());
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Runs `body` in a child process and returns its wait status. The child touches no thread pool, so forking the
// test process is safe.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives up the superuser's rights (in a child), so that permissions restrict it like any user; false on failure.
bool dropRights() { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); }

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
  } cases[] = {{"a.flo", false}, {"a.FLO", true},   {"a.flow", true},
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
  testutil::TempDir dir;
  const std::string folder = dir.file("locked"), kept = dir.file("kept.flo");
  fs::create_directory(folder);
  CTensor<float> old = twoByOne();
  writeCapturing(old, kept);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(kept, fs::perms::owner_read);
  for (const std::string& name : {folder + "/f.flo", kept}) {
    const int status = inChild([&] {
      if (!dropRights()) return 2;
      CTensor<float> flow(1, 1, 2, 9.0f);
      testing::internal::CaptureStdout();
      bool refused = false;
      try {
        writeMiddlebury(flow, name.c_str());
      } catch (const EFileNotOpened&) {
        refused = true;
      }
      return refused && testing::internal::GetCapturedStdout() == "Could not open " + name + "\n" ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }
  EXPECT_EQ(testutil::readBytes(kept).size(), 28u);
  EXPECT_TRUE(fs::is_empty(folder));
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

// The temporary file must not make a long but valid name too long: names of up to 255 bytes are written, both
// new and over an old file.
TEST(FlowFile, LongestFileNamesAreWritten) {
  testutil::TempDir dir;
  for (std::size_t length : {245u, 251u, 255u}) {
    const std::string name = dir.file(std::string(length - 4, 'n') + ".flo");
    for (int round = 0; round < 2; ++round) {
      CTensor<float> flow = twoByOne();
      EXPECT_EQ(writeCapturing(flow, name), "") << length;
      EXPECT_EQ(testutil::readBytes(name).size(), 28u) << length;
    }
    fs::remove(name);
  }
  EXPECT_TRUE(fs::is_empty(dir.file("")));
}

// A writable flow in a folder that allows no new file is rewritten in place. The superuser's child gives up its
// rights first, so that the folder's permissions hold for it.
TEST(FlowFile, WritableFileInLockedFolderIsRewrittenInPlace) {
  testutil::TempDir dir;
  const std::string folder = dir.file("locked"), name = folder + "/f.flo";
  fs::create_directory(folder);
  CTensor<float> old(1, 1, 2, 0.0f);
  writeCapturing(old, name);
  fs::permissions(name, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  fs::permissions(folder,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  const int status = inChild([&] {
    if (!dropRights()) return 2;
    CTensor<float> flow = twoByOne();
    try {
      writeMiddlebury(flow, name.c_str());
    } catch (...) {
      return 1;
    }
    return 0;
  });
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::readBytes(name), header(2, 1) + floats({1.5f, 0.25f, -2.0f, 3.0f}));
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"f.flo"});
}

// A process killed or terminated while it writes a large flow leaves the previous file as it was and no
// temporary file; a terminated one still ends by its signal.
TEST(FlowFile, KilledWriterLeavesOnlyThePreviousFile) {
  testutil::TempDir dir;
  const std::string name = dir.file("f.flo");
  CTensor<float> old = twoByOne();
  writeCapturing(old, name);
  const std::string before = testutil::readBytes(name);
  constexpr int kSide = 2896;  // a 64 MiB flow: its write lasts far longer than the delay below
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      CTensor<float> flow(kSide, kSide, 2, 1.0f);
      ::close(ready[0]);
      if (::write(ready[1], "x", 1) != 1) ::_exit(3);
      writeMiddlebury(flow, name.c_str());
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(3000);
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(folderEntries(dir.file("")), std::vector<std::string>{"f.flo"}) << "signal " << sig;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(testutil::readBytes(name), before) << "signal " << sig;
    } else {  // the write finished before the signal came
      EXPECT_EQ(fs::file_size(name), 12u + 8u * kSide * kSide) << "signal " << sig;
      writeCapturing(old, name);
    }
  }
}

// A named temporary file is removed when the process ends by SIGTERM or SIGINT; the signal still ends it.
TEST(FlowFile, NamedTemporaryIsRemovedOnTermination) {
  testutil::TempDir dir;
  const std::string name = dir.file("f.flo");
  for (int sig : {SIGTERM, SIGINT}) {
    const int status = inChild([&] {
      FileReplacement replacement(name, FileReplacement::Temporary::Named);
      if (!replacement.file() || folderEntries(dir.file("")).size() != 1) return 1;
      std::raise(sig);
      return 2;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig;
    EXPECT_TRUE(fs::is_empty(dir.file(""))) << "signal " << sig;
  }
}

// A file that announces more than can be allocated (here a sparse one of 8 TiB) is refused by the allocator and
// leaves the flow it was to replace as it was.
TEST(FlowFile, UnallocatableFlowKeepsTheOldOne) {
  TEZMAR_REQUIRE_THROWING_ALLOCATOR();
  testutil::TempDir dir;
  const std::string name = dir.file("sparse.flo");
  testutil::writeBytes(name, header(1 << 20, 1 << 20));
  std::error_code error;
  fs::resize_file(name, 12 + (std::uintmax_t(8) << 40), error);
  if (error) GTEST_SKIP() << "no sparse file of 8 TiB here: " << error.message();
  CTensor<float> flow = twoByOne();
  EXPECT_THROW(readMiddlebury(name.c_str(), flow), std::bad_alloc);
  EXPECT_EQ(contents(flow), contents(twoByOne()));
}
