// The whole program on a shared machine: wall time of the command-line run on a Middlebury pair with 1 CPU and
// with all CPUs of this benchmark's affinity mask, idle and beside as many busy processes as CPUs (each pinned to
// one of them), runs interleaved. The program picks its thread count from its affinity mask. With a peer
// program (another build of the driver) every run of ours is paired with one of the peer's in the same
// setting.
//   bench_threads [--peer <program>] [--runs <n>] [sequence]   (default Grove2, 5 runs)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<int> allowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Processes that spin on one CPU each until they are killed.
std::vector<pid_t> startBusy(const std::vector<int>& cpus) {
  std::vector<pid_t> pids;
  for (int c : cpus) {
    const pid_t pid = fork();
    if (pid == 0) {
      pin({c});
      for (volatile unsigned long i = 0;; i = i + 1) {
      }
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stopBusy(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// Wall milliseconds of `program frame10.ppm frame11.ppm` in `folder` on the CPUs given; negative on failure.
double timeRun(const std::string& program, const std::string& folder, const std::vector<int>& cpus) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    pin(cpus);
    if (chdir(folder.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execl(program.c_str(), program.c_str(), "frame10.ppm", "frame11.ppm", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Setting {
  std::vector<int> cpus;
  bool busy;
};

}  // namespace

int main(int argc, char** argv) {
  std::string peer, sequence = "Grove2";
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--peer" && i + 1 < argc) {
      peer = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a[0] != '-') {
      sequence = a;
    } else {
      std::fprintf(stderr, "usage: %s [--peer <program>] [--runs <n>] [sequence]\n", argv[0]);
      return 1;
    }
  }
  const std::vector<int> cpus = allowedCpus();
  if (cpus.empty()) return 1;
  // The program writes its flow beside the first frame: run it on copies.
  std::string pattern = (std::filesystem::temp_directory_path() / "bench_threads_XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::string folder = pattern;
  const std::string source = std::string(TEZMAR_DATA_DIR) + "/middlebury/" + sequence + "/";
  try {
    for (const char* f : {"frame10.ppm", "frame11.ppm"}) std::filesystem::copy_file(source + f, folder + "/" + f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  const std::vector<Setting> settings = {{{cpus[0]}, false}, {cpus, false}, {{cpus[0]}, true}, {cpus, true}};
  std::vector<std::string> programs = {TEZMAR_CLI};
  if (!peer.empty()) programs.push_back(peer);
  // times[setting][program]
  std::vector<std::vector<std::vector<double>>> times(settings.size(), std::vector<std::vector<double>>(2));
  for (int r = 0; r < runs; ++r)
    for (size_t s = 0; s < settings.size(); ++s) {
      const std::vector<pid_t> busy = settings[s].busy ? startBusy(settings[s].cpus) : std::vector<pid_t>{};
      // The programs take turns at running first, so that neither always meets the machine just after the
      // busy processes start or the other program ends.
      for (size_t k = 0; k < programs.size(); ++k) {
        const size_t p = (k + r) % programs.size();
        const double ms = timeRun(programs[p], folder, settings[s].cpus);
        if (ms < 0) {
          stopBusy(busy);
          std::fprintf(stderr, "%s failed\n", programs[p].c_str());
          return 1;
        }
        times[s][p].push_back(ms);
      }
      stopBusy(busy);
    }
  std::filesystem::remove_all(folder);

  std::printf("%s, median wall ms of %d interleaved runs\n", sequence.c_str(), runs);
  std::printf("%-6s %-6s %12s", "cpus", "busy", "tezmar");
  if (!peer.empty()) std::printf(" %12s %12s", "peer", "tezmar/peer");
  std::printf("\n");
  double m[4][2];
  for (size_t s = 0; s < settings.size(); ++s) {
    for (size_t p = 0; p < programs.size(); ++p) m[s][p] = median(times[s][p]);
    const size_t n = settings[s].cpus.size();
    std::printf("%-6zu %-6zu %12.1f", n, settings[s].busy ? n : size_t(0), m[s][0]);
    if (!peer.empty()) std::printf(" %12.1f %12.2f", m[s][1], m[s][0] / m[s][1]);
    std::printf("\n");
  }
  for (size_t p = 0; p < programs.size(); ++p)
    std::printf("%-6s busy/idle at %zu cpus %.2fx, at 1 cpu %.2fx; speed-up %zu cpus / 1 cpu %.2fx (%.0f%%)\n",
                p == 0 ? "tezmar" : "peer", cpus.size(), m[3][p] / m[1][p], m[2][p] / m[0][p], cpus.size(),
                m[0][p] / m[1][p], 100.0 * m[0][p] / m[1][p] / cpus.size());
  return 0;
}
