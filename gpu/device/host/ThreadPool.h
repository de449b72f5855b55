// The host backend's threads: a small persistent pool that runs every parallel loop of the library. The calling thread
// always takes part; pool threads join while the work lasts and take it piece by piece from shared counters, so a
// thread that the operating system has not scheduled yet holds nothing up: the others do its share. Waits spin for up
// to 300 microseconds (100 where the pool does not have one thread per CPU of the process's mask) and then sleep, so
// that a waiting thread gives its core away, and pool threads (and the calling thread, while a computation holds
// ShortSlices) ask the scheduler for short time slices, so that one descheduled gets its core back sooner. Where the
// pool has one thread per CPU of the mask, each worker runs on a CPU of its own. All of this matters on a machine
// shared with other processes.
//
// A call made while the pool is busy (from inside a parallel loop, or from a second application thread) runs on
// its calling thread alone. Results never depend on which thread does which piece: loops touch only their own
// elements, and reductions use a fixed blocking of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace device {
namespace host {

// Threads the pool runs on: the explicit count of setPoolThreads, or by default the CPUs the process may use.
int poolThreads();
// n > 0 sets the count (at most kMaxThreads); n <= 0 goes back to the default.
void setPoolThreads(int n);
constexpr int kMaxThreads = 256;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins while stillWaiting() holds, for at most about `limit`.
template <class Pred>
void spinWhile(const Pred& stillWaiting, std::chrono::nanoseconds limit) {
  if (!stillWaiting()) return;  // most waits are over before they begin: no clock read for them
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1; stillWaiting(); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) return;
    cpuRelax();
  }
}

// A waitable 32-bit word: waitWhile() spins briefly, then sleeps until the word differs from the given value.
class WaitWord {
public:
  uint32_t load() const { return word_.load(std::memory_order_acquire); }
  // Stores the value and wakes every thread waiting on the word.
  void store(uint32_t value);
  // Returns once the word differs from `value`.
  void waitWhile(uint32_t value) const;

private:
  std::atomic<uint32_t> word_{0};
  mutable std::atomic<int> sleepers_{0};
};

// For its lifetime, the calling thread asks the scheduler for the short time slices that the pool's threads
// run with, and then gets back the slice it had. Beside busy processes a thread then runs in shorter turns and
// gets its core back sooner, so a pass that waits for a descheduled thread waits less: a computation holds one
// while it runs, since the calling thread takes part in every parallel loop and does the serial work between
// them (15 CPUs beside 15 spinning processes: about 0.85 of the time). Does nothing on one thread.
class ShortSlices {
public:
  ShortSlices();
  ~ShortSlices();
  ShortSlices(const ShortSlices&) = delete;
  ShortSlices& operator=(const ShortSlices&) = delete;

private:
  uint64_t previous_ = 0;
  bool changed_;
};

// The index of the calling thread in the pool call it runs: 0 for the thread that made the call (and outside
// calls), k for the pool's k-th worker. Within a call with T threads the indices are below T and distinct, and a
// worker has the same index in every call, so that work split by member index stays on the same core from one
// call to the next.
int memberIndex();

// Hands out the indices [0, n) one at a time to whichever thread asks.
class WorkCounter {
public:
  explicit WorkCounter(long n) : n_(n) {}
  bool claim(long& i) {
    i = next_.fetch_add(1, std::memory_order_relaxed);
    return i < n_;
  }

private:
  std::atomic<long> next_{0};
  long n_;
};

using SharedBody = void (*)(const void* context);
// Runs body(context) on the calling thread and on up to threads - 1 pool threads that join while the call
// lasts; returns when the calling thread's body has returned and every thread that joined has left. The body
// takes its work from shared counters, so it is done whoever runs it.
void runSharedErased(int threads, SharedBody body, const void* context);

template <class F>
void runShared(int threads, const F& body) {
  runSharedErased(
      threads, [](const void* c) { (*static_cast<const F*>(c))(); }, &body);
}

// Test hook: with Reversed, parallelFor runs its elements one at a time on the calling thread from the last to
// the first (and the host launches reverse their loops over x and over the threads of a block, and run the
// per-element form of row kernels), so that a kernel whose result depends on the order in which elements run is
// seen to differ.
enum class LaunchOrder { Forward, Reversed };
void setLaunchOrder(LaunchOrder order);
LaunchOrder launchOrder();

// Pieces of a parallel loop per thread: enough that the threads that run take over the share of one that is
// late, few enough that claiming them costs nothing.
constexpr int kPiecesPerThread = 4;

// Hands out the indices [0, n) to the members of a call, in rounds: member t owns the share
// [n t / T, n (t + 1) / T) of the T members and takes its indices first, in order, then those left in the others'.
// Loops over the rows of the same planes then give each thread the same rows, whose cache lines it holds from the
// loop before; on a virtual machine here, taking them over from another core made the loops on 8 threads take up
// to 4 times the processor time of one thread. Each round opens every share anew, so one set of counters serves
// the passes of a solve, and a member late for a round claims nothing of it.
class ShareClaims {
public:
  // A share's counter: the round in the upper half, the share's next index in the lower.
  struct alignas(64) Counter {
    std::atomic<uint64_t> next;
  };

  ShareClaims(Counter* counters, int members, long n) : counters_(counters), members_(members), n_(n) {}

  void open(uint32_t round) const {
    for (int t = 0; t < members_; ++t) counters_[t].next.store(uint64_t(round) << 32, std::memory_order_release);
  }
  // The first index of share t (n for t = members).
  long begin(int t) const { return n_ * t / members_; }
  int shareOf(long i) const {
    int t = static_cast<int>(i * members_ / n_);
    while (begin(t + 1) <= i) ++t;
    while (begin(t) > i) --t;
    return t;
  }
  // Claims an index of round `round`, from member's own share first; false when the round has none left or is
  // over.
  bool claim(uint32_t round, int member, long& i) const {
    for (int k = 0; k < members_; ++k) {
      const int t = (member + k) % members_;
      const long first = begin(t), end = begin(t + 1);
      std::atomic<uint64_t>& next = counters_[t].next;
      uint64_t v = next.load(std::memory_order_acquire);
      while ((v >> 32) == round && first + static_cast<long>(v & 0xffffffffu) < end)
        if (next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
          i = first + static_cast<long>(v & 0xffffffffu);
          return true;
        }
    }
    return false;
  }

private:
  Counter* counters_;
  int members_;
  long n_;
};

// Runs body(begin, end) over [0, n) split into fixed contiguous pieces, on up to `threads` threads.
template <class F>
void parallelFor(long n, int threads, const F& body) {
  if (n <= 0) return;
  if (launchOrder() == LaunchOrder::Reversed) {
    for (long i = n - 1; i >= 0; --i) body(i, i + 1);
    return;
  }
  if (threads <= 1) return body(0L, n);
  if (threads > kMaxThreads) threads = kMaxThreads;
  const long pieces = n < static_cast<long>(threads) * kPiecesPerThread ? n : long(threads) * kPiecesPerThread;
  ShareClaims::Counter counters[kMaxThreads];  // the first `threads` used
  const ShareClaims claims(counters, threads, pieces);
  claims.open(0);
  runShared(threads, [&] {
    const int member = memberIndex() % threads;
    for (long c; claims.claim(0, member, c);) body(n * c / pieces, n * (c + 1) / pieces);
  });
}

// Runs body(i) for every i in [0, n), one index at a time: for elements whose costs differ widely.
template <class F>
void parallelForEach(long n, const F& body) {
  if (n <= 0) return;
  WorkCounter counter(n);
  runShared(n < poolThreads() ? static_cast<int>(n) : poolThreads(), [&] {
    for (long i; counter.claim(i);) body(i);
  });
}

}  // namespace host
}  // namespace device
