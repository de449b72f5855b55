// Running tezmar-tools as a separate process on small generated frames.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "flow/FlowFile.h"
#include "image_files.h"
#include "io/ImageFile.h"
#include "pipeline/SyntheticPair.h"
#include "test_util.h"

namespace toolstest {

using testutil::Result;

// The 8-bit RGB samples of a three-plane frame.
inline Raster rasterOf(const CTensor<float>& f) {
  Raster r;
  r.width = f.xSize;
  r.height = f.ySize;
  r.channels = 3;
  for (int y = 0; y < f.ySize; ++y)
    for (int x = 0; x < f.xSize; ++x)
      for (int c = 0; c < 3; ++c) r.samples.push_back(static_cast<std::uint16_t>(f(x, y, c)));
  return r;
}

class Tools : public ::testing::Test {
protected:
  void SetUp() override {
    // width, height, background motion, square corner, size and motion
    const SyntheticMotion m{64, 48, 3, -2, 20, 14, 20, 6, 3};
    CTensor<float> f1, f2;
    makeSyntheticPair(m, f1, f2, truth);
    testimages::writePnm(frame1, rasterOf(f1));
    testimages::writePnm(frame2, rasterOf(f2));
    COpticFlow::writeMiddlebury(truth, reference.c_str());
  }

  // Runs tezmar-tools (or another program) with `args` through the shell.
  Result run(const std::string& args, const char* program = TEZMAR_TOOLS) {
    return testutil::runCommand(dir.file(""), std::string(program) + " " + args);
  }

  testutil::TempDir dir;
  std::string frame1 = dir.file("a.ppm"), frame2 = dir.file("b.ppm"), reference = dir.file("ref.flo");
  CTensor<float> truth;
};

}  // namespace toolstest
