// Image files and KITTI flow files: round trips of every sample layout, frames that agree across formats, and
// refusals that name the file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "allocation_failure.h"
#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/KnownFlow.h"
#include "image_files.h"
#include "io/FlowFiles.h"
#include "io/ImageFile.h"
#include "io/KittiFlow.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testimages::randomRaster;

// These tests write image and flow files into a temporary directory, read them back through the
// library and compare the results. Samples come from randomRaster, from small hand-built tensors
// or from raw bytes, so malformed files can be made as easily as good ones. Raster comparisons use
// the interleaved samples directly, while tensor comparisons first flatten the planes with
// contents() and mostly check bits. Calls expected to fail go through refusal(), which returns the
// standard error text so that the file name and reason can be checked.
std::vector<float> contents(const CTensor<float>& t) { return std::vector<float>(t.data, t.data + t.count()); }

// Runs `action`, which must refuse, and returns what it wrote to standard error.
template <class Action>
std::string refusal(Action action) {
  // The capture has to be closed again by GetCapturedStderr, so every exception is swallowed
  // below; one that escaped would leave standard error redirected for later tests.
  testing::internal::CaptureStderr();
  bool refused = false;
  try {
    action();
  } catch (...) {
    refused = true;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
  // text is returned even when nothing was thrown.
  EXPECT_TRUE(refused) << "not refused";
  return err;
}

TEST(ImageIO, PngAndPnmRoundTripEveryLayout) {
  testutil::TempDir dir;
  const struct { int channels, maxValue; } layouts[] = {{1, 255}, {3, 255}, {1, 65535}, {3, 65535}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(std::to_string(l.channels) + " channels, max " + std::to_string(l.maxValue));
    // Width and height differ, so swapped dimensions would show.
    const Raster r = randomRaster(7, 5, l.channels, l.maxValue, 11);
    writePng(dir.file("a.png"), r);
    testimages::writePnm(dir.file("a.pnm"), r);
    for (const std::string name : {"a.png", "a.pnm"}) {
      const Raster back = readRaster(dir.file(name));
      EXPECT_EQ(back.width, 7);
      EXPECT_EQ(back.height, 5);
      EXPECT_EQ(back.channels, l.channels);
      EXPECT_EQ(back.maxValue, l.maxValue);
      EXPECT_EQ(back.samples, r.samples) << name;
    }
  }
}

// The same pixels give the same frame whatever the file: 8-bit PPM (the command line's reader), PNG, 16-bit
// samples that are the 8-bit ones times 257, and grey files that become three equal planes.
TEST(ImageIO, FramesAgreeAcrossFormatsAndDepths) {
  testutil::TempDir dir;
  const Raster colour = randomRaster(9, 6, 3, 255, 3);
  Raster deep = colour;
  deep.maxValue = 65535;
  // 257 maps full scale to full scale: 255 * 257 = 65535, which still fits the 16-bit sample. A
  // sample of 100 becomes 25700 and must read back as 100.
  for (std::uint16_t& s : deep.samples) s = static_cast<std::uint16_t>(s * 257);
  testimages::writePnm(dir.file("c.ppm"), colour);
  writePng(dir.file("c.png"), colour);
  writePng(dir.file("c16.png"), deep);
  testimages::writePnm(dir.file("c16.ppm"), deep);

  CTensor<float> reference, frame;
  reference.readFromPPM(dir.file("c.ppm").c_str());
  for (const std::string name : {"c.ppm", "c.png", "c16.png", "c16.ppm"}) {
    readFrame(dir.file(name), frame);
    EXPECT_EQ(frame.zSize, 3) << name;
    EXPECT_TRUE(testutil::sameBits(contents(frame), contents(reference))) << name;
  }

  const Raster grey = randomRaster(4, 3, 1, 255, 5);
  Raster spread = grey;
  spread.channels = 3;
  spread.samples.clear();
  // Samples are interleaved by pixel, so each grey value is appended three times in a row: 7, 9
  // becomes 7, 7, 7, 9, 9, 9.
  for (std::uint16_t s : grey.samples) spread.samples.insert(spread.samples.end(), 3, s);
  testimages::writePnm(dir.file("g.pgm"), grey);
  writePng(dir.file("g.png"), grey);
  testimages::writePnm(dir.file("spread.ppm"), spread);
  reference.readFromPPM(dir.file("spread.ppm").c_str());
  for (const std::string name : {"g.pgm", "g.png"}) {
    readFrame(dir.file(name), frame);
    EXPECT_TRUE(testutil::sameBits(contents(frame), contents(reference))) << name;
  }

  // A PGM whose maximum is 15 is scaled to 0..255.
  Raster low = randomRaster(3, 2, 1, 15, 8);
  // Both ends of the range are forced in, since random samples need not contain them. The third
  // sample stays random and is checked against the factor 255 / 15 = 17, so 4 would become 68. The
  // three checks each look at a different plane.
  low.samples[0] = 15;
  low.samples[1] = 0;
  testimages::writePnm(dir.file("low.pgm"), low);
  readFrame(dir.file("low.pgm"), frame);
  EXPECT_EQ(frame(0, 0, 2), 255.0f);
  EXPECT_EQ(frame(1, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(frame(2, 0, 1), low.samples[2] * 17.0f);
}

TEST(ImageIO, JpegDecodesCloseToItsSource) {
  testutil::TempDir dir;
  for (int channels : {1, 3}) {
    // A smooth ramp, which JPEG keeps within a few grey levels.
    Raster r;
    r.width = 32;
    r.height = 16;
    r.channels = channels;
    // The largest value is 4 * 31 + 3 * 15 + 20 * 2 = 209, so the ramp fits 8 bits without
    // wrapping or clipping.
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        for (int c = 0; c < channels; ++c) r.samples.push_back(static_cast<std::uint16_t>(4 * x + 3 * y + 20 * c));
    testimages::writeJpeg(dir.file("r.jpg"), r);
    const Raster back = readRaster(dir.file("r.jpg"));
    ASSERT_EQ(back.channels, channels);
    // The loop below indexes both sample vectors by the source's size, so a mismatch must stop the
    // test here.
    ASSERT_EQ(back.samples.size(), r.samples.size());
    for (std::size_t i = 0; i < r.samples.size(); ++i) EXPECT_NEAR(back.samples[i], r.samples[i], 6) << i;
  }
}

// Headers laid out in any way the format allows give the samples that follow them. On one line, the samples of
// the last file hold a line end and a second header, which a reader skipping the magic number's line would take.
TEST(ImageIO, PpmHeaderLayoutsGiveTheirSamples) {
  testutil::TempDir dir;
  const char* files[] = {"P6\n1 1\n255\nabc", "P6 1 1 255 abc", "P6\n  1\t1 # size\n255\nabc",
                         "P6 1 1 255 a\nb1 1\n255\nxyz"};
  for (const std::string bytes : files) {
    testutil::writeBytes(dir.file("f.ppm"), bytes);
    CTensor<float> frame;
    readFrame(dir.file("f.ppm"), frame);
    // Skips the three digits and the single whitespace byte that ends the header. In the last file
    // "255" is at offset 7, so the samples start at 11 and are 'a', a line end and 'b': 97, 10,
    // 98.
    const std::size_t start = bytes.find("255") + 4;
    // With one pixel, each plane holds one value, so plane order and the file's interleaved order
    // coincide.
    EXPECT_EQ(contents(frame),
              (std::vector<float>{float(bytes[start]), float(bytes[start + 1]), float(bytes[start + 2])}))
        << bytes;
  }
}

TEST(ImageIO, MiddleburyPngAndPpmGiveTheSameFrame) {
  TEZMAR_REQUIRE_DATA();
  const std::string base = testutil::dataDir() + "/middlebury/RubberWhale/frame10";
  CTensor<float> png, ppm;
  readFrame(base + ".png", png);
  readFrame(base + ".ppm", ppm);
  EXPECT_TRUE(testutil::sameBits(contents(png), contents(ppm)));
}

TEST(ImageIO, BadFilesAreRefusedWithTheirName) {
  testutil::TempDir dir;
  const Raster r = randomRaster(8, 8, 3, 255, 1);
  writePng(dir.file("good.png"), r);
  testimages::writeJpeg(dir.file("good.jpg"), r);
  const std::string png = testutil::readBytes(dir.file("good.png"));
  const std::string jpg = testutil::readBytes(dir.file("good.jpg"));
  // Half a file still begins with its format's signature, so the expected refusal comes from the
  // decoder and not from format recognition.
  testutil::writeBytes(dir.file("short.png"), png.substr(0, png.size() / 2));
  testutil::writeBytes(dir.file("short.jpg"), jpg.substr(0, jpg.size() / 2));
  testutil::writeBytes(dir.file("text.png"), "hello, not an image");
  // Three quarters of the samples: the command line's reader would take it, filling in -1.
  testutil::writeBytes(dir.file("short.ppm"), "P6\n4 4\n255\n" + std::string(36, 'a'));
  // The six bytes would suffice for one pixel of two-byte samples, which leaves the maximum value
  // as the only reason to refuse.
  testutil::writeBytes(dir.file("max.ppm"), "P6\n1 1\n70000\nabcdef");
  // No samples follow, yet the expected message is about the size: that check has to come before
  // the one for missing samples.
  testutil::writeBytes(dir.file("huge.ppm"), "P6\n999999 999999\n255\n");
  testutil::writeBytes(dir.file("ascii.ppm"), "P3\n1 1\n255\n1 2 3\n");
  // The sample is 32, above the maximum of 15. It is also a space character, so a reader that
  // skipped more than one whitespace byte after the header would report missing samples instead.
  testutil::writeBytes(dir.file("over.pgm"), "P5\n1 1\n15\n\x20");
  const struct {
    std::string name, message;
  } cases[] = {
      {"missing.png", "File not found: " + dir.file("missing.png")},
      {"short.png", dir.file("short.png") + ": PNG decoding failed"},
      {"short.jpg", dir.file("short.jpg") + ": JPEG decoding failed"},
      {"text.png", dir.file("text.png") + ": not a PNG, JPEG, binary PPM (P6) or PGM (P5) image"},
      {"short.ppm", dir.file("short.ppm") + ": the file ends before the samples"},
      {"max.ppm", dir.file("max.ppm") + ": the PPM/PGM maximum value must be 1 to 65535, not 70000"},
      {"huge.ppm", dir.file("huge.ppm") + ": the image size 999999 x 999999 is empty or implausibly large"},
      {"ascii.ppm", dir.file("ascii.ppm") + ": not a PNG, JPEG"},
      {"over.pgm", dir.file("over.pgm") + ": a sample exceeds the header's maximum value"},
  };
  for (const auto& c : cases) {
    CTensor<float> frame;
    // The message is searched for as a substring, since some cases list only its beginning.
    const std::string err = refusal([&] { readFrame(dir.file(c.name), frame); });
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
}

// A few bytes announcing a large image (1.5 GiB of PPM or PNG samples, 768 MiB of JPEG ones) are refused before its
// samples are allocated: with the address space capped a little above what the process holds, the refusal comes
// from the file itself, not the allocator.
TEST(ImageIO, ShortFileIsRefusedBeforeItsSamplesAreAllocated) {
  TEZMAR_REQUIRE_THROWING_ALLOCATOR();
  testutil::TempDir dir;
  testutil::writeBytes(dir.file("big.ppm"), "P6\n16384 16384\n65535\n\x01\x02\x03");
  testimages::writeJpeg(dir.file("small.jpg"), randomRaster(16, 16, 3, 255, 4));
  std::string jpeg = testutil::readBytes(dir.file("small.jpg"));
  const std::size_t frame = jpeg.find("\xff\xc0"), scan = jpeg.find("\xff\xda");
  // find returns npos, the largest value, when nothing matches, so a missing frame header also
  // fails here, before replace could use it as an offset.
  ASSERT_LT(frame, scan);
  // In the frame header, the marker (2 bytes), length (2) and precision (1) precede height and
  // width, hence offset 5. The explicit length keeps the zero bytes, at which a plain C string
  // would end.
  jpeg.replace(frame + 5, 4, std::string("\x40\x00\x40\x00", 4));  // 16384 x 16384
  testutil::writeBytes(dir.file("big.jpg"), jpeg.substr(0, scan + 40));
  writePng(dir.file("small.png"), randomRaster(16, 16, 3, 65535, 5));
  std::string png = testutil::readBytes(dir.file("small.png"));
  // The 8-byte signature, chunk length and chunk type put the width at offset 16 and the height at
  // 20, both big-endian: 00 00 40 00 is 16384.
  png.replace(16, 8, std::string("\0\0\x40\0\0\0\x40\0", 8));  // 16384 x 16384 in the header chunk
  // A PNG checksum covers the chunk type and data, here 4 + 13 = 17 bytes from offset 12, and is
  // stored right after them at 29, most significant byte first. Left stale, it could get the file
  // refused for its checksum rather than for its missing data.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
  testutil::writeBytes(dir.file("big.png"), png.substr(0, png.size() - 12));  // without its end chunk
  // Runs only in the child process of EXPECT_EXIT, so the lowered limit does not reach the other
  // tests. Each outcome has its own exit code: 0 refused for its content, 1 read without
  // complaint, 2 allocation failed, 3 limit not set.
  auto readCapped = [&](const std::string& name) {
    long pages = 0;
    // The first field of statm is the process's total virtual size in pages, the quantity
    // RLIMIT_AS restricts.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    // The 256 MiB of headroom leaves room for ordinary work but is below even the 768 MiB of the
    // JPEG's samples.
    const rlimit cap{held + (rlim_t(256) << 20), held + (rlim_t(256) << 20)};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    try {
      readRaster(dir.file(name));
    } catch (const EInvalidFileContent&) {
      std::_Exit(0);
    } catch (const std::bad_alloc&) {
      std::_Exit(2);
    }
    std::_Exit(1);
  };
  // EXPECT_EXIT checks both the exit code and the child's standard error, so the refusal must also
  // give the expected reason.
  EXPECT_EXIT(readCapped("big.ppm"), ::testing::ExitedWithCode(0), "the file ends before the samples");
  EXPECT_EXIT(readCapped("big.jpg"), ::testing::ExitedWithCode(0), "JPEG decoding failed");
  EXPECT_EXIT(readCapped("big.png"), ::testing::ExitedWithCode(0), "PNG decoding failed");
}

TEST(ImageIO, PictureValuesAreRoundedAndClamped) {
  testutil::TempDir dir;
  CTensor<float> picture(2, 1, 3, 0.0f);
  // The tensor is stored plane by plane: red -3 and 300, green 127.4 and 127.6, blue 0 and 255.
  // The file interleaves them, so the first pixel reads 0, 127, 0 and the second 255, 128, 255.
  const float values[] = {-3.0f, 300.0f, 127.4f, 127.6f, 0.0f, 255.0f};
  std::copy(values, values + 6, picture.data);
  writePicture(dir.file("p.png"), picture);
  const Raster back = readRaster(dir.file("p.png"));
  EXPECT_EQ(back.samples, (std::vector<std::uint16_t>{0, 127, 0, 255, 128, 255}));
}

TEST(ImageIO, FailedPictureWritesAreRefusedAndKeepTheEarlierFile) {
  testutil::TempDir dir;
  const std::string err = refusal([&] { writePng(dir.file("no/such/folder.png"), randomRaster(2, 2, 1, 255, 1)); });
  EXPECT_NE(err.find("Could not open " + dir.file("no/such/folder.png")), std::string::npos) << err;
  const std::string target = dir.file("out.png");
  writePng(target, randomRaster(2, 2, 1, 255, 1));
  const std::string before = testutil::readBytes(target);
  Raster bad = randomRaster(2, 2, 1, 255, 2);
  bad.samples.resize(1);  // fewer samples than the picture needs: the encoder refuses
  EXPECT_ANY_THROW(writePng(target, bad));
  EXPECT_EQ(testutil::readBytes(target), before);
  // Only out.png may remain: a failed write must not leave a partial or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("")), fs::directory_iterator()), 1);
}

TEST(KittiFlow, RoundTripsToOneSixtyFourthPixel) {
  testutil::TempDir dir;
  CTensor<float> flow(6, 4, 2);
  // KITTI stores 64 * value + 32768 in 16 bits, so values within 500 pixels of zero fit.
  const std::vector<float> values = testutil::randomValues(flow.count(), -500.0f, 500.0f, 2);
  std::copy(values.begin(), values.end(), flow.data);
  flow.data[0] = 1.25f;                             // exact in 1/64 px
  flow.data[1] = COpticFlow::kUnknownFlow;          // unknown u
  flow.data[flow.planeSize() + 2] = std::nanf("");  // no direction
  // The writer gets a copy, so the comparisons below use values it cannot have changed.
  CTensor<float> copy = flow;
  COpticFlow::writeFlowFile(dir.file("f.png"), copy);
  CTensor<float> back;
  COpticFlow::readFlowFile(dir.file("f.png"), back);
  ASSERT_EQ(back.xSize, 6);
  ASSERT_EQ(back.ySize, 4);
  ASSERT_EQ(back.zSize, 2);
  const std::size_t n = flow.planeSize();
  EXPECT_EQ(back.data[0], 1.25f);
  for (std::size_t i = 0; i < n; ++i) {
    const bool known = COpticFlow::isKnownFlow(flow.data[i], flow.data[n + i]);
    EXPECT_EQ(COpticFlow::isKnownFlow(back.data[i], back.data[n + i]), known) << i;
    if (!known) continue;
    // Rounding to steps of 1/64 pixel is off by at most half a step: 0.01 is stored as 1/64 =
    // 0.015625, an error of about 0.0056.
    EXPECT_NEAR(back.data[i], flow.data[i], 1.0 / 128) << i;
    EXPECT_NEAR(back.data[n + i], flow.data[n + i], 1.0 / 128) << i;
  }

  // The .flo branch keeps every bit.
  COpticFlow::writeFlowFile(dir.file("f.flo"), copy);
  COpticFlow::readFlowFile(dir.file("f.flo"), back);
  // Compared by bits because the flow contains a NaN, which is unequal to itself.
  EXPECT_TRUE(testutil::sameBits(contents(back), contents(flow)));
}

TEST(KittiFlow, RefusesWhatTheFormatCannotHold) {
  testutil::TempDir dir;
  CTensor<float> flow(2, 2, 2, 0.0f);
  // Index 3 is the horizontal component of the last pixel. 600 * 64 + 32768 = 71168 exceeds the
  // 16-bit maximum of 65535.
  flow.data[3] = 600.0f;
  std::string err = refusal([&] { COpticFlow::writeKitti(dir.file("big.png"), flow); });
  EXPECT_NE(err.find("outside what a KITTI flow file holds"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir.file("big.png")));

  // Three channels are right for a flow file, so only the 8-bit depth is wrong.
  writePng(dir.file("eight.png"), randomRaster(2, 2, 3, 255, 1));
  CTensor<float> back;
  err = refusal([&] { COpticFlow::readFlowFile(dir.file("eight.png"), back); });
  EXPECT_NE(err.find(dir.file("eight.png") + ": a KITTI flow file is a 16-bit RGB PNG"), std::string::npos) << err;
  // This file was never created, yet the expected message concerns the name's ending, so the
  // ending has to be judged before the file is opened.
  err = refusal([&] { COpticFlow::readFlowFile(dir.file("flow.txt"), back); });
  EXPECT_NE(err.find("a flow file name ends in .flo (Middlebury) or .png (KITTI)"), std::string::npos) << err;
}

}  // namespace
