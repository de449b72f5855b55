// Many frame pairs in a row, as `sequence` and `batch` run them: sharded over machines, resumable, each pair
// in a worker process of its own, several at once.
//
// Workers: device::setHostThreads is process-wide, so pairs computed at the same time need processes of their
// own: the runner forks one worker per pair (it never runs the pipeline itself, so no thread pool is forked),
// each on its share of the threads. A worker that crashes fails its pair only.
// Resume: every output is written to a temporary file that takes its name only when complete, so a file that
// exists is complete and an interrupted run leaves no partial file; a pair whose outputs all exist is skipped.
#pragma once

#include <string>
#include <vector>

#include "driver/tools/CommandLine.h"
#include "driver/tools/FramePair.h"

struct PairJob {
  std::string frame1, frame2;
  PairOutputs outputs;
  std::string problem;  // why the entry cannot be computed (a malformed list line, ...), or empty; the message
                        // names the entry
};

// The outputs of a pair whose forward flow goes to `forward` ("<stem>.flo" or "<stem>.png"): with `backward`
// also "<stem>.backward.<ext>" and "<stem>.consistency.png", with `colour` "<stem>.color.png".
PairOutputs derivedOutputs(const std::string& forward, bool backward, bool colour);

// Creates the output folder; refuses (UsageError) a path that cannot be one.
void makeOutputFolder(const std::string& folder);

// The options every pair runner takes: backward flow, colour pictures, shard, jobs, threads and the model
// options.
std::vector<OptionSpec> runnerOptions();

// Runs the jobs of this process's shard (--shard I/N, else SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT,
// else all): job k belongs to shard k mod N. Entries with a problem and failed pairs are reported; returns 1
// when any failed, else 0.
int runPairs(const char* name, std::vector<PairJob> jobs, const CCommandLine& args);
