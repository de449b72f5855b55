// compute: two frames to a flow file, with optional backward flow, consistency mask and colour picture.
#include <vector>

#include "driver/tools/FramePair.h"
#include "driver/tools/Subcommands.h"
#include "gpu/device/Device.h"

namespace {

// Everything that can refuse the command line, from the model parameters to the output names, runs
// before computePair, so a bad option costs no frame reading. The positional indices 0 to 2 rely
// on command() declaring exactly three positional arguments.
int run(const CCommandLine& args) {
  const ModelParams params = modelParams(args);
  const int threads = threadOption(args);
  PairOutputs outputs;
  outputs.forward = args.positional()[2];
  outputs.backward = args.text("backward", "");
  outputs.consistency = args.text("consistency", "");
  outputs.picture = args.text("color", "");
  checkOutputNames(outputs);
  // threadOption gives 0 when --threads is absent; the device layer then keeps its own thread
  // count.
  if (threads > 0) device::setHostThreads(threads);
  computePair(args.positional()[0], args.positional()[1], params, outputs, args.has("quiet"));
  return 0;
}

Subcommand command() {
  std::vector<OptionSpec> options = {
      {"backward", "OUTPUT2", "also write the backward flow (second frame to first)"},
      {"consistency", "MASK.png", "also write the forward-backward consistency mask (255 consistent, 0 not)"},
      {"color", "PICTURE.png", "also write a colour-wheel picture of the flow"},
      {"threads", "N", "threads to compute on (default: the processors this process may use)"},
      {"quiet", nullptr, "do not print the computation's progress and timing lines"},
  };
  // CCommandLine refuses options the subcommand does not declare, so the model options that run()
  // reads through modelParams have to be listed here too.
  for (const OptionSpec& o : modelOptions()) options.push_back(o);
  return {"compute",
          "FRAME1 FRAME2 OUTPUT [options]",
          "Computes the flow from FRAME1 to FRAME2 (PPM, PGM, PNG or JPEG; 8 or 16 bits; grey or colour) and writes\n"
          "it to OUTPUT: a Middlebury .flo file, or a KITTI 16-bit flow PNG (.png).",
          options,
          3,
          3};
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const Tool& computeTool() {
  static const Tool tool{command(), run};
  return tool;
}
