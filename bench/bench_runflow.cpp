// The host reference pipeline (runFlow: host descriptors, device matching, the host re-check of the matches
// and the host solver) on a benchmark pair, beside the device pipeline (runFlowGPU) on the same pair: wall time,
// the presmoothing and solver totals of runFlow, and the endpoint error of each.
//   bench_runflow [sequence [preset]]   (default Grove2, 640x480, with the default model parameters)
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "core/CTensor.h"
#include "core/QuietOutput.h"
#include "flow/FlowError.h"
#include "gpu/device/Device.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"
#include "pipeline/ReferencePipeline.h"

namespace {

template <class F>
double wallMs(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::requireData("bench_runflow")) return 1;
  const std::string sequence = argc > 1 ? argv[1] : "Grove2";
  ModelParams p;
  CTensor<float> first, second, truth;
  try {
    p = modelPreset(argc > 2 ? argv[2] : "default");
  } catch (...) {
    return 1;
  }
  if (!bench::loadPair(sequence, first, second, &truth)) return 1;

  CTensor<float> a(first), b(second), hostFlow, deviceFlow;
  const double filterBefore = timer_filter, solverBefore = timer_total;
  const double host = wallMs([&] {
    const CQuietOutput quiet(true);
    runFlow(a, b, hostFlow, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.fpIters, p.linIters);
  });
  const double filter = timer_filter - filterBefore, solver = timer_total - solverBefore;
  CTensor<float> c(first), d(second);
  const double device = wallMs([&] {
    const CQuietOutput quiet(true);
    runFlowGPU(c, d, deviceFlow, p);
  });

  std::printf("\n%s %dx%d, %s, %d host threads\n%-34s %10s %8s\n", sequence.c_str(), first.xSize, first.ySize,
              commandLineText(p).c_str(), device::hostThreads(), "", "wall ms", "EPE px");
  std::printf("%-34s %10.0f %8.3f\n", "host reference (runFlow)", host, COpticFlow::endpointError(hostFlow, truth));
  std::printf("%-34s %10.0f\n", "  presmoothing", filter);
  std::printf("%-34s %10.0f\n", "  descriptors, matching, re-check", host - filter - solver);
  std::printf("%-34s %10.0f\n", "  solver (warpingGeometric)", solver);
  std::printf("%-34s %10.0f %8.3f\n", "device pipeline (runFlowGPU)", device,
              COpticFlow::endpointError(deviceFlow, truth));
  return 0;
}
