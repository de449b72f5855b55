// One frame pair from files to output files: the work of `compute` and of every pair of `sequence` and `batch`.
#pragma once

#include <string>
#include <vector>

#include "pipeline/ModelParams.h"

struct PairOutputs {
  std::string forward;      // flow file (.flo or KITTI .png)
  std::string backward;     // flow file of the backward flow, or empty
  std::string consistency;  // forward-backward consistency mask (8-bit grey PNG, 255 consistent), or empty
  std::string picture;      // colour-wheel picture of the forward flow (PNG), or empty

  // The names given, forward first.
  std::vector<std::string> files() const;
};

// Refuses (UsageError) output names of the wrong kind: flows must end in .flo or .png, pictures in .png.
void checkOutputNames(const PairOutputs& outputs);

// Reads both frames (PPM, PGM, PNG or JPEG), computes the forward flow, and the backward flow when a backward
// or consistency output is named, and writes every named output (each one atomically). The library's progress
// lines are silenced when `quiet`. A refusal of the library ends it (its message already written).
void computePair(const std::string& frame1, const std::string& frame2, const ModelParams& params,
                 const PairOutputs& outputs, bool quiet);
