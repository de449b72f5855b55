// The command-line programs, run as separate processes: argument counts, output naming, refusals, and the demo
// helper's parameter and comparison modes.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "flow/FlowFile.h"
#include "pipeline/ModelParams.h"
#include "pipeline/SyntheticPair.h"
#include "test_util.h"

namespace {

using testutil::Result;

// GoogleTest builds a new fixture for each test, so a test starts from its own frames, reference
// flow and paths. The programs are judged by what a separate process leaves behind: exit status,
// the two output streams and the flow file.
class Cli : public ::testing::Test {
protected:
  // Runs before each test body. The square spans 20..39 by 14..33 and, moved by (6, 3), 26..45 by
  // 17..36, so it stays inside the 64 by 48 frame. The true motion is kept in memory for its size
  // and also saved as the reference file that some tests pass on the command line.
  void SetUp() override {
    // width, height, background motion, square corner, size and motion
    const SyntheticMotion m{64, 48, 3, -2, 20, 14, 20, 6, 3};
    CTensor<float> f1, f2;
    makeSyntheticPair(m, f1, f2, truth);
    writeFrame(f1, frame1);
    writeFrame(f2, frame2);
    COpticFlow::writeMiddlebury(truth, reference.c_str());
  }

  // Writes a binary PPM with the three channels of a pixel side by side, row by row, as P6
  // demands. A 64 by 48 frame gives 9216 sample bytes after the header. Samples must lie in 0..255
  // and lose their fraction. The step through int matters: 200.0f becomes 200 and then the byte
  // 0xC8, whereas converting it straight to a signed char would be undefined.
  static void writeFrame(const CTensor<float>& f, const std::string& path) {
    std::string bytes = "P6\n" + std::to_string(f.xSize) + " " + std::to_string(f.ySize) + "\n255\n";
    for (int y = 0; y < f.ySize; ++y)
      for (int x = 0; x < f.xSize; ++x)
        for (int c = 0; c < 3; ++c) bytes += static_cast<char>(static_cast<int>(f(x, y, c)));
    testutil::writeBytes(path, bytes);
  }

  // The arguments form one command string, so a test that needs an empty argument or one with
  // spaces has to quote it, as in '' or ' 0.8'. Tests of the demo helper pass its path as the
  // second parameter.
  Result run(const std::string& args, const char* program = TEZMAR_CLI) {
    return testutil::runCommand(dir.file(""), std::string(program) + " " + args);
  }

  // Must stay declared before the paths below: members are initialised in declaration order, and
  // the path initialisers call dir.file().
  testutil::TempDir dir;
  std::string frame1 = dir.file("a.ppm"), frame2 = dir.file("b.ppm"), reference = dir.file("ref.flo");
  // The suffix is appended to the whole first frame name, extension included, which gives
  // a.ppmTEZMAR.flo.
  std::string output = frame1 + "TEZMAR.flo";
  CTensor<float> truth;
};

// Compared character for character with the program's output, so a change to the usage text has to
// be made in both places.
const char* kUsageTail =
    "The program reads frame1 and frame2 and computes the Optical Flow using the TEZMAR algorithm. It then outputs "
    "the flow in .flo format as frame1.ppm.flo. The program takes 2, 9 or 10 arguments.\n"
    "frame1 - Frame 1 in ppm format (required)\n"
    "frame2 - Frame 2 in ppm format (required)\n"
    "sigma - std. deviation for Gaussian filter for presmoothing (optional) - default 0.8\n"
    "alpha - smoothness of flow field (optional) - default 30\n"
    "beta  - influence of descriptor matching (optional) - default 300\n"
    "gamma - influence of gradient constancy assumption (optional) - default 5\n"
    "eta   - scaling factor (optional) - default 0.95\n"
    "fixed pt iters - Number of iterations for fixed point loop (optional) - default 5\n"
    "lin solve iters - Number of iterations for linear solver (Preconditioned conjugate gradient) (optional) - "
    "default 10\n"
    "reference flow - Groundth truth flow (for computing AAE) in flo format (optional)\n";

// The single argument names a file that does not exist, yet stderr must stay empty and the status
// 0: the argument count is settled before a frame is opened.
TEST_F(Cli, FewerThanTwoArgumentsPrintUsage) {
  for (const std::string args : {"", "missing.ppm"}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Usage : ") + TEZMAR_CLI +
                         " <frame1(.ppm)> <frame2(.ppm)> [<sigma> <alpha> <beta> <gamma> <eta> <fixed pt iters> "
                         "<lin solve iters> [<reference flow>]]\n" +
                         kUsageTail);
    EXPECT_EQ(r.err, "");
  }
}

// Two frames plus three parameters make five arguments, too few for the full set of seven
// parameters. The two spaces before the newline belong to the expected text.
TEST_F(Cli, ThreeToEightArgumentsReadFramesAndPointToUsage) {
  Result r = run(frame1 + " " + frame2 + " 1 2 3");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Run ") + TEZMAR_CLI + " for usage  \n");
  EXPECT_FALSE(std::filesystem::exists(output));
  // The frames are read first: a missing one is still refused.
  EXPECT_EQ(run(frame1 + " nothere.ppm 1 2 3").status, 1);
}

TEST_F(Cli, TwoArgumentsComputeWithDefaults) {
  Result r = run(frame1 + " " + frame2);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Total time = "), std::string::npos);
  // The error line belongs to runs with a reference flow, and none was given here.
  EXPECT_EQ(r.out.find("AAE"), std::string::npos);
  CTensor<float> flow;
  COpticFlow::readMiddlebury(output.c_str(), flow);
  EXPECT_EQ(flow.xSize, 64);
  EXPECT_EQ(flow.ySize, 48);
  EXPECT_EQ(flow.zSize, 2);
  // Nine arguments with the default values give the same flow, bit for bit.
  const std::string first = testutil::readBytes(output);
  // Both runs write the same output path, which is why the bytes of the first run are read into
  // memory beforehand.
  ASSERT_EQ(run(frame1 + " " + frame2 + " 0.8 30 300 5 0.95 5 10").status, 0);
  EXPECT_EQ(testutil::readBytes(output), first);
}

// The reference is the tenth argument. The second round adds an eleventh, which must be accepted
// without changing the outcome.
TEST_F(Cli, ReferenceFlowPrintsOneErrorLine) {
  for (const std::string extra : {"", " ignored"}) {
    Result r = run(frame1 + " " + frame2 + " 0.8 30 300 5 0.95 2 5 " + reference + extra);
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching again from one character past the first hit proves that the line is printed just
    // once.
    const size_t at = r.out.find("AAE = ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.find("AAE = ", at + 1), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');
  }
}

// A parameter text that is not wholly a number of its kind, or a value for which the method is undefined, is
// refused with the parameter's name before anything is computed; the flow of an earlier run stays.
TEST_F(Cli, ParametersAreRefusedByName) {
  // Each row spoils one parameter and keeps the others valid, so the name in the message can come
  // only from that one. 1e39 is a proper number but exceeds the largest float, about 3.4e38, and
  // counts as not finite; 99999999999 likewise exceeds a 32-bit int. Both ends of eta's interval,
  // 0 and 1, are tried.
  const struct {
    std::string params, message;
  } cases[] = {
      {"abc 30 300 5 0.95 5 10", "sigma needs a finite number, not \"abc\""},
      {"0,8 30 300 5 0.95 5 10", "sigma needs a finite number, not \"0,8\""},
      {"0.8 1.5x 300 5 0.95 5 10", "alpha needs a finite number, not \"1.5x\""},
      {"0.8 nan 300 5 0.95 5 10", "alpha needs a finite number, not \"nan\""},
      {"0.8 30 300 inf 0.95 5 10", "gamma needs a finite number, not \"inf\""},
      {"0.8 30 1e39 5 0.95 5 10", "beta needs a finite number, not \"1e39\""},
      {"0.8 30 300 5 '' 5 10", "eta needs a finite number, not \"\""},
      {"0.8 -1 300 5 0.95 5 10", "alpha must not be negative"},
      {"0.8 30 -300 5 0.95 5 10", "beta must not be negative"},
      {"0.8 30 300 5 1 5 10", "eta must lie between 0 and 1 (both excluded)"},
      {"0.8 30 300 5 0 5 10", "eta must lie between 0 and 1 (both excluded)"},
      {"0.8 30 300 5 -0.5 5 10", "eta must lie between 0 and 1 (both excluded)"},
      {"0.8 30 300 5 0.95 0 10", "fixed pt iters must be at least 1"},
      {"0.8 30 300 5 0.95 5 -10", "lin solve iters must be at least 1"},
      {"0.8 30 300 5 0.95 2.5 10", "fixed pt iters needs a whole number, not \"2.5\""},
      {"0.8 30 300 5 0.95 5 99999999999", "lin solve iters needs a whole number, not \"99999999999\""},
  };
  // A 1 by 1 flow stands in for an earlier result. A flow computed from the 64 by 48 frames would
  // have another size, so an overwrite is bound to show in the bytes.
  CTensor<float> earlier(1, 1, 2, 7.0f);
  COpticFlow::writeMiddlebury(earlier, output.c_str());
  const std::string before = testutil::readBytes(output);
  for (const auto& c : cases) {
    Result r = run(frame1 + " " + frame2 + " " + c.params);
    EXPECT_EQ(r.status, 1) << c.params;
    EXPECT_EQ(r.err, "Exception EInvalidArgument: " + c.message + "\n") << c.params;
    // A successful run prints this line, so its absence shows that the refusal came before the end
    // of the computation.
    EXPECT_EQ(r.out.find("Total time"), std::string::npos) << c.params;
    EXPECT_EQ(testutil::readBytes(output), before) << c.params;
  }
}

// Every value for which the method is defined works as before, whatever its spelling: the same float gives the
// same flow, bit for bit, and a sigma of 0 or less means no presmoothing.
TEST_F(Cli, EveryDefinedValueKeepsWorking) {
  const std::string base = "0.8 30 300 5 0.9 2 3";
  ASSERT_EQ(run(frame1 + " " + frame2 + " " + base).status, 0);
  const std::string expected = testutil::readBytes(output);
  ASSERT_EQ(run(frame1 + " " + frame2 + " 0 30 300 5 0.9 2 3").status, 0);
  const std::string unsmoothed = testutil::readBytes(output);
  // Without this difference the sigma rows below would prove nothing, since smoothed and
  // unsmoothed runs could not be told apart.
  ASSERT_NE(unsmoothed, expected);
  // Spellings of the base values: 3e1 is 30, 8e-1 is 0.8, and hexadecimal 0x12C is 256 + 32 + 12 =
  // 300. Blanks before or after a number and a leading plus are accepted too. The pointers refer
  // to the two byte strings above, which outlive the table.
  const struct {
    std::string params;
    const std::string* flow;
  } cases[] = {
      {"' 0.8' 3e1 +300 '5 ' .9 ' 2' +3", &expected},
      {"8e-1 30.000 0x12C 5 0.90 2 3", &expected},
      {"-1 30 300 5 0.9 2 3", &unsmoothed},
      {"-0 30 300 5 0.9 2 3", &unsmoothed},
  };
  for (const auto& c : cases) {
    Result r = run(frame1 + " " + frame2 + " " + c.params);
    ASSERT_EQ(r.status, 0) << c.params << r.err;
    EXPECT_EQ(testutil::readBytes(output), *c.flow) << c.params;
  }
  // Weights of 0 switch their terms off and still give a flow.
  for (const std::string params : {"0.8 0 300 5 0.9 2 3", "0.8 30 0 0 0.9 2 3"}) {
    Result r = run(frame1 + " " + frame2 + " " + params);
    EXPECT_EQ(r.status, 0) << params << r.err;
  }
}

TEST_F(Cli, OutputNameWithoutExtension) {
  const std::string bare = dir.file("a");
  // Only the name changes; the content is still a PPM, so the frame must be recognised without its
  // extension.
  std::filesystem::copy_file(frame1, bare);
  ASSERT_EQ(run(bare + " " + frame2 + " 0.8 30 300 5 0.95 1 1").status, 0);
  EXPECT_TRUE(std::filesystem::exists(bare + "TEZMAR.flo"));
}

TEST_F(Cli, BadFramesFailWithoutWritingAFlow) {
  // A complete 2 by 2 greyscale image with its four sample bytes: the P5 signature alone makes it
  // the wrong format.
  testutil::writeBytes(dir.file("corrupt.ppm"), "P5\n2 2\n255\nabcd");
  struct Case {
    std::string args, message;
  } cases[] = {
      {dir.file("nothere.ppm") + " " + frame2, "File not found: " + dir.file("nothere.ppm")},
      {dir.file("corrupt.ppm") + " " + frame2, "Exception EInvalidFileFormat: File is not in PPM format"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("nothere.ppmTEZMAR.flo")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("corrupt.ppmTEZMAR.flo")));
}

// The sizes, 10 by 10 against 64 by 48, are found not to match only once the flow is on disk.
// Callers therefore get status 1 and no error figure, but still have a usable output file.
TEST_F(Cli, ReferenceOfAnotherSizeFailsAfterTheFlowIsWritten) {
  CTensor<float> small(10, 10, 2, 0.0f);
  const std::string wrong = dir.file("wrong.flo");
  COpticFlow::writeMiddlebury(small, wrong.c_str());
  Result r = run(frame1 + " " + frame2 + " 0.8 30 300 5 0.95 1 1 " + wrong);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("AAE"), std::string::npos);
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(std::filesystem::exists(output));
}

// Naming the output file as the reference compares with what the file held before the run, not with the new
// flow (which would give a perfect score).
TEST_F(Cli, OutputNamedAsReferenceIsReadBeforeItIsReplaced) {
  // It has the size of the frames, so the size check cannot end the run. Its motion (0, 5) is far
  // from the background's (3, -2), so comparing with it must give a large error.
  CTensor<float> planted(truth.xSize, truth.ySize, 2, 0.0f);
  for (int y = 0; y < planted.ySize; ++y)
    for (int x = 0; x < planted.xSize; ++x) planted(x, y, 1) = 5.0f;  // straight down everywhere
  COpticFlow::writeMiddlebury(planted, output.c_str());
  Result r = run(frame1 + " " + frame2 + " 0.8 30 300 5 0.95 1 1 " + output);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("AAE = ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Skips the six characters of "AAE = " and parses the number behind them. The new flow measured
  // against itself would score about 0, well under the limit of 1.
  EXPECT_GT(std::stod(r.out.substr(at + 6)), 1.0) << r.out;
  CTensor<float> written;
  COpticFlow::readMiddlebury(output.c_str(), written);
  // The run must also have replaced the planted flow, so reading it early does not keep the new
  // result from being saved.
  EXPECT_NE(std::vector<float>(written.data, written.data + written.count()),
            std::vector<float>(planted.data, planted.data + planted.count()));
}

// The default line is spelled out, matching the defaults in the usage text, while the fast line is
// built from the preset itself and follows any change to it. An unknown name must leave stdout
// empty, so a script that captures the parameters gets nothing.
TEST_F(Cli, SyntheticPrintsPresetParameters) {
  const struct {
    std::string args;
    int status;
    std::string out, err;
  } cases[] = {
      {"--params", 0, "0.8 30 300 5 0.95 5 10\n", ""},
      {"--params default", 0, "0.8 30 300 5 0.95 5 10\n", ""},
      {"--params fast", 0, commandLineText(modelPreset("fast")) + "\n", ""},
      {"--params quick", 1, "",
       "Exception EInvalidArgument: unknown model preset \"quick\": the known presets are default, fast\n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args, TEZMAR_SYNTHETIC);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST_F(Cli, SyntheticComparesOverTheKnownPixels) {
  Result same = run("--compare " + reference + " " + reference, TEZMAR_SYNTHETIC);
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "average endpoint error = 0.000000 px\n");
  // Components above 1e9 mark an unknown pixel in the Middlebury format, so 1e10 everywhere leaves
  // nothing to average over. That has to be an error rather than a figure such as 0.
  CTensor<float> unknown(truth.xSize, truth.ySize, 2, 1e10f);
  const std::string none = dir.file("unknown.flo");
  COpticFlow::writeMiddlebury(unknown, none.c_str());
  Result refused = run("--compare " + reference + " " + none, TEZMAR_SYNTHETIC);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("endpointError: the reference flow has no known pixel"), std::string::npos);
}

}  // namespace
