// tezmar-tools: the everyday toolkit beside the system's command line. Subcommands compute flow from image
// files, draw flow as colour pictures, evaluate flow against ground truth, and run sequences and batches.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "driver/tools/Subcommands.h"

namespace {

const Tool* const* tools() {
  static const Tool* const all[] = {&computeTool(), &vizTool(), &evalTool(), &sequenceTool(), &batchTool(), nullptr};
  return all;
}

void printOverview() {
  std::printf("Usage: tezmar-tools SUBCOMMAND ARGUMENTS... (SUBCOMMAND --help for its options)\n\n");
  for (const Tool* const* t = tools(); *t; ++t)
    std::printf("  tezmar-tools %s %s\n", (*t)->command.name, (*t)->command.synopsis);
}

int run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    printOverview();
    return argc < 2 ? 2 : 0;
  }
  for (const Tool* const* t = tools(); *t; ++t) {
    if (std::strcmp(argv[1], (*t)->command.name) != 0) continue;
    const CCommandLine args((*t)->command, argc, argv, 2);
    if (args.help()) {
      std::fputs(helpText((*t)->command).c_str(), stdout);
      return 0;
    }
    return (*t)->run(args);
  }
  throw UsageError{std::string("unknown subcommand \"") + argv[1] + "\" (tezmar-tools --help lists them)"};
}

}  // namespace

int main(int argc, char** argv) {
  // The library's refusals have written their message when raised; the tool adds nothing but the status.
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tezmar-tools: %s\n", e.message.c_str());
    return 2;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    // A pair's steps name themselves (EOutOfMemory); this is a failed allocation elsewhere in the subcommand.
    std::fprintf(stderr, "tezmar-tools: %s: out of memory\n", argc > 1 ? argv[1] : "");
    return 1;
  } catch (...) {
    std::fflush(stdout);
    return 1;
  }
}
