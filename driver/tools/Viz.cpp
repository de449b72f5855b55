// viz: a flow file to a colour picture.
#include "core/CTensor.h"
#include "driver/tools/FramePair.h"
#include "driver/tools/Picture.h"
#include "driver/tools/Subcommands.h"
#include "io/FlowFiles.h"
#include "io/ImageFile.h"

namespace {

int run(const CCommandLine& args) {
  const Coding coding = codingNamed(args.text("coding", "wheel"));
  const float maxFlow = args.number("max-flow", 0.0f);
  // The default 0 means "not given", so has() is needed to refuse an explicit 0. The negated
  // comparison refuses NaN too.
  if (args.has("max-flow") && !(maxFlow > 0.0f)) throw UsageError{"--max-flow must be above 0"};
  PairOutputs names;
  names.picture = args.positional()[1];
  // Checked before the flow is read, so a refused name costs no work.
  checkOutputNames(names);

  CTensor<float> flow, picture;
  COpticFlow::readFlowFile(args.positional()[0], flow);
  // One scale serves both picture and legend, so the disc's rim matches the colours drawn. With a
  // largest vector of 8, the scale is 8 by default and 20 with --max-flow 20.
  const float scale = maxFlow > 0.0f ? maxFlow : largestFlow(flow);
  flowPicture(flow, coding, scale, picture);
  // Must follow flowPicture, which replaces the whole picture and would wipe out the disc.
  if (args.has("legend")) drawLegend(coding, scale, picture);
  writePicture(names.picture, picture);
  return 0;
}

}  // namespace

// The entry is built on the first call and lives until the program exits, so callers may keep its
// address.
const Tool& vizTool() {
  static const Tool tool{{"viz",
                          "FLOW PICTURE.png [options]",
                          "Draws the flow file FLOW (.flo or KITTI .png) as a colour picture. Unknown flow is black.",
                          {{"coding", "wheel|system",
                            "wheel: the Middlebury colour wheel, zero flow white (default); system: the system's "
                            "own coding, zero flow black"},
                           {"max-flow", "M",
                            "the length shown at full colour (default: the largest known vector); fix it so that "
                            "the frames of a video share one scale"},
                           {"legend", nullptr, "draw the coding as a disc in the bottom-right corner"}},
                          2,
                          2},
                         run};
  return tool;
}
