// Accuracy on the eight Middlebury pairs with the default parameters: average endpoint error over the known
// pixels of each pair, the mean over the pairs, and the average angular error the driver prints.
#include <cstdio>
#include <string>

#include "core/CTensor.h"
#include "flow/FlowFile.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/SyntheticPair.h"
#include "pipeline/aae.h"

int main() {
  const char* sequences[] = {"Dimetrodon", "Grove2", "Grove3", "Hydrangea",
                             "RubberWhale", "Urban2", "Urban3", "Venus"};
  double sum = 0.0;
  int count = 0;
  std::string table;
  for (const char* sequence : sequences) {
    const std::string folder = std::string(TEZMAR_DATA_DIR) + "/middlebury/" + sequence + "/";
    CTensor<float> first, second, truth, flow;
    try {
      first.readFromPPM((folder + "frame10.ppm").c_str());
      second.readFromPPM((folder + "frame11.ppm").c_str());
      COpticFlow::readMiddlebury((folder + "flow10.flo").c_str(), truth);
    } catch (...) {
      return 1;
    }
    runFlowGPU(first, second, flow, 0.8f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
    const double epe = averageEndpointError(flow, truth);
    const float angle = aae(flow, truth);
    char line[160];
    std::snprintf(line, sizeof line, "%-12s %4dx%-4d EPE %.3f px   AAE %.3f deg\n", sequence, first.xSize,
                  first.ySize, epe, static_cast<double>(angle));
    table += line;
    sum += epe;
    ++count;
  }
  std::printf("\n%smean EPE over %d pairs: %.3f px\n", table.c_str(), count, sum / count);
  return 0;
}
