// Our pipeline on one Middlebury pair with the machine to itself and beside as many busy processes as the
// process may use processors (children that spin, scheduled where the kernel likes): median wall times and the
// ratio busy/idle, at the library's default thread count and at a fixed small one. Idle and busy runs alternate.
//   bench_contention [sequence [repetitions [threads]]]   (defaults Grove2, 3, 4)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "gpu/device/Device.h"

namespace {

// The spinning children. Kept in a plain array so that the signal handler may stop them.
constexpr int kMaxChildren = 4096;
pid_t children[kMaxChildren];
volatile sig_atomic_t childCount = 0;

void stopChildren() {
  const int n = childCount;
  for (int i = 0; i < n; ++i) kill(children[i], SIGKILL);
  for (int i = 0; i < n; ++i) waitpid(children[i], nullptr, 0);
  childCount = 0;
}

void stopChildrenAndDie(int signal) {
  stopChildren();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// The argument that makes the benchmark a busy process (see startBusy).
const char* const kSpinArgument = "--spin";

[[noreturn]] void spin() {
  volatile unsigned long counter = 0;
  for (;;) counter = counter + 1;
}

// In the child of a fork: becomes a busy process. It runs a fresh image of the benchmark: a child that spun in the
// forked copy would keep the parent's pages shared copy-on-write, and each first write of the parent to one of them
// would then copy it (20,000 faults and a second of system time in the first busy run at 640x480, more than the
// competition itself cost).
[[noreturn]] void startBusy(pid_t parent) {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  // The child dies with the benchmark even when the benchmark itself is killed (kept across the exec).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  execl("/proc/self/exe", "bench_contention", kSpinArgument, static_cast<char*>(nullptr));
  // Only async-signal-safe calls here: the benchmark's threads may have held locks at the fork.
  static const char message[] = "bench_contention: a busy process could not run the benchmark's image\n";
  const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
  _exit(written < 0 ? 2 : 1);
}

// `count` busy processes while it lives.
class BusyProcesses {
public:
  explicit BusyProcesses(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) startBusy(parent);
      if (pid < 0) {
        std::fprintf(stderr, "bench_contention: could not start a busy process: %s\n", std::strerror(errno));
        stopChildren();
        std::exit(1);
      }
      children[childCount] = pid;
      childCount = childCount + 1;
    }
  }
  ~BusyProcesses() { stopChildren(); }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
};

struct Series {
  std::vector<double> idle, busy;
};

// Alternates runs alone and runs beside `busyCount` spinning processes.
Series measure(const CTensor<float>& first, const CTensor<float>& second, int repetitions, int busyCount) {
  Series series;
  CTensor<float> flow;
  for (int rep = 0; rep < repetitions; ++rep) {
    series.idle.push_back(bench::timeOurFlow(first, second, flow));
    BusyProcesses busy(busyCount);
    series.busy.push_back(bench::timeOurFlow(first, second, flow));
  }
  return series;
}

void printSeries(const char* label, int threads, const Series& s) {
  const double idle = bench::median(s.idle), busy = bench::median(s.busy);
  std::printf("%-16s %7d %10.1f %10.1f %9.2fx   busy runs:", label, threads, idle, busy, busy / idle);
  for (double ms : s.busy) std::printf(" %.0f", ms);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kSpinArgument) == 0) spin();
  std::string sequence = "Grove2";
  int repetitions = 3, fixedThreads = 4;
  if (argc > 1) sequence = argv[1];
  if (argc > 4 || (argc > 2 && !bench::parseCount(argv[2], 1000, repetitions)) ||
      (argc > 3 && !bench::parseCount(argv[3], 1024, fixedThreads))) {
    std::fprintf(stderr,
                 "usage: %s [sequence (default Grove2) [repetitions (1 to 1000, default 3) [threads "
                 "(1 to 1024, default 4)]]]\n",
                 argv[0]);
    return 1;
  }
  if (!bench::requireData(argv[0])) return 1;
  CTensor<float> first, second;
  if (!bench::loadPair(sequence, first, second, nullptr)) return 1;

  std::atexit(stopChildren);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, stopChildrenAndDie);

  const int cores = bench::usableCores();
  if (cores > kMaxChildren) {
    std::fprintf(stderr, "bench_contention: %d processors is more than the %d busy processes it can start\n", cores,
                 kMaxChildren);
    return 1;
  }
  const int defaultThreads = device::hostThreads();
  std::printf(
      "%s %dx%d: our pipeline alone and beside %d busy processes (one per usable processor); "
      "repetitions: %d, alternating\n\n",
      sequence.c_str(), first.xSize, first.ySize, cores, repetitions);
  std::printf("%-16s %7s %10s %10s %10s\n", "threads", "count", "idle ms", "busy ms", "busy/idle");
  // The library's own default first, before any explicit count replaces it.
  printSeries("default", defaultThreads, measure(first, second, repetitions, cores));
  device::setHostThreads(fixedThreads);
  printSeries("fixed", fixedThreads, measure(first, second, repetitions, cores));
  return 0;
}
