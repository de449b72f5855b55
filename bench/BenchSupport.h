// What the whole-program benchmarks share: the benchmark frames, the processors the process may use, a quiet
// timed run of our pipeline with the default parameters, medians and the parsing of count arguments.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "core/QuietOutput.h"
#include "flow/FlowFile.h"
#include "gpu/device/host/CpuBudget.h"
#include "pipeline/FlowPipeline.h"

namespace bench {

inline const char* const kMiddleburyPairs[] = {"Dimetrodon",  "Grove2", "Grove3", "Hydrangea",
                                               "RubberWhale", "Urban2", "Urban3", "Venus"};

inline std::string middleburyFolder() { return std::string(TEZMAR_DATA_DIR) + "/middlebury"; }

// True when the benchmark frames are there; otherwise says where they were looked for.
inline bool requireData(const char* program) {
  struct stat info;
  const std::string folder = middleburyFolder();
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  std::fprintf(stderr, "%s: the benchmark frames are missing: no folder %s (configure with -DTEZMAR_DATA_DIR)\n",
               program, folder.c_str());
  return false;
}

// Reads frame10, frame11 and, when `truth` is given, the ground-truth flow of one pair; false (the reader has
// written its message) when a file is missing or broken.
inline bool loadPair(const std::string& sequence, CTensor<float>& first, CTensor<float>& second,
                     CTensor<float>* truth) {
  const std::string folder = middleburyFolder() + "/" + sequence + "/";
  try {
    first.readFromPPM((folder + "frame10.ppm").c_str());
    second.readFromPPM((folder + "frame11.ppm").c_str());
    if (truth) COpticFlow::readMiddlebury((folder + "flow10.flo").c_str(), *truth);
  } catch (...) {
    std::fprintf(stderr, "could not read the pair %s in %s\n", sequence.c_str(), folder.c_str());
    return false;
  }
  return true;
}

// Number of processors in the process's affinity mask (what taskset allows).
inline int usableCores() { return device::host::affinityCpus(); }

// Positive decimal count of at most `limit`; false for anything else.
inline bool parseCount(const char* text, int limit, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 1 || parsed > limit) return false;
  value = static_cast<int>(parsed);
  return true;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}


// Our pipeline on copies of the frames (it presmooths them in place) with the command line's default parameters;
// returns the wall time of the call in milliseconds.
inline double timeOurFlow(const CTensor<float>& first, const CTensor<float>& second, CTensor<float>& flow) {
  CTensor<float> a(first), b(second);
  const CQuietOutput quiet(true);
  const auto start = std::chrono::steady_clock::now();
  runFlowGPU(a, b, flow, ModelParams{});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
