// Host backend launches: rows are split statically across the threads of the pool, the loop over x is left to
// the vectoriser. Launches smaller than kSerialElements run on the calling thread, and no launch has more
// threads than rows, so that coarse levels never pay for waking the pool. Block kernels (gpu/device/Team.h) run
// their blocks like rows, each block's phases as loops over its threads.
#pragma once

#include "gpu/device/Device.h"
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

template <class K>
void launch2D(int width, int height, const K& kernel) {
  if (width <= 0 || height <= 0) return;
  const bool reversed = launchOrder() == LaunchOrder::Reversed;
  parallelFor(height, launchThreads(height, static_cast<long>(width) * height), [&](long y0, long y1) {
    for (int y = static_cast<int>(y0); y < y1; ++y) {
      if (reversed) {
        for (int x = width - 1; x >= 0; --x) kernel(x, y);
        continue;
      }
      // Each element writes only its own output, so no iteration depends on another: let the loop vectorise
      // even where the compiler cannot prove the planes apart.
#pragma omp simd
      for (int x = 0; x < width; ++x) kernel(x, y);
    }
  });
}

// Kernels with a host form for whole rows: kernel.row(y, width) computes elements 0 .. width-1 of row y. In the
// reversed launch order of the tests the per-element form, the one a GPU runs, runs instead (reversed too), so
// that the tests comparing the orders also hold the two forms against each other.
template <class K>
void launchRows(int width, int height, const K& kernel) {
  if (launchOrder() == LaunchOrder::Reversed) return launch2D(width, height, kernel);
  if (width <= 0 || height <= 0) return;
  parallelFor(height, launchThreads(height, static_cast<long>(width) * height), [&](long y0, long y1) {
    for (int y = static_cast<int>(y0); y < y1; ++y) kernel.row(y, width);
  });
}

template <class K>
void launch1D(int n, const K& kernel) {
  if (n <= 0) return;
  parallelFor(n, launchThreads(n, n), [&](long i0, long i1) {
    for (int i = static_cast<int>(i0); i < i1; ++i) kernel(i);
  });
}

// The team of a block kernel K on the host: each phase is a loop over the block's threads, a barrier the end of
// that loop; in the reversed launch order the loops run from the last thread to the first. (Its members are
// marked TZ_HD only because nvcc compiles the kernel bodies, which are TZ_HD, for it too.)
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
    if (reversed_)
      for (int t = kThreads - 1; t >= 0; --t) f(t);
    else
      for (int t = 0; t < kThreads; ++t) f(t);
  }
  TZ_HD void barrier() const {}

private:
  int block_;
  typename K::Shared& shared_;
  bool reversed_;
};

template <class K>
void launchTeams(int blocks, const K& kernel) {
  if (blocks <= 0) return;
  const bool reversed = launchOrder() == LaunchOrder::Reversed;
  parallelFor(blocks, launchThreads(blocks, static_cast<long>(blocks) * K::kThreads), [&](long b0, long b1) {
    typename K::Shared shared;
    for (long b = b0; b < b1; ++b) kernel(HostTeam<K>(static_cast<int>(b), shared, reversed));
  });
}

}  // namespace host
}  // namespace device
