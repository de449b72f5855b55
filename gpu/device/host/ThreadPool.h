// The host backend's threads: a small persistent pool that runs every parallel loop of the library. The calling
// thread takes part as member 0. Waits spin for a few microseconds and then sleep, so that a thread that waits
// for a descheduled one gives its core away instead of burning it; this matters on a machine shared with other
// processes, where one descheduled thread stalls every barrier.
//
// A call made while the pool is busy (from inside a parallel loop, or from a second application thread) runs on
// its calling thread alone. Results never depend on that: loops touch only their own elements, and reductions
// use a fixed blocking of their own.
#pragma once

#include <atomic>
#include <cstdint>

namespace device {
namespace host {

// Threads the pool runs on: the explicit count of setPoolThreads, or by default the CPUs the process may use.
int poolThreads();
// n > 0 sets the count (at most kMaxThreads); n <= 0 goes back to the default.
void setPoolThreads(int n);
constexpr int kMaxThreads = 256;

// A waitable 32-bit word: wait() spins briefly, then sleeps until the word differs from the given value.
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

// The members of one team region: `index` in [0, size), a barrier over all of them, and the static split of a
// range by member.
class Team {
public:
  int index() const { return index_; }
  int size() const { return size_; }
  // Returns once every member has called it.
  void barrier() const;
  // Member `index` of `size` takes [n * index / size, n * (index + 1) / size).
  static long begin(long n, int index, int size) { return n * index / size; }
  long begin(long n) const { return begin(n, index_, size_); }
  long end(long n) const { return begin(n, index_ + 1, size_); }

  struct Shared;
  Team(int index, int size, Shared* shared) : index_(index), size_(size), shared_(shared) {}

private:
  int index_, size_;
  Shared* shared_;
};

using TeamBody = void (*)(const void* context, const Team& team);
// Runs body(context, team) on `threads` members (at most poolThreads()) and returns when all have finished.
void runTeamErased(int threads, TeamBody body, const void* context);

// Runs body(team) on `threads` members.
template <class F>
void runTeam(int threads, const F& body) {
  runTeamErased(threads, [](const void* c, const Team& team) { (*static_cast<const F*>(c))(team); }, &body);
}

// Test hook: with Reversed, parallelFor runs its elements one at a time on the calling thread from the last to
// the first (and the host launches reverse their loops over x), so that a kernel whose result depends on the
// order in which elements run is seen to differ.
enum class LaunchOrder { Forward, Reversed };
void setLaunchOrder(LaunchOrder order);
LaunchOrder launchOrder();

// Runs body(begin, end) over [0, n) split statically into `threads` contiguous pieces, one per member.
template <class F>
void parallelFor(long n, int threads, const F& body) {
  if (n <= 0) return;
  if (launchOrder() == LaunchOrder::Reversed) {
    for (long i = n - 1; i >= 0; --i) body(i, i + 1);
    return;
  }
  if (threads > n) threads = static_cast<int>(n);
  if (threads <= 1) return body(0L, n);
  runTeam(threads, [&](const Team& team) {
    const long b = team.begin(n), e = team.end(n);
    if (b < e) body(b, e);
  });
}

// Runs body(i) for every i in [0, n), handing the indices out one at a time to whichever member is free: for
// elements whose costs differ widely.
template <class F>
void parallelForDynamic(long n, const F& body) {
  if (n <= 0) return;
  std::atomic<long> next{0};
  runTeam(n < poolThreads() ? static_cast<int>(n) : poolThreads(), [&](const Team&) {
    for (long i = next.fetch_add(1, std::memory_order_relaxed); i < n; i = next.fetch_add(1, std::memory_order_relaxed))
      body(i);
  });
}

}  // namespace host
}  // namespace device
