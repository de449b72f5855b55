// The host backend's threads: the default count from affinity and control-group quota, the explicit count, and
// the pool's loops and shared calls, and the reversed launch order that the thread-count tests use.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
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
};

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
#ifdef TEZMAR_ADDRESS_SANITIZER
  GTEST_SKIP() << "under AddressSanitizer a thread started in the child of a threaded process can hang in the "
                  "sanitizer's own thread registry";
#endif
#ifdef TEZMAR_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer refuses to start threads in the child of a threaded process";
#endif
  device::setHostThreads(3);
  parallelFor(64, 3, [](long, long) {});  // the parent's workers exist
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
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
    _exit(!covered ? 1 : ran.size() < 2 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a piece ran twice or never; 2: the child ran on one thread";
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

}  // namespace
