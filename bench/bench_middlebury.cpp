// Accuracy and speed of model presets on the eight Middlebury pairs and on the generated pair. Per pair and preset:
// the endpoint error over the known pixels, the angular error of the space-time directions, the driver's AAE (the
// mean difference of flow directions) and the wall time. Then per preset the means over the eight Middlebury
// pairs, the generated pair's errors, and the wall time over all nine pairs with its ratio to the first preset's.
// The presets take turns on every pair, in a rotating order, so that the ratio compares runs of the same moment.
//   bench_middlebury [preset ...]   (default: the default preset alone)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "flow/FlowError.h"
#include "flow/FlowFile.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"
#include "pipeline/SyntheticPair.h"
#include "pipeline/aae.h"

namespace {

struct Pair {
  std::string name;
  CTensor<float> first, second, truth;
};

struct Figures {
  double epe, ae, aae, ms;
};

Figures measure(const Pair& pair, const ModelParams& params) {
  CTensor<float> a(pair.first), b(pair.second), truth(pair.truth), flow;
  const auto start = std::chrono::steady_clock::now();
  runFlowGPU(a, b, flow, params);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {COpticFlow::endpointError(flow, truth), COpticFlow::angularError(flow, truth), aae(flow, truth), ms};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names.push_back("default");
  const char* sequences[] = {"Dimetrodon", "Grove2", "Grove3", "Hydrangea", "RubberWhale", "Urban2", "Urban3", "Venus"};
  std::vector<ModelParams> presets;
  std::vector<Pair> pairs;
  try {
    for (const std::string& name : names) presets.push_back(modelPreset(name));
    for (const char* sequence : sequences) {
      const std::string folder = std::string(TEZMAR_DATA_DIR) + "/middlebury/" + sequence + "/";
      Pair& pair = pairs.emplace_back(Pair{sequence, {}, {}, {}});
      pair.first.readFromPPM((folder + "frame10.ppm").c_str());
      pair.second.readFromPPM((folder + "frame11.ppm").c_str());
      COpticFlow::readMiddlebury((folder + "flow10.flo").c_str(), pair.truth);
    }
  } catch (...) {
    return 1;
  }
  Pair& generated = pairs.emplace_back(Pair{"generated", {}, {}, {}});
  makeSyntheticPair(SyntheticMotion{}, generated.first, generated.second, generated.truth);

  const size_t nPresets = presets.size(), nPairs = pairs.size(), nMiddlebury = nPairs - 1;
  std::vector<std::vector<Figures>> figures(nPairs, std::vector<Figures>(nPresets));
  for (size_t i = 0; i < nPairs; ++i)
    for (size_t j = 0; j < nPresets; ++j) {
      const size_t k = (i + j) % nPresets;
      figures[i][k] = measure(pairs[i], presets[k]);
    }

  std::printf("\n%-12s %-9s %-10s %9s %9s %9s %10s\n", "pair", "size", "preset", "EPE px", "AE deg", "AAE deg",
              "wall ms");
  for (size_t i = 0; i < nPairs; ++i)
    for (size_t k = 0; k < nPresets; ++k) {
      const Figures& f = figures[i][k];
      const std::string size = std::to_string(pairs[i].first.xSize) + "x" + std::to_string(pairs[i].first.ySize);
      std::printf("%-12s %-9s %-10s %9.3f %9.3f %9.3f %10.1f\n", k == 0 ? pairs[i].name.c_str() : "",
                  k == 0 ? size.c_str() : "", names[k].c_str(), f.epe, f.ae, f.aae, f.ms);
    }

  std::printf("\n%-10s %29s %29s %19s\n", "", "8 Middlebury pairs, mean", "generated pair", "all 9 pairs");
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %10s %8s\n", "preset", "EPE px", "AE deg", "AAE deg", "EPE px", "AE deg",
              "AAE deg", "wall ms", "ratio");
  double firstMs = 0.0;
  for (size_t k = 0; k < nPresets; ++k) {
    Figures mean{0, 0, 0, 0};
    for (size_t i = 0; i < nPairs; ++i) {
      mean.ms += figures[i][k].ms;
      if (i == nMiddlebury) continue;
      mean.epe += figures[i][k].epe / nMiddlebury;
      mean.ae += figures[i][k].ae / nMiddlebury;
      mean.aae += figures[i][k].aae / nMiddlebury;
    }
    if (k == 0) firstMs = mean.ms;
    const Figures& g = figures[nMiddlebury][k];
    std::printf("%-10s %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %10.1f %8.3f\n", names[k].c_str(), mean.epe, mean.ae,
                mean.aae, g.epe, g.ae, g.aae, mean.ms, mean.ms / firstMs);
  }
  std::printf("ratio: wall time over the nine pairs against the %s preset's, in this run\n", names[0].c_str());
  return 0;
}
