// batch: the frame pairs of a list file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/tools/PairRunner.h"
#include "driver/tools/Subcommands.h"
#include "io/FlowFiles.h"

namespace {

namespace fs = std::filesystem;

// One line of the list: two frame paths (relative ones taken from the list's folder) and optionally the output
// name (relative ones in OUTDIR). Blank lines and lines starting with # are not pairs.
bool parseLine(const std::string& line, const fs::path& base, const std::string& outdir, bool backward, bool colour,
               PairJob& job) {
  std::istringstream words(line);
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.empty() || fields[0][0] == '#') return false;
  // Clears what an earlier line may have left in the caller's job.
  job = PairJob();
  // A malformed line still counts as a job, carrying its problem, so it is passed on with the
  // other pairs instead of being dropped or ending the reading of the list.
  if (fields.size() < 2 || fields.size() > 3) {
    job.frame1 = fields[0];
    job.problem = "a list line holds two frame paths and optionally an output name, not " +
                  std::to_string(fields.size()) + " fields";
    return true;
  }
  // Joining with an absolute path yields that path alone, so absolute frame names ignore the
  // list's folder. The same holds for the output name and OUTDIR.
  job.frame1 = (base / fields[0]).string();
  job.frame2 = (base / fields[1]).string();
  // Without a third field, left/img1.ppm gives img1.flo; the frame's folder is not carried over.
  const std::string name = fields.size() == 3 ? fields[2] : fs::path(fields[0]).stem().string() + ".flo";
  job.outputs = derivedOutputs((fs::path(outdir) / name).string(), backward, colour);
  if (!COpticFlow::isFlowFileName(name)) job.problem = "the output name " + name + " does not end in .flo or .png";
  return true;
}

int run(const CCommandLine& args) {
  const std::string list = args.positional()[0], outdir = args.positional()[1];
  std::ifstream in(list);
  if (!in) throw UsageError{"the list " + list + " cannot be read"};
  const fs::path base = fs::path(list).parent_path();
  std::vector<PairJob> jobs;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counts skipped lines too, so the number in a problem text matches the line in the file.
    ++number;
    PairJob job;
    if (!parseLine(line, base, outdir, args.has("backward"), args.has("color"), job)) continue;
    if (!job.problem.empty()) job.problem = list + ":" + std::to_string(number) + ": " + job.problem;
    jobs.push_back(job);
  }
  // The loop above ends on a read error just as at the end of the file; this tells them apart, so
  // a partly read list is not run.
  if (in.bad()) throw UsageError{"the list " + list + " cannot be read"};
  // Comes after the list has been read, so an unreadable list creates no folder.
  makeOutputFolder(outdir);
  return runPairs("batch", std::move(jobs), args);
}

}  // namespace

// The record is built on the first call and lives until the program ends, so the reference stays
// valid. The limits 2, 2 are what let run() index both positional arguments unchecked.
const Tool& batchTool() {
  static const Tool tool{{"batch", "LIST OUTDIR [options]",
                          "Computes the flow of every pair in the file LIST: one pair per line, two frame paths\n"
                          "(relative to LIST's folder) and optionally an output name (relative to OUTDIR, .flo or\n"
                          "KITTI .png; default: <first frame's stem>.flo), separated by white space; blank lines and\n"
                          "lines starting with # are skipped. Outputs that already exist are complete and are not\n"
                          "computed again.",
                          runnerOptions(), 2, 2},
                         run};
  return tool;
}
