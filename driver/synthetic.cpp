// Demo helper: writes a generated frame pair with its true flow, compares a computed flow with a reference, and
// prints the model parameters of a preset as the command line takes them.
//   tezmar-synthetic <folder>                 writes frame1.ppm, frame2.ppm and truth.flo into the folder
//   tezmar-synthetic --compare <flow> <ref>   prints the average endpoint error over the known pixels
//   tezmar-synthetic --params [preset]        prints the seven parameters of the preset (default: "default")
#include <cstdio>
#include <string>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowError.h"
#include "flow/FlowFile.h"
#include "pipeline/ModelParams.h"
#include "pipeline/SyntheticPair.h"

namespace {

void writePPM(const CTensor<float>& frame, const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) throw EFileNotOpened(stderr, "Could not open " + name);
  std::fprintf(file, "P6\n%d %d\n255\n", frame.xSize, frame.ySize);
  for (int y = 0; y < frame.ySize; ++y)
    for (int x = 0; x < frame.xSize; ++x)
      for (int c = 0; c < 3; ++c) std::fputc(static_cast<int>(frame(x, y, c)), file);
  if (std::fclose(file) != 0) throw EInvalidFileContent(name, "could not be written completely");
}

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--compare") {
    CTensor<float> flow, reference;
    COpticFlow::readMiddlebury(argv[2], flow);
    COpticFlow::readMiddlebury(argv[3], reference);
    std::printf("average endpoint error = %f px\n", COpticFlow::endpointError(flow, reference));
    return 0;
  }
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == "--params") {
    std::printf("%s\n", commandLineText(modelPreset(argc == 3 ? argv[2] : "default")).c_str());
    return 0;
  }
  if (argc != 2) {
    std::printf("Usage : %s <folder> | --compare <flow.flo> <reference.flo> | --params [<preset>]\n", argv[0]);
    std::printf("Presets: %s\n", modelPresetNames().c_str());
    return 2;
  }
  const std::string folder = argv[1];
  SyntheticMotion motion;
  CTensor<float> frame1, frame2, truth;
  makeSyntheticPair(motion, frame1, frame2, truth);
  writePPM(frame1, folder + "/frame1.ppm");
  writePPM(frame2, folder + "/frame2.ppm");
  COpticFlow::writeMiddlebury(truth, (folder + "/truth.flo").c_str());
  std::printf("%dx%d pair: background moves by (%d, %d), a %d px square by (%d, %d)\n", motion.width, motion.height,
              motion.backgroundU, motion.backgroundV, motion.objectSize, motion.objectU, motion.objectV);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    return 1;
  }
}
