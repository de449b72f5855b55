// Whole-pipeline benchmark on a 640x480 benchmark pair: the five timing totals and the wall time with all host
// threads, beside the same run on one thread.
//   bench_pipeline [sequence [preset]]   (default Grove2 with the default model parameters)
#include <chrono>
#include <cstdio>
#include <string>

#include "core/CTensor.h"
#include "gpu/device/Device.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"

namespace {

// Serves both as a snapshot of the running timers and as the difference between two snapshots;
// wall is measured separately with a steady clock.
struct Totals {
  double memcpy, filter, hog, var, total, wall;
};

// Leaves the host thread count at the given value, so a caller that needs the earlier setting must
// read it beforehand.
Totals runOnce(const CTensor<float>& first, const CTensor<float>& second, const ModelParams& params, int threads) {
  device::setHostThreads(threads);
  // The timers are globals that are not reset here, so the run's share is the reading afterwards
  // minus this one: 120 before and 200 after gives 80.
  const Totals before{timer_memcpy1, timer_filter, timer_HOG, timer_var, timer_total, 0};
  // The copies keep the caller's frames unchanged for the next run and are made before the clock
  // starts.
  CTensor<float> a(first), b(second), flow;
  const auto start = std::chrono::steady_clock::now();
  runFlowGPU(a, b, flow, params);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {timer_memcpy1 - before.memcpy, timer_filter - before.filter, timer_HOG - before.hog,
          timer_var - before.var,        timer_total - before.total,   wall};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sequence = argc > 1 ? argv[1] : "Grove2";
  const std::string folder = std::string(TEZMAR_DATA_DIR) + "/middlebury/" + sequence + "/";
  const std::string preset = argc > 2 ? argv[2] : "default";
  CTensor<float> first, second;
  ModelParams params;
  try {
    params = modelPreset(preset);
    first.readFromPPM((folder + "frame10.ppm").c_str());
    second.readFromPPM((folder + "frame11.ppm").c_str());
  } catch (...) {
    return 1;
  }
  // Must be read before the first runOnce, which overwrites the setting.
  const int all = device::hostThreads();
  const Totals many = runOnce(first, second, params, all);
  const Totals one = runOnce(first, second, params, 1);
  std::printf("\n%s %dx%d, %s preset\n%-24s %10s %10s\n", sequence.c_str(), first.xSize, first.ySize, preset.c_str(),
              "ms", (std::to_string(all) + " threads").c_str(), "1 thread");
  // The labels and both value arrays are matched by index, so a new row must be added to all three
  // and to the loop bound.
  const char* names[] = {"Memcpy", "Filter", "HOG", "Var", "Total", "Wall"};
  const double a[] = {many.memcpy, many.filter, many.hog, many.var, many.total, many.wall};
  const double b[] = {one.memcpy, one.filter, one.hog, one.var, one.total, one.wall};
  for (int i = 0; i < 6; ++i) std::printf("%-24s %10.1f %10.1f\n", names[i], a[i], b[i]);
  // One-thread time over all-thread time: 800 ms against 200 ms prints 4.00x.
  std::printf("speed-up (wall)          %10.2fx\n", one.wall / many.wall);
  return 0;
}
