// tezmar-tools compute: the same flow as the system's command line for the same pixels in every input format,
// the outputs it can add, and its refusals.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "io/FlowFiles.h"
#include "tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using toolstest::Result;
using ToolsCompute = toolstest::Tools;

// The expected bytes come from the system's own command line, which leaves its flow under the
// first frame's full name with TEZMAR.flo appended. Each lossless copy of the frames must then
// give that file byte for byte.
TEST_F(ToolsCompute, EveryInputFormatGivesTheCommandLinesFlow) {
  ASSERT_EQ(run(frame1 + " " + frame2, TEZMAR_CLI).status, 0);
  const std::string expected = testutil::readBytes(frame1 + "TEZMAR.flo");
  // readBytes returns an empty string for a file it can't open, so without this check a missing
  // reference would equal a missing output.
  ASSERT_FALSE(expected.empty());

  // The same pixels as PNG, as 16-bit PNG (samples times 257), and a JPEG against the PPM of its own pixels.
  for (const std::string& f : {frame1, frame2}) {
    const Raster r = readRaster(f);
    Raster deep = r;
    deep.maxValue = 65535;
    // 257 takes 255 to 65535 and 128 to 32896, so an 8-bit sample keeps exactly its share of the
    // maximum: 128/255 = 32896/65535. A sample above 255 would wrap in the cast.
    for (std::uint16_t& s : deep.samples) s = static_cast<std::uint16_t>(s * 257);
    writePng(f + ".png", r);
    writePng(f + ".16.png", deep);
    // JPEG is lossy, so its pixels differ from the frame's and its flow can't be held against the
    // expected bytes. The PPM is therefore written from the decoded JPEG, and those two flows are
    // compared with each other.
    testimages::writeJpeg(f + ".jpg", r);
    testimages::writePnm(f + ".jpg.ppm", readRaster(f + ".jpg"));
  }
  for (const std::string ext : {"", ".png", ".16.png"}) {
    // Each format gets its own output name (out.flo, out.png.flo, out.16.png.flo), so a file left
    // by an earlier round can't stand in for one that was not written.
    const std::string out = dir.file("out" + ext + ".flo");
    Result r = run("compute " + frame1 + ext + " " + frame2 + ext + " " + out + " --threads 1");
    ASSERT_EQ(r.status, 0) << ext << r.err;
    EXPECT_EQ(testutil::readBytes(out), expected) << ext;
  }
  ASSERT_EQ(run("compute " + frame1 + ".jpg " + frame2 + ".jpg " + dir.file("jpg.flo")).status, 0);
  ASSERT_EQ(run("compute " + frame1 + ".jpg.ppm " + frame2 + ".jpg.ppm " + dir.file("jpgppm.flo")).status, 0);
  EXPECT_EQ(testutil::readBytes(dir.file("jpg.flo")), testutil::readBytes(dir.file("jpgppm.flo")));
}

TEST_F(ToolsCompute, BackwardKittiAndPictureOutputs) {
  const std::string fwd = dir.file("f.flo"), bwd = dir.file("b.flo"), kitti = dir.file("f.png");
  Result r = run("compute " + frame1 + " " + frame2 + " " + fwd + " --backward " + bwd + " --color " +
                 dir.file("pic.png") + " --consistency " + dir.file("mask.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Total time = "), std::string::npos);
  // The backward flow is the flow of the swapped pair.
  ASSERT_EQ(run("compute " + frame2 + " " + frame1 + " " + dir.file("swapped.flo") + " --quiet").status, 0);
  EXPECT_EQ(testutil::readBytes(bwd), testutil::readBytes(dir.file("swapped.flo")));

  Result quiet = run("compute " + frame1 + " " + frame2 + " " + kitti + " --quiet");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // The .flo file holds the flow as floats, while the KITTI file holds it in steps of 1/64 px.
  // Rounding to the nearest step is off by at most 1/128: 0.3 px becomes 19/64 = 0.296875.
  CTensor<float> exact, rounded;
  COpticFlow::readFlowFile(fwd, exact);
  COpticFlow::readFlowFile(kitti, rounded);
  // The loop indexes both flows with one counter, so unequal sizes must stop the test first.
  ASSERT_EQ(rounded.count(), exact.count());
  for (std::size_t i = 0; i < exact.count(); ++i) ASSERT_NEAR(rounded.data[i], exact.data[i], 1.0 / 128) << i;

  const Raster picture = readRaster(dir.file("pic.png")), mask = readRaster(dir.file("mask.png"));
  EXPECT_EQ(picture.channels, 3);
  EXPECT_EQ(picture.width, 64);
  EXPECT_EQ(mask.channels, 1);
  std::size_t consistent = 0;
  for (std::uint16_t s : mask.samples) {
    EXPECT_TRUE(s == 0 || s == 255);
    consistent += s == 255;
  }
  // The background and the square agree both ways; the strips uncovered by the motion do not.
  EXPECT_GT(consistent, mask.samples.size() / 2);
  EXPECT_LT(consistent, mask.samples.size());
}

TEST_F(ToolsCompute, ParametersAreParsedStrictly) {
  const std::string pair = "compute " + frame1 + " " + frame2 + " " + dir.file("out.flo") + " ";
  // A number must use up its whole text: 1.5x and 0,8 begin with a valid number and are still
  // refused. nan and inf are refused as not finite, and 99999999999 does not fit a 32-bit int.
  // Both ends of the range of --eta are excluded.
  const struct {
    std::string args, message;
  } cases[] = {
      {"--alpha abc", "--alpha needs a finite number, not \"abc\""},
      {"--sigma 1.5x", "--sigma needs a finite number, not \"1.5x\""},
      {"--beta nan", "--beta needs a finite number, not \"nan\""},
      {"--gamma inf", "--gamma needs a finite number, not \"inf\""},
      {"--gamma=", "--gamma needs a finite number, not \"\""},
      {"--sigma 0,8", "--sigma needs a finite number, not \"0,8\""},
      {"--gamma -1", "--gamma must not be negative"},
      {"--eta 1", "--eta must lie between 0 and 1"},
      {"--eta 0", "--eta must lie between 0 and 1"},
      {"--eta -0.5", "--eta must lie between 0 and 1"},
      {"--fp-iters -3", "--fp-iters must be at least 1"},
      {"--lin-iters 0", "--lin-iters must be at least 1"},
      {"--lin-iters 2.5", "--lin-iters needs a whole number, not \"2.5\""},
      {"--fp-iters 99999999999", "--fp-iters needs a whole number"},
      {"--alpha 0", "--alpha must be above 0"},
      {"--sigma -1", "--sigma must not be negative"},
      {"--threads 0", "--threads must be at least 1"},
      {"--preset quick", "--preset names one of: default, fast, not \"quick\""},
      {"--speed 3", "unknown option --speed for compute"},
      {"--alpha", "--alpha needs a value (A)"},
      {"--quiet=yes", "--quiet takes no value"},
      {"--backward b.txt", "the flow output b.txt must end in .flo (Middlebury) or .png (KITTI)"},
      {"--color c.ppm", "the picture c.ppm must end in .png"},
      {"extra", "compute takes FRAME1 FRAME2 OUTPUT [options]"},
  };
  for (const auto& c : cases) {
    Result r = run(pair + c.args);
    // Status 2 marks a command line that is refused; a run that fails on its input files ends with
    // 1, as the bad frames below do.
    EXPECT_EQ(r.status, 2) << c.args;
    // The search is for a substring, so a case may give just the start of its message, as the one
    // for 99999999999 does.
    EXPECT_NE(r.err.find("tezmar-tools: " + c.message), std::string::npos) << c.args << ": " << r.err;
  }
  // This has to come before the successful runs below, which write the same out.flo. It shows that
  // none of the refused commands got as far as writing.
  EXPECT_FALSE(fs::exists(dir.file("out.flo")));
  EXPECT_EQ(run("compute " + frame1 + " " + frame2 + " " + dir.file("out.txt")).status, 2);

  // Given values replace the preset's: the defaults named one by one give the default flow.
  ASSERT_EQ(run(pair + "--quiet").status, 0);
  // Read now, because the next run overwrites the file.
  const std::string defaults = testutil::readBytes(dir.file("out.flo"));
  // The options override the fast preset in both spellings, --eta=0.95 and --sigma 0.8. A preset
  // value that changes this flow and is not named here would make the bytes differ, so a new one
  // must be added to the list.
  ASSERT_EQ(run(pair + "--preset fast --eta=0.95 --sigma 0.8 --alpha 30 --beta 300 --gamma 5 --fp-iters 5 "
                       "--lin-iters 10 --quiet")
                .status,
            0);
  EXPECT_EQ(testutil::readBytes(dir.file("out.flo")), defaults);
}

TEST_F(ToolsCompute, BadFramesFailWithTheirMessage) {
  const CTensor<float> small(30, 30, 3, 100.0f);
  testimages::writePnm(dir.file("small.ppm"), toolstest::rasterOf(small));
  // The eight-byte PNG signature followed by plain text: the file starts as a PNG but has no valid
  // chunk, so the failure comes from decoding and not from an unknown format.
  testutil::writeBytes(dir.file("broken.png"), "\x89PNG\r\n\x1a\nbroken");
  const struct {
    std::string frames, message;
  } cases[] = {
      {dir.file("none.png") + " " + frame2, "File not found: " + dir.file("none.png")},
      {dir.file("broken.png") + " " + frame2, dir.file("broken.png") + ": PNG decoding failed"},
      {frame1 + " " + dir.file("small.ppm"), "the frames differ in size"},
  };
  for (const auto& c : cases) {
    Result r = run("compute " + c.frames + " " + dir.file("out.flo"));
    EXPECT_EQ(r.status, 1) << c.frames;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Reading and comparing the frames fails before any output file is created.
  EXPECT_FALSE(fs::exists(dir.file("out.flo")));
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("frobnicate").status, 2);
  Result help = run("compute --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tezmar-tools compute FRAME1 FRAME2 OUTPUT"), std::string::npos);
}

}  // namespace
