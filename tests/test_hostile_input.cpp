// Hostile and degenerate input to the command-line program, case by case: each run ends with a message naming
// what is wrong and a failure status, or with a defined result, and the flow an earlier run wrote under the same
// output name survives every failed run.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "core/CTensor.h"
#include "flow/FlowFile.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

testutil::Result runCli(const std::string& args, const std::string& scratch) {
  return testutil::runCommand(scratch, std::string(TEZMAR_CLI) + " " + args);
}

std::string header(int width, int height, int maxValue = 255) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxValue) + "\n";
}

// Random samples of a width x height frame, the same for the same seed.
std::string samples(int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(static_cast<std::size_t>(width) * height * 3, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string frame(int width, int height, unsigned seed) { return header(width, height) + samples(width, height, seed); }

// The same frame with two-byte samples (each byte times 257).
std::string deepFrame(int width, int height, unsigned seed) {
  std::string wide;
  for (char c : samples(width, height, seed)) wide += {c, c};
  return header(width, height, 65535) + wide;
}

template <class T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
std::string floHeader(const char* tag, std::int32_t width, std::int32_t height) {
  return std::string(tag, 4) + bytesOf(width) + bytesOf(height);
}

constexpr int kSide = 32;

// Writes the flow of an earlier run under the output name and returns its bytes: one pixel, so it differs from
// any flow of these frames.
std::string writeEarlierFlow(const std::string& outputName) {
  CTensor<float> earlier(1, 1, 2, 7.0f);
  testing::internal::CaptureStdout();
  COpticFlow::writeMiddlebury(earlier, outputName.c_str());
  testing::internal::GetCapturedStdout();
  return testutil::readBytes(outputName);
}

enum class Output { Kept, Written };

// Writes the earlier flow under the output name of `frame1`, runs the program and checks its status, its message
// and what became of the output file.
void expectRun(const std::string& frame1, const std::string& args, int status, const std::string& message,
               Output output, const std::string& scratch) {
  const std::string outputName = frame1 + "TEZMAR.flo";
  const std::string before = writeEarlierFlow(outputName);

  const testutil::Result r = runCli(frame1 + " " + args, scratch);
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_NE((r.err + r.out).find(message), std::string::npos) << "expected: " << message << "\nstderr: " << r.err;
  if (output == Output::Kept) {
    EXPECT_EQ(testutil::readBytes(outputName), before) << "the earlier flow is lost";
  } else {
    CTensor<float> flow;
    COpticFlow::readMiddlebury(outputName.c_str(), flow);
    EXPECT_GT(flow.xSize, 1) << "no new flow written";
  }
}

}  // namespace

TEST(HostileInput, EachBadFrameOrReferenceEndsWithItsMessage) {
  testutil::TempDir dir;
  const std::string frame2 = dir.file("frame2.ppm"), good = frame(kSide, kSide, 1);
  testutil::writeBytes(frame2, frame(kSide, kSide, 2));
  const std::string body = samples(kSide, kSide, 1);
  const std::string overflow = floHeader("PIEH", 65536, 65536) + std::string(64, '\0');
  const std::string otherTag = floHeader("HEIP", kSide, kSide) + std::string(8 * kSide * kSide, '\0');

  const struct {
    const char* what;
    std::string frame1;     // the first frame's bytes
    std::string frame2;     // the second frame's bytes; empty: the regular second frame
    std::string reference;  // a reference flow's bytes; empty: none
    int status;
    std::string message;
    Output output;
  } cases[] = {
      {"empty file", "", "", "", 1, "the file ends inside the PPM header", Output::Kept},
      {"truncated header", "P6\n32 3", "", "", 1, "the file ends inside the PPM header", Output::Kept},
      {"most samples missing", header(kSide, kSide) + body.substr(0, 1000), "", "", 1,
       "the PPM header announces more samples than the file holds", Output::Kept},
      {"a few samples missing", header(kSide, kSide) + body.substr(30), "", "", 0,
       "30 of the 3072 PPM samples are missing and read as -1", Output::Written},
      {"zero width", "P6\n0 32\n255\n" + body, "", "", 1, "the PPM header announces an empty frame", Output::Kept},
      {"negative height", "P6\n32 -32\n255\n" + body, "", "", 1, "the PPM height is negative", Output::Kept},
      {"height not a number", "P6\n32 abc\n255\n" + body, "", "", 1, "the PPM height is not a number", Output::Kept},
      {"width not a number", "P6\nabc 32\n255\n" + body, "", "", 1, "the PPM width does not begin with a digit",
       Output::Kept},
      {"enormous size", "P6\n99999999999 32\n255\n" + body, "", "", 1,
       "the PPM header announces an implausibly large frame", Output::Kept},
      {"large size, little data", header(1000000, 1000000) + body, "", "", 1,
       "the PPM header announces more samples than the file holds", Output::Kept},
      {"other magic", "P5\n32 32\n255\n" + body, "", "", 1, "File is not in PPM format", Output::Kept},
      {"header beyond its bound", std::string(3 << 20, '\0'), "", "", 1,
       "no complete PPM header within the first 1048576 bytes", Output::Kept},
      {"two-byte samples", deepFrame(kSide, kSide, 1), "", "", 0, "Total time", Output::Written},
      {"frames of different sizes", frame(kSide + 8, kSide, 1), "", "", 1, "Exception EInvalidArgument", Output::Kept},
      {"1 x 1 frames", frame(1, 1, 1), frame(1, 1, 2), "", 1, "Exception EInvalidArgument", Output::Kept},
      {"24 x 24 frames", frame(24, 24, 1), frame(24, 24, 2), "", 1, "Exception EInvalidArgument", Output::Kept},
      {"1 x 10000 frames", frame(1, 10000, 1), frame(1, 10000, 2), "", 1, "Exception EInvalidArgument", Output::Kept},
      {"26 x 26 frames", frame(26, 26, 1), frame(26, 26, 2), "", 0, "Total time", Output::Written},
      {"reference with another tag", good, "", otherTag, 0, "AAE = ", Output::Written},
      {"reference size beyond 32 bits", good, "", overflow, 1,
       "the flow header announces 65536 x 65536 pixels, more than the file holds", Output::Written},
      {"truncated reference", good, "", "PIEH\x20", 1, "the file ends inside the flow header", Output::Written},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frame1 = dir.file("case" + std::to_string(i) + ".ppm");
    testutil::writeBytes(frame1, c.frame1);
    std::string second = frame2;
    if (!c.frame2.empty()) testutil::writeBytes(second = dir.file("second" + std::to_string(i) + ".ppm"), c.frame2);
    std::string args = second;
    if (!c.reference.empty()) {
      const std::string reference = dir.file("reference" + std::to_string(i) + ".flo");
      testutil::writeBytes(reference, c.reference);
      args += " 0.8 30 300 5 0.95 5 10 " + reference;
    }
    expectRun(frame1, args, c.status, c.message, c.output, dir.file(""));
    ++i;
  }
}

TEST(HostileInput, FilesThatAreNoFrames) {
  testutil::TempDir dir;
  const std::string frame2 = dir.file("frame2.ppm");
  testutil::writeBytes(frame2, frame(kSide, kSide, 2));
  const std::string folder = dir.file("folder.ppm"), zeros = dir.file("zeros.ppm"), missing = dir.file("no.ppm");
  fs::create_directory(folder);
  fs::create_symlink("/dev/zero", zeros);
  SCOPED_TRACE("a folder");
  expectRun(folder, frame2, 1, "the file cannot be read (Is a directory)", Output::Kept, dir.file(""));
  SCOPED_TRACE("an endless stream of zeros");
  expectRun(zeros, frame2, 1, "no complete PPM header within the first 1048576 bytes", Output::Kept, dir.file(""));
  SCOPED_TRACE("a missing file");
  expectRun(missing, frame2, 1, "File not found: " + missing, Output::Kept, dir.file(""));
  SCOPED_TRACE("a missing reference");
  testutil::writeBytes(dir.file("frame1.ppm"), frame(kSide, kSide, 1));
  expectRun(dir.file("frame1.ppm"), frame2 + " 0.8 30 300 5 0.95 5 10 " + missing, 1, "Could not open " + missing,
            Output::Written, dir.file(""));
}

namespace {

// A small tmpfs mounted on a fresh folder for one test, unmounted afterwards; mounting needs the superuser.
class SmallFilesystem {
public:
  explicit SmallFilesystem(const std::string& path) : path_(path) {
    fs::create_directory(path_);
    mounted_ = ::mount("tezmar-test", path_.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool makeReadOnly() {
    return ::mount("tezmar-test", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k") == 0;
  }
  // Fills the filesystem to the last byte.
  void fill() {
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }

private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace

TEST(HostileInput, OutputFilesystemThatRefusesTheFlow) {
  testutil::TempDir dir;
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "a read-only folder" : "a full filesystem");
    const std::string mountPoint = dir.file(readOnly ? "readonly" : "full");
    SmallFilesystem small(mountPoint);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs the superuser)";
    const std::string frame1 = mountPoint + "/frame1.ppm", frame2 = mountPoint + "/frame2.ppm";
    testutil::writeBytes(frame1, frame(kSide, kSide, 1));
    testutil::writeBytes(frame2, frame(kSide, kSide, 2));
    const std::string before = writeEarlierFlow(frame1 + "TEZMAR.flo");
    if (readOnly)
      ASSERT_TRUE(small.makeReadOnly());
    else
      small.fill();

    const testutil::Result r = runCli(frame1 + " " + frame2, dir.file(""));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find((readOnly ? "Could not open " : "Could not write ") + frame1 + "TEZMAR.flo"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testutil::readBytes(frame1 + "TEZMAR.flo"), before);
  }
}

namespace {

// A frame whose samples are a hole in the file (all zero), so that large frames cost no disk space.
void writeSparseFrame(const std::string& path, int width, int height) {
  const std::string head = header(width, height);
  testutil::writeBytes(path, head);
  fs::resize_file(path, head.size() + 3ull * width * height);
}

}  // namespace

// Under an address-space limit of 1 GB: a pair that needs more is refused before anything of it is allocated, with
// both figures; a frame that cannot even be read names itself. The earlier output survives either way.
TEST(HostileInput, MemoryBeyondWhatTheProcessMayHave) {
  TEZMAR_REQUIRE_THROWING_ALLOCATOR();
  testutil::TempDir dir;
  const std::string refused = "Exception EOutOfMemory: the 2000 x 2000 frame pair needs about ";
  const struct {
    const char* what;
    bool tools;  // tezmar-tools compute, else the command line
    int side;
    std::string message;
  } cases[] = {
      {"pair beyond the limit", false, 2000, refused},
      {"pair beyond the limit, toolkit", true, 2000, refused},
      {"frame beyond the limit", false, 12000, "Exception EOutOfMemory: out of memory while reading "},
      {"frame beyond the limit, toolkit", true, 12000, "Exception EOutOfMemory: out of memory while reading "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string side = std::to_string(c.side);
    const std::string frame1 = dir.file("a" + side + ".ppm"), frame2 = dir.file("b" + side + ".ppm");
    writeSparseFrame(frame1, c.side, c.side);
    writeSparseFrame(frame2, c.side, c.side);
    const std::string output = c.tools ? dir.file("out.flo") : frame1 + "TEZMAR.flo";
    const std::string before = writeEarlierFlow(output);
    const std::string program = c.tools ? std::string(TEZMAR_TOOLS) + " compute" : std::string(TEZMAR_CLI);
    const std::string args = frame1 + " " + frame2 + (c.tools ? " " + output : "");
    const testutil::Result r = testutil::runCommand(dir.file(""), "ulimit -v 1048576; " + program + " " + args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.side == 2000) {
      EXPECT_NE(r.err.find(" MB more, by its address-space limit RLIMIT_AS"), std::string::npos) << r.err;
    }
    EXPECT_EQ(testutil::readBytes(output), before) << "the earlier flow is lost";
  }
}
