// The host backend's threads: the default count from affinity and control-group quota, the explicit count, and
// the pool's loops and shared calls, and the reversed launch order that the thread-count tests use.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
#include "gpu/device/StencilLaunch.h"
#include "gpu/device/Team.h"
#include "gpu/device/host/CpuBudget.h"
#include "gpu/device/host/ThreadPool.h"
#include "sanitizer_build.h"
#include "test_util.h"

namespace {

using namespace device::host;

struct QuotaCase {
  const char* name;
  std::string cgroup;                                      // the content of /proc/self/cgroup
  std::vector<std::pair<std::string, std::string>> files;  // path under the mount root, content
  int cpus;
};

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, GivesTheTightestWholeCpus) {
  const testutil::TempDir dir;
  const std::string root = dir.file("fs");
  for (const auto& [path, content] : GetParam().files) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    testutil::writeBytes(root + path, content);
  }
  testutil::writeBytes(dir.file("cgroup"), GetParam().cgroup);
  EXPECT_EQ(cgroupCpuLimit(dir.file("cgroup"), root), GetParam().cpus);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupQuota,
    ::testing::Values(
        QuotaCase{"V2NoLimit", "0::/job\n", {{"/job/cpu.max", "max 100000\n"}}, 0},
        QuotaCase{"V2FractionRoundsUp", "0::/job\n", {{"/job/cpu.max", "250000 100000\n"}}, 3},
        QuotaCase{"V2ParentIsTighter",
                  "0::/a/b\n",
                  {{"/a/b/cpu.max", "800000 100000\n"}, {"/a/cpu.max", "200000 100000\n"}},
                  2},
        QuotaCase{"V2LimitAtTheMountRoot", "0::/outside/the/namespace\n", {{"/cpu.max", "50000 100000\n"}}, 1},
        QuotaCase{
            "V1CpuController",
            "3:cpuset:/\n2:cpu,cpuacct:/job\n",
            {{"/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"}, {"/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
            4},
        QuotaCase{
            "V1NoQuota", "1:cpu:/\n", {{"/cpu/cpu.cfs_quota_us", "-1\n"}, {"/cpu/cpu.cfs_period_us", "100000\n"}}, 0},
        QuotaCase{"MalformedFilesSetNoLimit",
                  "0::/job\n1:cpu:/\n",
                  {{"/job/cpu.max", "lots 100000\n"},
                   {"/cpu/cpu.cfs_quota_us", "20000 extra\n"},
                   {"/cpu/cpu.cfs_period_us", "0\n"}},
                  0},
        QuotaCase{"NoFiles", "0::/job\n", {}, 0}),
    [](const testing::TestParamInfo<QuotaCase>& info) { return std::string(info.param.name); });

TEST(CpuBudget, MissingMembershipFileSetsNoLimit) {
  const testutil::TempDir dir;
  EXPECT_EQ(cgroupCpuLimit(dir.file("absent"), dir.file("fs")), 0);
}

class HostThreads : public ::testing::Test {
protected:
  void TearDown() override { device::setHostThreads(0); }
  testutil::HostBackendOnly host_;
};

// Why threads cannot be started in the child of a threaded process under this build's sanitizer, or null.
const char* forkedThreadsUnsupported() {
#if defined(TEZMAR_ADDRESS_SANITIZER)
  return "under AddressSanitizer a thread started in the child of a threaded process can hang in the sanitizer's "
         "own thread registry";
#elif defined(TEZMAR_THREAD_SANITIZER)
  return "ThreadSanitizer refuses to start threads in the child of a threaded process";
#else
  return nullptr;
#endif
}

// Runs child() in a forked child of this process once its pool has workers, and returns the exit status that
// child() returns there, or -1 when the child did not exit.
template <class F>
int forkedChildStatus(const F& child) {
  device::setHostThreads(3);
  parallelFor(64, 3, [](long, long) {});  // the parent's workers exist
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The default follows the affinity mask (here narrowed to one CPU); an explicit count wins over it.
TEST_F(HostThreads, DefaultFollowsTheAffinityAndAnExplicitCountWins) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(usableCpus(), 1);
  device::setHostThreads(0);
  EXPECT_EQ(device::hostThreads(), 1);
  device::setHostThreads(3);
  EXPECT_EQ(device::hostThreads(), 3);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);

  device::setHostThreads(-2);
  EXPECT_EQ(device::hostThreads(), usableCpus());
  EXPECT_LE(usableCpus(), CPU_COUNT(&saved));
  device::setHostThreads(100000);
  EXPECT_EQ(device::hostThreads(), kMaxThreads);
}

// The pieces are fixed and cover [0, n) once, whatever the count and whichever thread runs them.
TEST_F(HostThreads, ParallelForCoversTheRangeInFixedPieces) {
  for (int threads : {1, 2, 3, 7}) {
    device::setHostThreads(threads);
    for (long n : {1L, 5L, 1000L}) {
      std::vector<int> hits(n, 0);
      std::atomic<int> calls{0};
      parallelFor(n, threads, [&](long b, long e) {
        for (long i = b; i < e; ++i) ++hits[i];
        ++calls;
      });
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n) << threads << " threads, " << n;
      EXPECT_EQ(calls, threads == 1 ? 1 : std::min<long>(kPiecesPerThread * threads, n)) << threads << ", " << n;
    }
  }
}

// The call returns only once every thread that joined it has left, so the body's state may live on the caller's
// stack.
TEST_F(HostThreads, SharedCallWaitsForEveryThreadThatJoined) {
  device::setHostThreads(4);
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> inside{0}, entered{0};
    WorkCounter counter(64);
    runShared(4, [&] {
      ++inside;
      ++entered;
      for (long i; counter.claim(i);) std::this_thread::yield();
      std::this_thread::yield();
      --inside;
    });
    ASSERT_EQ(inside, 0) << "round " << round;
    ASSERT_GE(entered, 1);
    ASSERT_LE(entered, 4);
  }
}

// The threads of a call have distinct member indices below its thread count, the caller 0, and a worker keeps
// its index from one call to the next, so that the shares of a split go to the same threads each time.
TEST_F(HostThreads, MembersOfACallHaveDistinctLastingIndices) {
  device::setHostThreads(4);
  std::map<std::thread::id, int> seen;
  for (int round = 0; round < 50; ++round) {
    std::mutex m;
    std::vector<int> indices;
    std::map<std::thread::id, int> byThread;
    WorkCounter counter(64);
    runShared(4, [&] {
      {
        std::lock_guard<std::mutex> lock(m);
        indices.push_back(memberIndex());
        byThread[std::this_thread::get_id()] = memberIndex();
      }
      for (long i; counter.claim(i);) std::this_thread::yield();
    });
    std::sort(indices.begin(), indices.end());
    ASSERT_TRUE(std::adjacent_find(indices.begin(), indices.end()) == indices.end()) << "round " << round;
    ASSERT_LT(indices.back(), 4);
    EXPECT_EQ(byThread[std::this_thread::get_id()], 0);
    for (const auto& [thread, index] : byThread) {
      const auto earlier = seen.emplace(thread, index).first;
      EXPECT_EQ(earlier->second, index) << "round " << round;
    }
  }
  EXPECT_EQ(memberIndex(), 0);
}

// The CPUs each member of the calls of a pool of `threads` may run on, over many calls (a worker that joined none
// is missing).
std::map<int, std::vector<int>> memberCpus(int threads) {
  device::setHostThreads(threads);
  std::mutex m;
  std::map<int, std::vector<int>> cpus;
  for (int round = 0; round < 50; ++round) {
    WorkCounter counter(64);
    runShared(threads, [&] {
      const std::vector<int> mine = affinityList();
      {
        std::lock_guard<std::mutex> lock(m);
        cpus[memberIndex()] = mine;
      }
      for (long i; counter.claim(i);) std::this_thread::yield();
    });
  }
  return cpus;
}

// With one thread per CPU of the mask every worker runs on a CPU of its own and the calling thread stays free;
// with another count the workers run anywhere in the mask again. Checked in a forked child, whose pool makes its
// workers anew, pinned from its first call on.
TEST_F(HostThreads, WorkersHaveCpusOfTheirOwnOnlyWithOneThreadPerCpu) {
  if (const char* why = forkedThreadsUnsupported()) GTEST_SKIP() << why;
  const std::vector<int> mask = affinityList();
  if (mask.size() < 3) GTEST_SKIP() << "needs three CPUs";
  const int n = static_cast<int>(mask.size());
  const int status = forkedChildStatus([&] {
    const std::map<int, std::vector<int>> onePerCpu = memberCpus(n);
    std::set<int> own;
    for (const auto& [member, cpus] : onePerCpu) {
      if (member == 0 && cpus != mask) return 1;
      if (member != 0 && cpus.size() != 1) return 2;
      if (member != 0) own.insert(cpus[0]);
    }
    if (onePerCpu.size() < 2 || own.size() != onePerCpu.size() - 1) return 3;  // distinct CPUs
    for (const auto& [member, cpus] : memberCpus(n - 1))
      if (cpus != mask) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: the calling thread was pinned, 2: a worker had more than one CPU, 3: two workers "
                          "shared a CPU, 4: a worker stayed pinned with fewer threads";
}

// The pool's threads keep the scheduling policy and the nice value of the thread that made them (they only ask
// for shorter time slices): a program run under `nice` or as a batch job is not raised by the library. Checked in
// a forked child, whose pool makes its threads anew after the child has changed its own settings.
TEST_F(HostThreads, WorkersKeepTheNiceValueAndPolicyOfTheirMaker) {
  if (const char* why = forkedThreadsUnsupported()) GTEST_SKIP() << why;
  const int status = forkedChildStatus([] {
    const sched_param batch{0};
    if (setpriority(PRIO_PROCESS, 0, 3) != 0 || sched_setscheduler(0, SCHED_BATCH, &batch) != 0) return 3;
    std::mutex m;
    std::map<std::thread::id, std::pair<int, int>> seen;  // nice value and policy of each thread that ran
    WorkCounter counter(1);
    runShared(3, [&] {
      {
        std::lock_guard<std::mutex> lock(m);
        seen[std::this_thread::get_id()] = {getpriority(PRIO_PROCESS, 0), sched_getscheduler(0)};
      }
      long i;
      if (!counter.claim(i)) return;
      // The first thread waits (up to 2 s) for a second one, so that a worker is seen.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < deadline) {
        {
          std::lock_guard<std::mutex> lock(m);
          if (seen.size() > 1) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    if (seen.size() < 2) return 2;
    for (const auto& entry : seen)
      if (entry.second != std::make_pair(3, int(SCHED_BATCH))) return 1;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: a thread runs with another nice value or policy; 2: no worker ran; 3: the child could "
                          "not lower its own priority";
}

// The calling thread's time slice, policy and nice value, as the kernel reports them (0 slice: the default).
struct Scheduling {
  uint64_t slice = 0;
  uint32_t policy = 0;
  int nice = 0;
  bool known = false;  // the kernel answered
  bool operator==(const Scheduling& o) const { return slice == o.slice && policy == o.policy && nice == o.nice; }
};
Scheduling scheduling() {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  const bool known = syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) == 0;
  return {attr.runtime, attr.policy, attr.nice, known};
}

// A computation's short slices last while it holds them, nested too, keep the thread's policy and nice value, and
// are not asked for on one thread.
TEST_F(HostThreads, ShortSlicesLastForTheirScopeOnly) {
  Scheduling before, inside, afterNested, after, single;
  std::thread([&] {
    setpriority(PRIO_PROCESS, 0, 2);  // this thread's own nice value
    device::setHostThreads(3);
    before = scheduling();
    {
      const ShortSlices slices;
      inside = scheduling();
      { const ShortSlices nested; }
      afterNested = scheduling();
    }
    after = scheduling();
    device::setHostThreads(1);
    {
      const ShortSlices slices;
      single = scheduling();
    }
  }).join();
  if (!before.known) GTEST_SKIP() << "the kernel does not tell a thread's scheduling attributes";
  EXPECT_EQ(before.nice, 2);
  EXPECT_TRUE(after == before);
  EXPECT_TRUE(single == before);
  EXPECT_TRUE(afterNested == inside);
  EXPECT_EQ(inside.policy, before.policy);
  EXPECT_EQ(inside.nice, before.nice);
  if (inside.slice == before.slice) GTEST_SKIP() << "the kernel does not report a thread's own time slice";
  EXPECT_EQ(inside.slice, 100000u);
}

// A loop inside a loop, and loops from two application threads at once, run to completion.
TEST_F(HostThreads, NestedAndConcurrentCallsComplete) {
  device::setHostThreads(3);
  std::vector<int> inner(12, 0);
  parallelFor(12, 3, [&](long b, long e) {
    for (long k = b; k < e; ++k) parallelFor(10, 3, [&](long i0, long i1) { inner[k] += static_cast<int>(i1 - i0); });
  });
  EXPECT_EQ(inner, std::vector<int>(12, 10));

  std::vector<long> sums(2, 0);
  auto work = [&](int k) {
    for (int round = 0; round < 200; ++round) {
      std::vector<int> hits(512, 0);
      parallelFor(512, 3, [&](long b, long e) {
        for (long i = b; i < e; ++i) hits[i] = 1;
      });
      sums[k] += std::count(hits.begin(), hits.end(), 1);
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_EQ(sums, std::vector<long>(2, 200 * 512));
}

// The child of a fork has only the forking thread: the pool makes new workers there instead of waiting for, or
// counting on, the parent's (programs that fork one worker process per job rely on it).
TEST_F(HostThreads, ForkedChildRunsOnThreadsOfItsOwn) {
  if (const char* why = forkedThreadsUnsupported()) GTEST_SKIP() << why;
  const int status = forkedChildStatus([] {
    std::mutex m;
    std::set<std::thread::id> ran;
    std::vector<int> hits(48, 0);
    parallelFor(48, 3, [&](long b, long e) {
      for (long i = b; i < e; ++i) ++hits[i];
      {
        std::lock_guard<std::mutex> lock(m);
        ran.insert(std::this_thread::get_id());
      }
      // Each piece waits (up to 2 s) until a second thread has run one, so a slowly started worker still
      // counts and a child without workers is seen.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(m);
          if (ran.size() > 1) break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const bool covered = std::count(hits.begin(), hits.end(), 1) == 48;
    return !covered ? 1 : ran.size() < 2 ? 2 : 0;
  });
  EXPECT_EQ(status, 0) << "1: a piece ran twice or never; 2: the child ran on one thread";
}

// A kernel that reads an element another element writes gives a different result in reversed launch order,
// which is what lets the thread-count tests catch it; a kernel that does not gives the same.
TEST_F(HostThreads, ReversedOrderShowsKernelsThatDependOnTheOrder) {
  struct RunningSum {  // out[i] = out[i - 1] + 1 along each row: depends on the order
    float* out;
    int width;
    TZ_HD void operator()(int x, int y) const { out[y * width + x] = x > 0 ? out[y * width + x - 1] + 1.0f : 1.0f; }
  };
  struct ColumnRunningSum {  // out[x, y] = out[x, y - 1] + 1: depends on the order of the rows
    float* out;
    int width;
    TZ_HD void operator()(int x, int y) const { out[y * width + x] = y > 0 ? out[(y - 1) * width + x] + 1.0f : 1.0f; }
  };
  struct Square {
    const float* in;
    float* out;
    int width;
    TZ_HD void operator()(int x, int y) const { out[y * width + x] = in[y * width + x] * in[y * width + x]; }
  };
  device::setHostThreads(1);  // forward order then runs the elements one after the other too
  const int w = 200, h = 100;
  auto run = [&](LaunchOrder order, auto kernelOf) {
    std::vector<float> in(w * h), out(w * h, 0.0f);
    for (int i = 0; i < w * h; ++i) in[i] = 0.5f * i;
    setLaunchOrder(order);
    device::launch2D(w, h, kernelOf(in.data(), out.data()));
    setLaunchOrder(LaunchOrder::Forward);
    return out;
  };
  auto rows = [&](const float*, float* out) { return RunningSum{out, w}; };
  auto columns = [&](const float*, float* out) { return ColumnRunningSum{out, w}; };
  auto square = [&](const float* in, float* out) { return Square{in, out, w}; };
  EXPECT_NE(run(LaunchOrder::Forward, rows), run(LaunchOrder::Reversed, rows));
  EXPECT_NE(run(LaunchOrder::Forward, columns), run(LaunchOrder::Reversed, columns));
  EXPECT_EQ(run(LaunchOrder::Forward, square), run(LaunchOrder::Reversed, square));
}

// The host form of a row's inner columns (aligned blocks, with the end blocks overlapping them) computes every
// column 1 .. n and no other, at the widths around its block sizes.
TEST_F(HostThreads, InnerColumnsComputeEveryInnerColumnAndNoOther) {
  struct Mark {  // column i + 1 of row y gets its column number
    float* out;
    int pitch;
    TZ_HD void operator()(int i, int y) const { out[y * pitch + i + 1] = float(i + 1); }
  };
  for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 300}) {
    const int pitch = n + 18, y = 1;
    std::vector<float> out(3 * pitch, -1.0f);
    innerColumns(Mark{out.data(), pitch}, y, n);
    for (int x = 0; x < 3 * pitch; ++x) {
      const bool inner = x >= y * pitch + 1 && x <= y * pitch + n;
      EXPECT_EQ(out[x], inner ? float(x - y * pitch) : -1.0f) << "n = " << n << ", element " << x;
    }
  }
}

// A block kernel of 8 threads: every third block leaves at once; the others fill their slots with 10 b + t, shift
// them down by one (the last slot gets 0) and write the shifted slots and their sum. The sound form reads the
// next slot into a per-thread value after a barrier and writes it back after another; the racy forms read the
// slot that the next thread writes in the same phase, or before the barrier that ends its filling.
enum class Shift { Sound, WithinAPhase, BeforeTheBarrier };
template <Shift kShift>
struct ShiftAndSum {
  static constexpr int kThreads = 8;
  static constexpr int kOut = kThreads + 1;
  struct Shared {
    int v[kThreads];
    int skip;
  };
  int* out;
  template <class Team>
  TZ_HD void operator()(const Team& team) const {
    auto& sh = team.shared();
    const int b = team.block();
    team.forEachThread([&](int t) {
      if (t == 0) sh.skip = b % 3 == 2;
    });
    team.barrier();
    if (sh.skip) return;
    team.forEachThread([&](int t) { sh.v[t] = 10 * b + t; });
    if (kShift != Shift::BeforeTheBarrier) team.barrier();
    if (kShift == Shift::WithinAPhase) {
      team.forEachThread([&](int t) { sh.v[t] = t + 1 < kThreads ? sh.v[t + 1] : 0; });
      team.barrier();
    } else {
      device::PerThread<Team, int> next;
      team.forEachThread([&](int t) { next[t] = t + 1 < kThreads ? sh.v[t + 1] : 0; });
      team.barrier();
      team.forEachThread([&](int t) { sh.v[t] = next[t]; });
      team.barrier();  // inside the scope of `next`: the host runs the phase that reads it here
    }
    team.forEachThread([&](int t) { out[b * kOut + t] = sh.v[t]; });
    team.barrier();
    device::treeReduce(team, sh.v, [](int x, int y) { return x + y; });
    team.forEachThread([&](int t) {
      if (t == 0) out[b * kOut + kThreads] = sh.v[0];
    });
    team.barrier();
  }
};

// Threads of a block see each other's writes after a barrier only: the sound kernel gives its values on any
// thread count and with the threads in reverse, skipped blocks write nothing, and each racy form gives other
// values in one of the two orders.
TEST_F(HostThreads, BlockKernelThreadsMeetAtBarriers) {
  const int blocks = 2100;  // enough threads in all for the launch to spread over the pool
  constexpr int kOut = ShiftAndSum<Shift::Sound>::kOut;
  auto run = [&](auto kernel, int threads, LaunchOrder order) {
    std::vector<int> out(blocks * kOut, -1);
    kernel.out = out.data();
    device::setHostThreads(threads);
    setLaunchOrder(order);
    device::launchTeams(blocks, kernel);
    setLaunchOrder(LaunchOrder::Forward);
    return out;
  };
  std::vector<int> expected(blocks * kOut, -1);
  for (int b = 0; b < blocks; ++b) {
    if (b % 3 == 2) continue;
    int sum = 0;
    for (int t = 0; t < 8; ++t) sum += expected[b * kOut + t] = t < 7 ? 10 * b + t + 1 : 0;
    expected[b * kOut + 8] = sum;
  }
  for (int threads : {1, 3, 0}) EXPECT_EQ(run(ShiftAndSum<Shift::Sound>{}, threads, LaunchOrder::Forward), expected);
  EXPECT_EQ(run(ShiftAndSum<Shift::Sound>{}, 0, LaunchOrder::Reversed), expected);
  auto caught = [&](auto racy) {
    return run(racy, 0, LaunchOrder::Forward) != expected || run(racy, 0, LaunchOrder::Reversed) != expected;
  };
  EXPECT_TRUE(caught(ShiftAndSum<Shift::WithinAPhase>{}));
  EXPECT_TRUE(caught(ShiftAndSum<Shift::BeforeTheBarrier>{}));
}

// A body whose last phase is not followed by a barrier is refused: on the host that phase would run after the
// body's locals are gone.
struct NoFinalBarrier {
  static constexpr int kThreads = 4;
  struct Shared {};
  int* out;
  template <class Team>
  TZ_HD void operator()(const Team& team) const {
    team.forEachThread([&](int t) { out[t] = t; });
  }
};

class HostThreadsDeathTest : public HostThreads {};

TEST_F(HostThreadsDeathTest, BlockKernelEndingWithoutABarrierIsReported) {
  int out[4];
  EXPECT_EXIT(device::launchTeams(1, NoFinalBarrier{out}), ::testing::ExitedWithCode(1),
              "in file 'Launch' .*a block kernel ended without a barrier");
}

}  // namespace
