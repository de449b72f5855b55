// The host backend's thread pool: workers created on first use and kept, each with its own start word, woken
// only for the calls that want them. A call is a job that worker threads join while it is open; the calling
// thread closes it when its own part is done and waits only for the threads that joined.
#include "gpu/device/host/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gpu/device/host/CpuBudget.h"

namespace device {
namespace host {

namespace {

// How long a wait spins before it sleeps where the pool has one thread per CPU of the process's mask: long enough
// to span the calling thread's serial work between two parallel calls, so that a worker is still awake for the
// next one (a futex wake and the reschedule behind it cost tens of microseconds on virtual machines), short enough
// that a thread waiting for a descheduled one soon gives its core away. On 640x480 pairs on 15 threads, 5 us took
// 2.2 times as long as 100 us, and 100 us 1.08 - 1.1 times as long as 300 us; beside 15 busy processes 100 and
// 300 us gave the same within the noise.
constexpr auto kSpin = std::chrono::microseconds(300);
// The same where the pool has fewer or more threads than the mask has CPUs. There a longer spin gained nothing
// idle and lost beside busy processes: 4 threads on 15 CPUs beside 15 of them took 1.2 - 1.3 times as long with
// 300 us.
constexpr auto kShortSpin = std::chrono::microseconds(100);

// The time slice that the threads of a computation ask the scheduler for (Linux 6.12 and later; earlier kernels
// ignore it).
constexpr uint64_t kSliceNanoseconds = 100000;

// The first version of the kernel's struct sched_attr (its header clashes with the C library's sched.h).
struct SchedAttr {
  uint32_t size, sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime, sched_deadline, sched_period;
};
static_assert(sizeof(SchedAttr) == 48, "the kernel's first sched_attr layout");
constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK, the one flag kept

// Sets the calling thread's time slice (0: the kernel's default), keeping its scheduling policy and nice value;
// `previous`, unless null, gets the slice it had. Real-time and idle threads are left alone. False when nothing
// changed.
bool setTimeSlice(uint64_t nanoseconds, uint64_t* previous) {
#if defined(__linux__) && defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return false;
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return false;
  if (previous) *previous = attr.sched_runtime;
  attr.size = sizeof(attr);
  attr.sched_flags &= kResetOnFork;
  attr.sched_runtime = nanoseconds;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
  static_cast<void>(nanoseconds);
  static_cast<void>(previous);
  return false;
#endif
}

long futex(const std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

std::atomic<int> g_threads{0};         // 0: not chosen yet, the default applies
std::atomic<bool> g_onePerCpu{false};  // the pool has as many threads as the process's mask has CPUs
std::atomic<int> g_callerCpu{-1};      // the calling thread's CPU at its first call since the count was set
std::atomic<LaunchOrder> g_order{LaunchOrder::Forward};

// Sets the pool's thread count.
void setThreads(int n) {
  g_onePerCpu.store(n == affinityCpus(), std::memory_order_relaxed);
  g_callerCpu.store(-1, std::memory_order_relaxed);
  g_threads.store(n, std::memory_order_relaxed);
}

}  // namespace

void WaitWord::store(uint32_t value) {
  word_.store(value, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(&word_, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void WaitWord::waitWhile(uint32_t value) const {
  spinWhile([&] { return word_.load(std::memory_order_acquire) == value; },
            g_onePerCpu.load(std::memory_order_relaxed) ? kSpin : kShortSpin);
  while (word_.load(std::memory_order_acquire) == value) {
    // Announced before the last look at the word: a store after that look sees the sleeper and wakes it.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == value) futex(&word_, FUTEX_WAIT_PRIVATE, value);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

namespace {

thread_local bool t_inPool = false;
thread_local int t_member = 0;

class Pool {
public:
  void run(int threads, SharedBody body, const void* context) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (threads <= 1 || t_inPool || !lock.owns_lock()) return body(context);
    threads = grow(threads);
    if (g_callerCpu.load(std::memory_order_relaxed) < 0) g_callerCpu.store(sched_getcpu(), std::memory_order_relaxed);
    const uint32_t job = ++jobs_;
    const uint32_t lastLeft = left_.load();
    body_ = body;
    context_ = context;
    members_.store(uint64_t(job) << 32, std::memory_order_release);
    for (int i = 0; i < threads - 1; ++i) workers_[i]->start.store(job);
    // Closes the job however the caller's part ends (an exception included): from then on no thread joins, and
    // the call waits for those that did.
    struct Close {
      Pool& pool;
      uint32_t lastLeft;
      ~Close() {
        t_inPool = false;
        if (count(pool.members_.fetch_or(kClosed, std::memory_order_acq_rel)) != 0)
          while (pool.left_.load() == lastLeft) pool.left_.waitWhile(lastLeft);
      }
    } close{*this, lastLeft};
    t_inPool = true;
    body(context);
  }

  // In the child of a fork only the forking thread exists: the workers are forgotten (their records are left
  // alone, as a worker of the parent may have been using one) and new ones are made at the next call.
  void forgetWorkers() {
    for (auto& w : workers_) w.release();
    workers_.clear();
  }

private:
  // members_: the job number in the upper half, kClosed, and the number of pool threads in the job.
  static constexpr uint64_t kClosed = uint64_t(1) << 31;
  static uint64_t count(uint64_t m) { return m & (kClosed - 1); }

  struct alignas(64) Worker {
    WaitWord start;  // the number of the last job this worker was woken for
  };

  // Makes sure threads - 1 workers exist; returns the number of threads that can run (fewer when threads cannot
  // be created).
  int grow(int threads) {
    while (static_cast<int>(workers_.size()) < threads - 1) {
      auto w = std::make_unique<Worker>();
      w->start.store(jobs_);
      Worker* raw = w.get();
      const uint32_t seen = jobs_;
      const int member = static_cast<int>(workers_.size()) + 1;
      try {
        std::thread([this, raw, seen, member] {
          t_member = member;
          setTimeSlice(kSliceNanoseconds, nullptr);
          work(*raw, seen);
        }).detach();
      } catch (const std::system_error&) {
        break;
      }
      workers_.push_back(std::move(w));
    }
    return std::min(threads, static_cast<int>(workers_.size()) + 1);
  }

  // Joins job `job` unless it has been closed or another job has begun.
  bool join(uint32_t job) {
    uint64_t m = members_.load(std::memory_order_acquire);
    while ((m >> 32) == job && !(m & kClosed))
      if (members_.compare_exchange_weak(m, m + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

  void leave(uint32_t job) {
    const uint64_t m = members_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((m & kClosed) && count(m) == 0) left_.store(job);
  }

  // Runs every job worker w is woken for after job `seen`.
  void work(Worker& w, uint32_t seen) {
    t_inPool = true;
    const std::vector<int> mask = affinityList();
    bool pinned = false;
    for (;;) {
      w.start.waitWhile(seen);
      seen = w.start.load();
      if (!join(seen)) continue;
      place(mask, g_callerCpu.load(std::memory_order_relaxed), pinned);
      body_(context_);
      leave(seen);
    }
  }

  // While the pool has one thread per CPU of the mask the worker had when it was made, it runs on a CPU of its own:
  // member k on the k-th of the mask's CPUs other than `callerCpu`, the one the calling thread ran on at its first call
  // since the count was set (one snapshot, so that the workers' CPUs differ); otherwise anywhere in that mask. Left
  // free, the scheduler put threads of a call on the CPU of another (most preemptions of the calling thread beside busy
  // processes came from its own workers woken onto its CPU), and 15 threads beside 15 busy processes took 2.2x - 4.8x
  // their idle time, pinned 2.1x - 2.2x. Pools of other sizes stay free: pinned, the workers of several such processes
  // would all crowd onto the first CPUs of the mask.
  static void place(const std::vector<int>& mask, int callerCpu, bool& pinned) {
    const bool own = g_onePerCpu.load(std::memory_order_relaxed) && mask.size() > 1;
    if (own == pinned) return;
    if (own) {
      std::vector<int> others = mask;
      others.erase(std::remove(others.begin(), others.end(), callerCpu), others.end());
      if (others.size() == mask.size()) others.erase(others.begin());  // the caller is elsewhere: the first left
      setAffinity({others[static_cast<size_t>(t_member - 1) % others.size()]});
    } else {
      setAffinity(mask);
    }
    pinned = own;  // a refusal is not asked again at every call
  }

  std::mutex busy_;
  std::vector<std::unique_ptr<Worker>> workers_;
  uint32_t jobs_ = 0;
  SharedBody body_ = nullptr;  // the open job; written before it opens, read by threads that joined it
  const void* context_ = nullptr;
  std::atomic<uint64_t> members_{0};
  WaitWord left_;  // the job whose last member left after it closed
};

// Never destroyed: its workers run until the process ends.
Pool& pool() {
  static Pool* p = [] {
    Pool* created = new Pool;
    pthread_atfork(nullptr, nullptr, [] { pool().forgetWorkers(); });
    return created;
  }();
  return *p;
}

}  // namespace

int memberIndex() { return t_member; }

ShortSlices::ShortSlices() : changed_(poolThreads() > 1 && setTimeSlice(kSliceNanoseconds, &previous_)) {}

ShortSlices::~ShortSlices() {
  if (changed_) setTimeSlice(previous_, nullptr);
}

int poolThreads() {
  int n = g_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = usableCpus();
    setThreads(n);
  }
  return n;
}

void setPoolThreads(int n) { setThreads(n > 0 ? std::min(n, kMaxThreads) : usableCpus()); }

void runSharedErased(int threads, SharedBody body, const void* context) {
  pool().run(std::min(threads, poolThreads()), body, context);
}

void setLaunchOrder(LaunchOrder order) { g_order.store(order); }
LaunchOrder launchOrder() { return g_order.load(std::memory_order_relaxed); }

}  // namespace host
}  // namespace device
