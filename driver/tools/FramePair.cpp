/*
 * Takes one pair of frame files through to its output files. computePair reads the frames, runs
 * the one-way or the two-way flow computation and hands the results to writeOutputs. An empty name
 * in PairOutputs means that output is not wanted, and this decides both what is computed and what
 * is written. computePair does not check the names' endings itself; a caller that wants them
 * refused early calls checkOutputNames first.
 */
#include "driver/tools/FramePair.h"

#include <cstdint>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "core/QuietOutput.h"
#include "driver/tools/CommandLine.h"
#include "driver/tools/Picture.h"
#include "flow/FlowConsistency.h"
#include "io/FlowFiles.h"
#include "io/ImageFile.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/PairMemory.h"

namespace {

// The comparison of sizes is strict, so a name that is nothing but the suffix, such as ".png",
// does not match.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void writeMask(const std::string& path, const CTensor<float>& mask) {
  Raster r;
  r.width = mask.xSize;
  r.height = mask.ySize;
  r.channels = 1;
  r.maxValue = 255;
  r.samples.resize(mask.planeSize());
  // A NaN in the mask fails the comparison and so becomes 0, not consistent.
  for (std::size_t i = 0; i < mask.planeSize(); ++i) r.samples[i] = mask.data[i] > 0.0f ? 255 : 0;
  writePng(path, r);
}

// backward holds a flow only if computePair took the two-way path; its condition there must cover
// each output here that reads backward.
void writeOutputs(const PairOutputs& outputs, CTensor<float>& forward, CTensor<float>& backward) {
  COpticFlow::writeFlowFile(outputs.forward, forward);
  if (!outputs.backward.empty()) COpticFlow::writeFlowFile(outputs.backward, backward);
  if (!outputs.consistency.empty()) {
    CTensor<float> mask;
    COpticFlow::consistencyMask(forward, backward, mask);
    writeMask(outputs.consistency, mask);
  }
  if (!outputs.picture.empty()) {
    CTensor<float> picture;
    // The scale is the longest known vector of this flow, so the same colour in the pictures of
    // two pairs can stand for different lengths.
    flowPicture(forward, Coding::Wheel, largestFlow(forward), picture);
    writePicture(outputs.picture, picture);
  }
}

}  // namespace

std::vector<std::string> PairOutputs::files() const {
  std::vector<std::string> names;
  for (const std::string* name : {&forward, &backward, &consistency, &picture})
    if (!name->empty()) names.push_back(*name);
  return names;
}

// Empty names pass, since they stand for outputs not asked for.
void checkOutputNames(const PairOutputs& outputs) {
  for (const std::string* flow : {&outputs.forward, &outputs.backward})
    if (!flow->empty() && !COpticFlow::isFlowFileName(*flow))
      throw UsageError{"the flow output " + *flow + " must end in .flo (Middlebury) or .png (KITTI)"};
  for (const std::string* picture : {&outputs.consistency, &outputs.picture})
    if (!picture->empty() && !endsWith(*picture, ".png"))
      throw UsageError{"the picture " + *picture + " must end in .png"};
}

void computePair(const std::string& frame1, const std::string& frame2, const ModelParams& params,
                 const PairOutputs& outputs, bool quiet) {
  // Every step names itself when an allocation fails inside it; the flow computation also says what it needed.
  CTensor<float> image1, image2, forward, backward;
  reportingAllocation("reading " + frame1, [&] { readFrame(frame1, image1); });
  reportingAllocation("reading " + frame2, [&] { readFrame(frame2, image2); });
  // The mask compares both directions, so naming it alone also needs the backward flow, which is
  // then used but not written.
  const bool both = !outputs.backward.empty() || !outputs.consistency.empty();
  // The message needs the image sizes, so it is built only after the frames are read. The
  // silencing object lives inside this step and does not cover the reading or the writing.
  reportingAllocation("computing the flow: " + pairMemoryText(image1.xSize, image1.ySize, image1.zSize), [&] {
    CQuietOutput silence(quiet);
    if (both)
      tezmar(image1, image2, forward, backward, params);
    else
      runFlowGPU(image1, image2, forward, params);
  });
  reportingAllocation("writing the outputs of " + frame1, [&] { writeOutputs(outputs, forward, backward); });
}
