// Host backend launches: rows are split statically across the threads of the pool, the loop over x is left to
// the vectoriser. Launches smaller than kSerialElements run on the calling thread, and no launch has more
// threads than rows, so that coarse levels never pay for waking the pool. Block kernels (gpu/device/Team.h) run
// their blocks like rows, each block's threads one after the other.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "gpu/device/Device.h"
#include "gpu/device/host/Clones.h"
#include "gpu/device/host/ThreadPool.h"

namespace device {
namespace host {

constexpr long kSerialElements = 1L << 14;

// Threads for a launch over `rows` rows of `elements` elements in all.
inline int launchThreads(long rows, long elements) {
  if (elements < kSerialElements) return 1;
  const int threads = poolThreads();
  return rows < threads ? static_cast<int>(rows) : threads;
}

// Rows [y0, y1) of a launch2D.
template <class K>
TZ_HOST_ROWS void elementRows(const K& kernel, int width, long y0, long y1, bool reversed) {
  for (int y = static_cast<int>(y0); y < y1; ++y) {
    if (reversed) {
      for (int x = width - 1; x >= 0; --x) kernel(x, y);
      continue;
    }
    // Each element writes only its own output, so no iteration depends on another: let the loop vectorise even
    // where the compiler cannot prove the planes apart.
#pragma omp simd
    for (int x = 0; x < width; ++x) kernel(x, y);
  }
}

template <class K>
void launch2D(int width, int height, const K& kernel) {
  if (width <= 0 || height <= 0) return;
  const bool reversed = launchOrder() == LaunchOrder::Reversed;
  parallelFor(height, launchThreads(height, static_cast<long>(width) * height),
              [&](long y0, long y1) { elementRows(kernel, width, y0, y1, reversed); });
}

// Rows [y0, y1) of a launchRows.
template <class K>
TZ_HOST_ROWS void wholeRows(const K& kernel, int width, long y0, long y1) {
  for (int y = static_cast<int>(y0); y < y1; ++y) kernel.row(y, width);
}

// Kernels with a host form for whole rows: kernel.row(y, width) computes elements 0 .. width-1 of row y. In the
// reversed launch order of the tests the per-element form, the one a GPU runs, runs instead (reversed too), so
// that the tests comparing the orders also hold the two forms against each other.
template <class K>
void launchRows(int width, int height, const K& kernel) {
  if (launchOrder() == LaunchOrder::Reversed) return launch2D(width, height, kernel);
  if (width <= 0 || height <= 0) return;
  parallelFor(height, launchThreads(height, static_cast<long>(width) * height),
              [&](long y0, long y1) { wholeRows(kernel, width, y0, y1); });
}

// Elements [i0, i1) of a launch1D.
template <class K>
TZ_HOST_ROWS void elements(const K& kernel, long i0, long i1) {
  for (int i = static_cast<int>(i0); i < i1; ++i) kernel(i);
}

template <class K>
void launch1D(int n, const K& kernel) {
  if (n <= 0) return;
  parallelFor(n, launchThreads(n, n), [&](long i0, long i1) { elements(kernel, i0, i1); });
}

// The team of a block kernel K on the host. Between two barriers every GPU thread runs on by itself, so the host
// holds the phases of a block until the next barrier and then runs them thread after thread: thread 0 runs all
// of them, then thread 1, ... (from the last thread in the reversed launch order). A phase that reads what
// another thread writes before a barrier, in its own phase or an earlier one, then sees a result that depends
// on the order. A body that ends with phases held (their closures refer to its locals) ends the process with
// the runtime-error report. (The members are marked TZ_HD only because nvcc compiles the kernel bodies, which
// are TZ_HD, for this team too.)
template <class K>
class HostTeam {
public:
  static constexpr int kThreads = K::kThreads;
  template <class T>
  struct Local {
    T value[kThreads];
    TZ_HD T& operator[](int t) { return value[t]; }
  };

  HostTeam(int block, typename K::Shared& shared, bool reversed)
      : block_(block), shared_(shared), reversed_(reversed) {}
  TZ_HD int block() const { return block_; }
  TZ_HD typename K::Shared& shared() const { return shared_; }
  template <class F>
  TZ_HD void forEachThread(const F& f) const {
    static_assert(
        std::is_trivially_copyable<F>::value && sizeof(F) <= kPhaseBytes && alignof(F) <= alignof(std::max_align_t),
        "a phase is a lambda that captures a few references");
    if (held_ == kMaxHeld) barrier();  // more phases without a barrier than are held: run those first
    Phase& p = phases_[held_++];
    ::new (static_cast<void*>(p.closure)) F(f);
    p.run = &runPhase<F>;
  }
  TZ_HD void barrier() const {
    if (held_ == 1) {  // a phase alone between two barriers: all threads in one call
      phases_[0].run(phases_[0].closure, reversed_ ? kThreads - 1 : 0, reversed_ ? 0 : kThreads - 1);
    } else {
      for (int i = 0; i < kThreads; ++i) {
        const int t = reversed_ ? kThreads - 1 - i : i;
        for (int k = 0; k < held_; ++k) phases_[k].run(phases_[k].closure, t, t);
      }
    }
    held_ = 0;
  }
  bool holdsPhases() const { return held_ > 0; }

private:
  static constexpr int kMaxHeld = 8;
  static constexpr size_t kPhaseBytes = 128;
  struct Phase {
    alignas(std::max_align_t) unsigned char closure[kPhaseBytes];
    void (*run)(const void* closure, int first, int last);
  };
  // Threads first to last, counting down when first > last.
  template <class F>
  TZ_HD static void runPhase(const void* closure, int first, int last) {
    const F& f = *static_cast<const F*>(closure);
    if (first <= last)
      for (int t = first; t <= last; ++t) f(t);
    else
      for (int t = first; t >= last; --t) f(t);
  }

  int block_;
  typename K::Shared& shared_;
  bool reversed_;
  mutable Phase phases_[kMaxHeld];
  mutable int held_ = 0;
};

// Blocks [b0, b1) of a launchTeams.
template <class K>
TZ_HOST_ROWS void teamBlocks(const K& kernel, long b0, long b1, bool reversed) {
  typename K::Shared shared;
  for (long b = b0; b < b1; ++b) {
    std::memset(&shared, 0xff, sizeof(shared));  // what a block finds in shared memory is not the last block's
    const HostTeam<K> team(static_cast<int>(b), shared, reversed);
    kernel(team);
    if (team.holdsPhases()) reportRuntimeError("Launch", __LINE__, "a block kernel ended without a barrier");
  }
}

template <class K>
void launchTeams(int blocks, const K& kernel) {
  static_assert(std::is_trivial<typename K::Shared>::value, "shared memory holds plain values");
  if (blocks <= 0) return;
  const bool reversed = launchOrder() == LaunchOrder::Reversed;
  parallelFor(blocks, launchThreads(blocks, static_cast<long>(blocks) * K::kThreads),
              [&](long b0, long b1) { teamBlocks(kernel, b0, b1, reversed); });
}

}  // namespace host
}  // namespace device
