// The subcommands of tezmar-tools. Each returns the exit status: 0 when everything succeeded, 1 when a pair
// or step failed (with a message for each failure); usage errors are thrown as UsageError (status 2).
#pragma once

#include "driver/tools/CommandLine.h"

struct Tool {
  Subcommand command;
  int (*run)(const CCommandLine& args);
};

const Tool& computeTool();
const Tool& vizTool();
const Tool& evalTool();
const Tool& sequenceTool();
const Tool& batchTool();
