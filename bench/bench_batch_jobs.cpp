// tezmar-tools batch over the eight Middlebury pairs, one pair per usable thread at once (the default) against
// one pair at a time on all of them: median wall time and pairs per second of each, the two alternating, and
// the throughput ratio.
//   bench_batch_jobs [rounds [preset]]   (defaults 3, fast)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

namespace fs = std::filesystem;

// Seconds of one batch run into a fresh output folder; negative when the run failed.
double timeBatch(const std::string& list, const std::string& out, const std::string& options) {
  fs::remove_all(out);
  const std::string command = std::string(TEZMAR_TOOLS) + " batch " + list + " " + out + " " + options + " >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 ? seconds : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (argc > 1 && !bench::parseCount(argv[1], 100, rounds)) {
    std::fprintf(stderr, "usage: %s [rounds [preset]]\n", argv[0]);
    return 2;
  }
  const std::string preset = argc > 2 ? argv[2] : "fast";
  if (!bench::requireData(argv[0])) return 1;

  const fs::path scratch = fs::temp_directory_path() / ("bench_batch_jobs_" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const std::string list = (scratch / "pairs.txt").string(), out = (scratch / "out").string();
  std::string text;
  for (const char* pair : bench::kMiddleburyPairs) {
    const std::string folder = bench::middleburyFolder() + "/" + pair;
    text += folder + "/frame10.ppm " + folder + "/frame11.ppm " + pair + ".flo\n";
  }
  std::FILE* file = std::fopen(list.c_str(), "w");
  if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) {
    std::fprintf(stderr, "%s: could not write %s\n", argv[0], list.c_str());
    return 1;
  }

  const int threads = bench::usableCores();
  const int pairs = static_cast<int>(sizeof bench::kMiddleburyPairs / sizeof *bench::kMiddleburyPairs);
  const std::string common = "--threads " + std::to_string(threads) + " --preset " + preset;
  const std::string perThread = common + " --jobs " + std::to_string(threads);
  const std::string oneAtATime = common + " --jobs 1";
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(timeBatch(list, out, perThread));
    b.push_back(timeBatch(list, out, oneAtATime));
    if (a.back() < 0 || b.back() < 0) {
      std::fprintf(stderr, "%s: a batch run failed\n", argv[0]);
      return 1;
    }
  }
  fs::remove_all(scratch);

  const double ma = bench::median(a), mb = bench::median(b);
  std::printf("%d Middlebury pairs, preset %s, %d usable threads, %d rounds (median wall time)\n", pairs,
              preset.c_str(), threads, rounds);
  std::printf("  --jobs %-2d (one thread each)   %8.2f s   %6.3f pairs/s\n", threads, ma, pairs / ma);
  std::printf("  --jobs 1  (%d threads)          %8.2f s   %6.3f pairs/s\n", threads, mb, pairs / mb);
  std::printf("  throughput ratio                %8.3f\n", mb / ma);
  return 0;
}
