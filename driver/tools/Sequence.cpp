// sequence: every consecutive pair of the image files of a folder, in name order.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "driver/tools/PairRunner.h"
#include "driver/tools/Subcommands.h"

namespace {

namespace fs = std::filesystem;

// Extensions are compared in lower case, so FRAME.PNG counts as well. The lambda takes unsigned
// char because std::tolower is undefined for negative char values.
bool isImageName(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".ppm" || ext == ".pgm" || ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

int run(const CCommandLine& args) {
  const std::string folder = args.positional()[0], outdir = args.positional()[1];
  std::error_code error;
  std::vector<std::string> frames;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    if (entry.is_regular_file(error) && isImageName(entry.path())) frames.push_back(entry.path().string());
  if (error) throw UsageError{"the frame folder " + folder + " cannot be read"};
  if (frames.size() < 2) throw UsageError{"the frame folder " + folder + " holds fewer than two image files"};
  // Directory iteration has no defined order, so this sort decides which frames are neighbours.
  // Names compare character by character: frame10.png comes before frame2.png, so numbered frames
  // need leading zeros.
  std::sort(frames.begin(), frames.end());
  // Created only after both refusals above, so an unusable frame folder leaves no output folder
  // behind.
  makeOutputFolder(outdir);

  std::vector<PairJob> jobs;
  // N frames give N - 1 jobs: a.png, b.png and c.png give a to b in a.flo and b to c in b.flo. The
  // last frame starts no pair.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const std::string forward = (fs::path(outdir) / fs::path(frames[i]).stem()).string() + ".flo";
    jobs.push_back({frames[i], frames[i + 1], derivedOutputs(forward, args.has("backward"), args.has("color")), ""});
  }
  return runPairs("sequence", std::move(jobs), args);
}

}  // namespace

const Tool& sequenceTool() {
  static const Tool tool{{"sequence", "FOLDER OUTDIR [options]",
                          "Computes the flow of every consecutive pair of the image files in FOLDER (.ppm, .pgm,\n"
                          ".png, .jpg, .jpeg), in name order, into OUTDIR/<first frame's stem>.flo. Outputs that\n"
                          "already exist are complete and are not computed again.",
                          runnerOptions(), 2, 2},
                         run};
  return tool;
}
