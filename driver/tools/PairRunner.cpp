/*
 * Runs a list of frame pairs in forked worker processes and reports on them. runPairs marks
 * clashing outputs, keeps this shard's share, drops pairs already complete and then alternates
 * between filling free slots with workers and waiting for one to end. Each worker runs workOn,
 * which computes its pair and passes back nothing but an exit status. The counts, the slots and
 * the Progress display therefore live in the parent alone.
 */
#include "driver/tools/PairRunner.h"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "core/CTensor.h"
#include "core/QuietOutput.h"
#include "gpu/device/Device.h"
#include "io/ImageFile.h"

namespace {

namespace fs = std::filesystem;

// Memory a worker needs per pixel of its frames, measured at about 400 bytes (640x480, backward flow included),
// with some room.
constexpr double kBytesPerPixel = 600.0;

// The defaults, shard 0 of 1, select the whole list.
struct Shard {
  int index = 0, count = 1;
};

// Accepts the text only if the number uses all of it: "3x", " 3", "+3" and a value too large for
// int are refused. value may have been changed even when the result is false, as "3x" stores 3.
bool parseWhole(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const std::from_chars_result r = std::from_chars(text.data(), end, value);
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// An explicit --shard wins over the Slurm variables, which are then not read.
Shard shardOf(const CCommandLine& args) {
  Shard s;
  if (args.has("shard")) {
    const std::string text = args.text("shard", "");
    const std::size_t slash = text.find('/');
    // For "1/4" the parts are 1 and 4. A second slash, as in "1/4/2", leaves "4/2" for the count,
    // which parseWhole refuses.
    if (slash == std::string::npos || !parseWhole(text.substr(0, slash), s.index) ||
        !parseWhole(text.substr(slash + 1), s.count) || s.count < 1 || s.index < 0 || s.index >= s.count)
      throw UsageError{"--shard needs I/N with 0 <= I < N, not \"" + text + "\""};
    return s;
  }
  const char* id = std::getenv("SLURM_ARRAY_TASK_ID");
  const char* count = std::getenv("SLURM_ARRAY_TASK_COUNT");
  if (id == nullptr || count == nullptr) return s;
  // Array indices may start anywhere and step: the shard is the task's position in the array.
  const char* min = std::getenv("SLURM_ARRAY_TASK_MIN");
  const char* step = std::getenv("SLURM_ARRAY_TASK_STEP");
  int taskId = 0, first = 0, stride = 1;
  // The stride is tested before the remainder is taken, so a step of 0 never becomes a divisor.
  // With a minimum of 10 and a step of 5, task 20 passes and becomes shard (20 - 10) / 5 = 2; task
  // 22 does not lie on the grid and is refused.
  if (!parseWhole(id, taskId) || !parseWhole(count, s.count) || (min && !parseWhole(min, first)) ||
      (step && !parseWhole(step, stride)) || stride < 1 || (taskId - first) % stride != 0)
    throw UsageError{"the Slurm array variables do not give a shard (SLURM_ARRAY_TASK_ID=" + std::string(id) +
                     ", SLURM_ARRAY_TASK_COUNT=" + count + ")"};
  s.index = (taskId - first) / stride;
  if (s.count < 1 || s.index < 0 || s.index >= s.count)
    throw UsageError{"the Slurm array task " + std::string(id) + " lies outside its " + count + " tasks"};
  return s;
}

double now() {
  timeval t;
  gettimeofday(&t, nullptr);
  return t.tv_sec + t.tv_usec * 1e-6;
}

// Looks at the outputs requested now: if a pair has its flow file but --color has since been
// added, it counts as incomplete and is computed again in full.
bool complete(const PairJob& job) {
  for (const std::string& name : job.outputs.files())
    if (!fs::exists(name)) return false;
  return true;
}

// The number of pairs computed at once when --jobs is not given: one per thread (a pair on one thread has no
// barriers to wait at), as many as there are pairs, and as many as the free memory holds.
int defaultJobs(int threads, std::size_t pairs, const PairJob& first) {
  // For example, 8 threads, 100 pairs and 1920x1080 frames give 8 jobs at first. At 600 bytes for
  // each of 2,073,600 pixels a pair needs about 1.24 GB, so 4 GB of free memory lowers that to 3.
  // The first pair's first frame stands in for the size of the others.
  long long jobs = std::min<long long>(threads, static_cast<long long>(pairs));
  try {
    CTensor<float> frame;
    // Reading errors are kept off stderr here, because the pair's worker meets the same frame and
    // reports it.
    const CQuietOutput silence(true, STDERR_FILENO);
    readFrame(first.frame1, frame);
    const double perPair = kBytesPerPixel * static_cast<double>(frame.planeSize());
    const double free = static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (perPair > 0.0 && free > 0.0) jobs = std::min<long long>(jobs, static_cast<long long>(free / perPair));
  } catch (...) {
    // The pair's own run reports an unreadable frame.
  }
  // Even when the memory estimate allows no pair, one is still tried.
  return static_cast<int>(std::max<long long>(jobs, 1));
}

// Shows a bar redrawn in place on a terminal, and one line per computed pair when stdout goes to a
// file or pipe. Failures go to stderr in both cases.
class Progress {
public:
  Progress(const char* name, std::size_t total) : name_(name), total_(total), bar_(isatty(STDOUT_FILENO)) {}

  void finished(const PairJob& job, bool ok, double seconds, const std::string& reason) {
    ++done_;
    failed_ += !ok;
    if (!ok) {
      // Erases the bar's line so that the message does not run into it. stdout has to be flushed
      // before stderr is written, or the erasing could arrive after the message.
      if (bar_) std::fputs("\r\033[K", stdout);
      std::fflush(stdout);
      if (job.problem.empty())
        std::fprintf(stderr, "tezmar-tools: %s: failed: %s %s: %s\n", name_, job.frame1.c_str(), job.frame2.c_str(),
                     reason.c_str());
      else
        std::fprintf(stderr, "tezmar-tools: %s: skipped: %s\n", name_, job.problem.c_str());
    }
    if (bar_) {
      // Integer arithmetic rounds down: 7 of 20 pairs fill 30 * 7 / 20 = 10 places. The maximum
      // keeps a total of 0 from becoming a divisor.
      const int width = 30, filled = static_cast<int>(width * done_ / std::max<std::size_t>(total_, 1));
      std::printf("\r[%s%s] %zu/%zu pairs, %zu failed", std::string(filled, '#').c_str(),
                  std::string(width - filled, '.').c_str(), done_, total_, failed_);
    } else if (ok) {
      std::printf("%zu/%zu %s (%.2f s)\n", done_, total_, job.outputs.forward.c_str(), seconds);
    }
    std::fflush(stdout);
  }

  void end() {
    if (bar_ && done_ > 0) std::fputs("\n", stdout);
  }

private:
  const char* name_;
  std::size_t total_, done_ = 0, failed_ = 0;
  bool bar_;
};

// Computes one pair in the calling (forked) process and ends it: status 0 on success, 1 on any failure.
[[noreturn]] void workOn(const PairJob& job, const ModelParams& params, int threads) {
  // Stays 1 until computePair has returned, so every exception below ends the worker as a failure.
  int status = 1;
  try {
    device::setHostThreads(threads);
    for (const std::string& name : job.outputs.files()) fs::create_directories(fs::path(name).parent_path());
    computePair(job.frame1, job.frame2, params, job.outputs, true);
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tezmar-tools: %s\n", e.what());
  } catch (...) {
    // The library's refusals have written their message.
  }
  // _exit does not flush the stdio buffers, so this is done by hand. It also skips the exit
  // handlers and static destructors copied from the parent, which are the parent's to run.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

// "out/a.flo" gives "out/a.backward.flo", "out/a.consistency.png" and "out/a.color.png". The
// backward flow keeps the forward file's extension and thus its format; the mask and the picture
// are PNG in either case.
PairOutputs derivedOutputs(const std::string& forward, bool backward, bool colour) {
  const fs::path path(forward);
  const std::string stem = (path.parent_path() / path.stem()).string();
  PairOutputs outputs;
  outputs.forward = forward;
  if (backward) {
    outputs.backward = stem + ".backward" + path.extension().string();
    outputs.consistency = stem + ".consistency.png";
  }
  if (colour) outputs.picture = stem + ".color.png";
  return outputs;
}

// The error code only keeps create_directories from throwing. Whether a folder is there afterwards
// decides, so an existing one is accepted.
void makeOutputFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!fs::is_directory(folder)) throw UsageError{"the output folder " + folder + " cannot be created"};
}

std::vector<OptionSpec> runnerOptions() {
  std::vector<OptionSpec> options = {
      {"backward", nullptr,
       "also write the backward flow (<stem>.backward.flo) and the forward-backward consistency mask "
       "(<stem>.consistency.png, 255 consistent)"},
      {"shard", "I/N",
       "compute only pairs k with k mod N = I (0 <= I < N); default: SLURM_ARRAY_TASK_ID and "
       "SLURM_ARRAY_TASK_COUNT when set, else all pairs"},
      {"jobs", "N",
       "pairs computed at once, each in a process of its own on its share of the threads (default: one pair "
       "per thread, as many as the free memory holds)"},
      {"threads", "N", "threads in all (default: the processors this process may use)"},
      {"color", nullptr, "also write a colour-wheel picture of each forward flow (<stem>.color.png)"},
  };
  for (const OptionSpec& o : modelOptions()) options.push_back(o);
  return options;
}

int runPairs(const char* name, std::vector<PairJob> jobs, const CCommandLine& args) {
  const ModelParams params = modelParams(args);
  const Shard shard = shardOf(args);
  const int threadsGiven = threadOption(args);
  const int jobsGiven = args.integer("jobs", 0);
  // integer() gives 0 both for a missing option and for "--jobs 0"; has() tells them apart, and
  // later 0 means that defaultJobs chooses.
  if (args.has("jobs") && jobsGiven < 1) throw UsageError{"--jobs must be at least 1"};

  // The same output named twice would be written by two pairs: the later one is refused, in every shard alike.
  std::set<std::string> seen;
  // Names are compared in normalised form, so "out/./a.flo" and "out/a.flo" clash. This is purely
  // textual: links are not followed.
  for (PairJob& job : jobs)
    for (const std::string& file : job.outputs.files())
      if (job.problem.empty() && !seen.insert(fs::path(file).lexically_normal().string()).second)
        job.problem = job.frame1 + " " + job.frame2 + ": its output " + file + " is also an earlier pair's";

  // With shard 1/4 this picks pairs 1, 5, 9 and so on, which spreads neighbouring pairs over the
  // shards.
  std::vector<PairJob> mine;
  for (std::size_t k = 0; k < jobs.size(); ++k)
    if (static_cast<int>(k % shard.count) == shard.index) mine.push_back(jobs[k]);
  // The pointers refer to elements of mine, which must not grow or be reordered from here on.
  std::vector<const PairJob*> todo;
  std::size_t skipped = 0;
  for (const PairJob& job : mine) {
    if (job.problem.empty() && complete(job))
      ++skipped;
    else
      todo.push_back(&job);
  }

  const int threads = threadsGiven > 0 ? threadsGiven : device::hostThreads();
  const int workers = todo.empty()    ? 0
                      : jobsGiven > 0 ? std::min<int>(jobsGiven, static_cast<int>(todo.size()))
                                      : defaultJobs(threads, todo.size(), *todo.front());
  const double start = now();
  Progress progress(name, todo.size());
  std::map<pid_t, std::pair<const PairJob*, int>> running;  // worker: its pair and its slot
  std::vector<double> started(std::max(workers, 1), 0.0);
  std::vector<bool> slotBusy(std::max(workers, 1), false);
  std::size_t next = 0, computed = 0, failed = 0;
  while (next < todo.size() || !running.empty()) {
    while (next < todo.size() && static_cast<int>(running.size()) < workers) {
      const PairJob* job = todo[next++];
      // A refused entry is reported at once and takes neither a slot nor a process.
      if (!job->problem.empty()) {
        progress.finished(*job, false, 0.0, "");
        ++failed;
        continue;
      }
      // A free slot exists because fewer workers run than there are slots. Ten threads over four
      // workers give shares of 3, 3, 2 and 2; with more workers than threads each still gets one.
      const int slot = static_cast<int>(std::find(slotBusy.begin(), slotBusy.end(), false) - slotBusy.begin());
      // Slot s gets an equal share of the threads, the first ones one more when they do not divide evenly.
      const int share = std::max(1, threads / workers + (slot < threads % workers ? 1 : 0));
      // The child inherits a copy of the stdio buffers and flushes it in workOn, so text still
      // waiting here would be printed twice.
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t pid = fork();
      // workOn does not return, so the child never goes on with the parent's loop.
      if (pid == 0) workOn(*job, params, share);
      if (pid < 0) {
        progress.finished(*job, false, 0.0, "no worker process could be started");
        ++failed;
        continue;
      }
      slotBusy[slot] = true;
      started[slot] = now();
      running[pid] = {job, slot};
    }
    // Nothing to wait for when the remaining entries were refused or could not be started; the
    // outer condition then decides whether to go on.
    if (running.empty()) continue;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    const auto it = running.find(pid);
    // A result that names no known worker, such as -1 from an interrupted wait, changes no count,
    // and the loop tries again.
    if (it == running.end()) continue;
    // A worker killed by a signal has no exit status, so WIFEXITED is asked first.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const int slot = it->second.second;
    const std::string reason = WIFSIGNALED(status) ? "its worker ended by signal " + std::to_string(WTERMSIG(status))
                                                   : "see the message above";
    progress.finished(*it->second.first, ok, now() - started[slot], reason);
    // Frees the slot, and with it its share of the threads, for the next pair.
    slotBusy[slot] = false;
    running.erase(it);
    ok ? ++computed : ++failed;
  }
  progress.end();
  const double seconds = now() - start;
  // computed, skipped and failed add up to the pairs of this shard. The rate counts only the pairs
  // computed in this run.
  std::printf(
      "%s: %zu pairs in shard %d/%d: %zu computed, %zu complete before, %zu failed; %.1f s, %.3f pairs/s "
      "(%d at once)\n",
      name, mine.size(), shard.index, shard.count, computed, skipped, failed, seconds,
      seconds > 0.0 ? computed / seconds : 0.0, workers);
  return failed > 0 ? 1 : 0;
}
