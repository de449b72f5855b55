// The host reference pipeline: descriptors on the host, matching on the device, the host re-check and the
// host coarse-to-fine solver.
#include "pipeline/ReferencePipeline.h"

#include <cstdio>
#include <string>

#include "core/CMatrix.h"
#include "core/Exceptions.h"
#include "core/RecursiveSmooth.h"
#include "flow/ReferenceSolver.h"
#include "gpu/device/Device.h"
#include "gpu/device/StageTimer.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/matching/HostDrivenMatch.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/HostDescriptors.h"
#include "pipeline/HostMatchCheck.h"

namespace {

// Handed to computeEnergy as the plane count of the descriptor stacks, so it has to agree with
// what computeHOG stores in them.
constexpr int kBins = 15;
constexpr float kOmega = 1.85f;  // SOR relaxation of the solver

// Runs before device::init and before the smoothing, so a refused pair has changed neither frame.
// Sizes are compared first, then image1's own minimum; with equal sizes that covers image2 too.
void checkFrames(const CTensor<float>& image1, const CTensor<float>& image2) {
  if (image1.xSize != image2.xSize || image1.ySize != image2.ySize || image1.zSize != image2.zSize ||
      image1.xSize < 1 || image1.ySize < 1 || image1.zSize < 3)
    throw EInvalidArgument(
        "runFlow: needs two frames of one size with at least one pixel and three colour planes, got " +
        std::to_string(image1.xSize) + "x" + std::to_string(image1.ySize) + "x" + std::to_string(image1.zSize) +
        " and " + std::to_string(image2.xSize) + "x" + std::to_string(image2.ySize) + "x" +
        std::to_string(image2.zSize));
}

// computeEnergy takes the row count before the column count, the reverse of the CMatrix
// constructor. Swapping them would go unnoticed on square frames.
CMatrix<float> energyOf(CTensor<float>& hog) {
  CMatrix<float> e(hog.xSize, hog.ySize);
  computeEnergy(hog.data, e.data, hog.ySize, hog.xSize, kBins);
  return e;
}

}  // namespace

void runFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma, float alpha, float beta,
             float gamma, float eta, int fpIters, int sorIters) {
  checkFrames(image1, image2);
  device::init();
  const int w = image1.xSize, h = image1.ySize;
  CTensor<float> matchX(w, h, 1, 0.0f), matchY(w, h, 1, 0.0f), matchConf(w, h, 1, 0.0f);
  {
    StageTimer filter(timer_filter);
    // A sigma of 0 or below leaves both frames untouched. Otherwise the smoothing is in place, so
    // descriptors, confidence, matching and solver all work on the smoothed frames.
    if (sigma > 0.0f)
      for (CTensor<float>* frame : {&image1, &image2}) {
        NFilter::recursiveSmoothX(*frame, sigma);
        NFilter::recursiveSmoothY(*frame, sigma);
      }
  }

  CTensor<float> hog1, hog2;
  CMatrix<float> conf;
  computeHOG(image1, hog1);
  computeConfidence(image1, image2, conf);
  computeHOG(image2, hog2);
  const CMatrix<float> E1 = energyOf(hog1), E2 = energyOf(hog2);
  // Summed in index order in single precision; another order can round differently and change both
  // the printed mean and the value the host re-check receives.
  float sum = 0.0f;
  for (size_t i = 0; i < conf.count(); ++i) sum = sum + conf.data[i];
  const float avg = sum / static_cast<float>(conf.count());
  std::printf("avg = %f \n", avg);
  // Columns 72 and 108 need w > 108, and rows 108 and 206 need h > 206. A 640 x 200 frame skips
  // the line.
  if (w > 108 && h > 206) std::printf("108,108: E1=%f E2=%f E2'=%f \n", E1(108, 108), E2(108, 108), E2(72, 206));

  HOGMatch(image1.data, image2.data, hog1.data, hog2.data, conf.data, matchConf.data, matchX.data, matchY.data, w, h);
  checkMatchesOnHost(image1, image2, hog1, hog2, E1, E2, conf, avg, matchX, matchY, matchConf);

  {
    // The block ends this timer before timer_total is printed below.
    StageTimer total(timer_total);
    COpticFlow::warpingGeometric(image1, image2, flow, matchX, matchY, matchConf, nullptr, 0.0f, alpha, beta, gamma,
                                 0.0f, eta, fpIters, sorIters, kOmega);
  }
  // The texts (trailing spaces and the unit "sec" of a millisecond total included) are the system's output.
  std::printf("z=%d \n", image1.zSize);
  // Both timers accumulate over the process, so a second call prints the time of both runs.
  std::printf("Filter time = %f \n", timer_filter);
  std::printf("Var time = %f sec\n", timer_total);
}
