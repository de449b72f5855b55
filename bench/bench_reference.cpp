// The host reference solver (COpticFlow::warpingGeometric) on a 640x480 benchmark pair without match planes,
// beside the device variational stage without matches (all match confidences 0) on the same presmoothed frames:
// wall time, processor time and endpoint error of each.
//   bench_reference [sequence]   (default Grove2; parameters 0.8 30 300 5 0.95 5 10, SOR factor 1.85)
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/CTensor.h"
#include "core/Filter.h"
#include "core/QuietOutput.h"
#include "flow/FlowError.h"
#include "flow/ReferenceSolver.h"
#include "gpu/device/Device.h"
#include "gpu/variational/OpticalFlowGPU.h"

namespace {

constexpr float kSigma = 0.8f, kAlpha = 30.0f, kBeta = 300.0f, kGamma = 5.0f, kEta = 0.95f, kOmega = 1.85f;
constexpr int kFpIters = 5, kLinIters = 10;

struct Run {
  double wallMs, cpuMs, epe;
};

// Wall and processor time of f().
template <class F>
Run timed(F f) {
  const std::clock_t cpu = std::clock();
  const auto start = std::chrono::steady_clock::now();
  f();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {wall, 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.0};
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::requireData("bench_reference")) return 1;
  const std::string sequence = argc > 1 ? argv[1] : "Grove2";
  CTensor<float> first, second, truth;
  if (!bench::loadPair(sequence, first, second, &truth)) return 1;
  const int W = first.xSize, H = first.ySize;

  CTensor<float> flow, none(W, H, 0);
  Run reference = timed([&] {
    const CQuietOutput quiet(true);
    COpticFlow::warpingGeometric(first, second, flow, none, none, none, nullptr, kSigma, kAlpha, kBeta, kGamma, 0.0f,
                                 kEta, kFpIters, kLinIters, kOmega);
  });
  reference.epe = COpticFlow::endpointError(flow, truth);

  // The device stage gets the frames smoothed as the reference smooths them.
  const CSmooth<float> gauss(kSigma, 3.0f);
  for (CTensor<float>* image : {&first, &second}) {
    CTensor<float> pass(W, H, image->zSize);
    NFilter::filter(*image, pass, gauss, 1, 1);
    NFilter::filter(pass, *image, 1, gauss, 1);
  }
  const size_t P = first.planeSize();
  std::vector<float> zero(P, 0.0f);
  CTensor<float> deviceFlow(W, H, 2);
  Run stage = timed([&] {
    const CQuietOutput quiet(true);
    variationalFlowTezmar(first.data, second.data, deviceFlow.data, deviceFlow.data + P, zero.data(), zero.data(),
                          zero.data(), 1, H, W, first.zSize, 0.0f, kAlpha, kBeta, kGamma, kEta, kFpIters, kLinIters, 0);
  });
  stage.epe = COpticFlow::endpointError(deviceFlow, truth);

  std::printf("\n%s %dx%d without matches, %d host threads\n%-34s %10s %10s %8s\n", sequence.c_str(), W, H,
              device::hostThreads(), "", "wall ms", "cpu ms", "EPE px");
  std::printf("%-34s %10.0f %10.0f %8.3f\n", "host reference (warpingGeometric)", reference.wallMs, reference.cpuMs,
              reference.epe);
  std::printf("%-34s %10.0f %10.0f %8.3f\n", "device stage (variationalFlowTezmar)", stage.wallMs, stage.cpuMs,
              stage.epe);
  return 0;
}
