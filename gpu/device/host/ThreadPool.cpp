// The host backend's thread pool: workers created on first use and kept, each with its own start word, woken
// only for the teams it belongs to.
#include "gpu/device/host/ThreadPool.h"

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gpu/device/host/CpuBudget.h"

namespace device {
namespace host {

namespace {

// How long a wait spins before it sleeps: long enough to catch the other threads of a pass that ends at about
// the same time, short enough that a thread waiting for a descheduled one soon gives its core away.
constexpr auto kSpin = std::chrono::microseconds(5);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long futex(const std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

std::atomic<int> g_threads{0};  // 0: not chosen yet, the default applies
std::atomic<LaunchOrder> g_order{LaunchOrder::Forward};

}  // namespace

void WaitWord::store(uint32_t value) {
  word_.store(value, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(&word_, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void WaitWord::waitWhile(uint32_t value) const {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; word_.load(std::memory_order_acquire) == value; ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
    cpuRelax();
  }
  while (word_.load(std::memory_order_acquire) == value) {
    // Announced before the last look at the word: a store after that look sees the sleeper and wakes it.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == value) futex(&word_, FUTEX_WAIT_PRIVATE, value);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

struct Team::Shared {
  int size = 1;
  std::atomic<int> arrived{0};
  WaitWord generation;
};

void Team::barrier() const {
  if (size_ <= 1) return;
  const uint32_t generation = shared_->generation.load();
  if (shared_->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
    shared_->arrived.store(0, std::memory_order_relaxed);
    shared_->generation.store(generation + 1);
  } else {
    shared_->generation.waitWhile(generation);
  }
}

namespace {

thread_local bool t_inTeam = false;

class Pool {
public:
  void run(int threads, TeamBody body, const void* context) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (threads <= 1 || t_inTeam || !lock.owns_lock()) return body(context, Team(0, 1, nullptr));
    threads = grow(threads);
    if (threads <= 1) return body(context, Team(0, 1, nullptr));
    shared_.size = threads;
    pending_.store(threads - 1, std::memory_order_relaxed);
    const uint32_t job = ++jobs_;
    for (int i = 1; i < threads; ++i) {
      Worker& w = *workers_[i - 1];
      w.body = body;
      w.context = context;
      w.size = threads;
      w.start.store(job);
    }
    t_inTeam = true;
    body(context, Team(0, threads, &shared_));
    t_inTeam = false;
    done_.waitWhile(job - 1);
  }

private:
  struct alignas(64) Worker {
    WaitWord start;  // the number of the last job handed to this worker
    TeamBody body = nullptr;
    const void* context = nullptr;
    int size = 0;
  };

  // Makes sure threads - 1 workers exist; returns the team size that can run (fewer when threads cannot be
  // created).
  int grow(int threads) {
    while (static_cast<int>(workers_.size()) < threads - 1) {
      auto w = std::make_unique<Worker>();
      w->start.store(jobs_);
      const int index = static_cast<int>(workers_.size()) + 1;
      Worker* raw = w.get();
      const uint32_t seen = jobs_;
      try {
        std::thread([this, raw, index, seen] { work(*raw, index, seen); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      workers_.push_back(std::move(w));
    }
    return std::min(threads, static_cast<int>(workers_.size()) + 1);
  }

  // Runs every job handed to worker w after job `seen`.
  void work(Worker& w, int index, uint32_t seen) {
    t_inTeam = true;
    for (;;) {
      w.start.waitWhile(seen);
      seen = w.start.load();
      w.body(w.context, Team(index, w.size, &shared_));
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.store(seen);
    }
  }

  std::mutex busy_;
  std::vector<std::unique_ptr<Worker>> workers_;
  uint32_t jobs_ = 0;
  Team::Shared shared_;
  std::atomic<int> pending_{0};
  WaitWord done_;  // the number of the last finished job
};

// Never destroyed: its workers run until the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

int poolThreads() {
  int n = g_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = usableCpus();
    g_threads.store(n, std::memory_order_relaxed);
  }
  return n;
}

void setPoolThreads(int n) { g_threads.store(n > 0 ? std::min(n, kMaxThreads) : usableCpus()); }

void runTeamErased(int threads, TeamBody body, const void* context) {
  pool().run(std::min(threads, poolThreads()), body, context);
}

void setLaunchOrder(LaunchOrder order) { g_order.store(order); }
LaunchOrder launchOrder() { return g_order.load(std::memory_order_relaxed); }

}  // namespace host
}  // namespace device
