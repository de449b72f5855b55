// Checks the device stages against the host reference path on a frame pair, for anyone who changes a kernel:
//   tezmar-check <frame1> <frame2> [<flow>] [--descriptors]
// The stages of one fixed-point step (motion tensors, data and gradient weights, edge weights, system assembly)
// run at full resolution on the device and on the host at the given flow (a .flo or KITTI .png file; pixels
// without a flow count as 0) or, without one, at the flow of the fast preset. --descriptors adds the host and
// device cornerness and HOG planes side by side. A failed requirement prints its condition and the pixel and
// ends with exit status 1; usage errors end with status 2.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "core/QuietOutput.h"
#include "io/FlowFiles.h"
#include "io/ImageFile.h"
#include "pipeline/DescriptorChecks.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"
#include "pipeline/PairChecks.h"

namespace {

int run(int argc, char** argv) {
  std::vector<std::string> files;
  bool descriptors = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--descriptors")
      descriptors = true;
    else
      files.push_back(arg);
  }
  if (files.size() < 2 || files.size() > 3) {
    std::fprintf(stderr, "Usage : %s <frame1> <frame2> [<flow>] [--descriptors]\n", argv[0]);
    return 2;
  }
  CTensor<float> frame1, frame2, flow;
  readFrame(files[0], frame1);
  readFrame(files[1], frame2);
  const ModelParams params = modelPreset("fast");
  if (files.size() == 3) {
    COpticFlow::readFlowFile(files[2], flow);
  } else {
    std::printf("flow of the fast preset ...\n");
    CTensor<float> a(frame1), b(frame2);
    CQuietOutput quiet(true);
    runFlowGPU(a, b, flow, params);
  }
  StageCheckInputs inputs;
  makeStageCheckInputs(frame1, frame2, flow, params.sigma, params.alpha, params.beta, params.gamma, params.linIters,
                       inputs);
  runStageChecks(inputs);
  if (descriptors) {
    std::printf("confCheck: cornerness, host then device\n");
    confCheck(inputs.image1);
    std::printf("HOGCheck: HOG planes, host then device\n");
    HOGCheck(inputs.image1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The library's refusals have written their message when raised.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "tezmar-check: out of memory\n");
    return 1;
  } catch (...) {
    std::fflush(stdout);
    return 1;
  }
}
