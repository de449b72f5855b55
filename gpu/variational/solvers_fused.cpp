// Fused host passes of one conjugate-gradient iteration, each forming its dot product from what it wrote.
#include "gpu/variational/solvers_fused.h"

#include <omp.h>

#include <algorithm>
#include <vector>

#include "gpu/device/Launch.h"
#include "gpu/device/host/HostDot.h"
#include "gpu/device/host/HostLaunch.h"
#include "gpu/variational/solvers_kernel.h"

namespace solver {

namespace {

using device::host::kDotBlock;
using device::host::kLanes;

// Pixels handed to a pass at a time: small enough that what the pass wrote is still in cache when its
// products are added.
constexpr size_t kPiece = 1024;

// The lanes of the dot-product block being added by one thread. A block is complete when the thread added it
// from its first to its last element; the others are added again from memory after the pass.
struct BlockChain {
  const float* x;
  const float* y;
  size_t n;
  float* sums;
  unsigned char* done;
  size_t block = static_cast<size_t>(-1), from = 0, to = 0;
  float lane[kLanes] = {};

  void close() {
    if (block == static_cast<size_t>(-1)) return;
    if (from == block * kDotBlock && to == std::min((block + 1) * kDotBlock, n)) {
      sums[block] = device::host::sumLanes(lane);
      done[block] = 1;
    }
  }
  void add(size_t begin, size_t end) {
    while (begin < end) {
      const size_t b = begin / kDotBlock;
      if (b != block) {
        close();
        block = b;
        from = begin;
        std::fill(lane, lane + kLanes, 0.0f);
      }
      const size_t stop = std::min(end, (b + 1) * kDotBlock);
      device::host::addProducts(lane, x, y, begin, stop);
      to = begin = stop;
    }
  }
};

// Runs pass(j0, j1), which computes both planes of the pixels [j0, j1) of [0, P), over all pixels in parallel,
// and returns x.y over the 2 P floats as device::dot forms it from the values the pass left.
template <class Pass>
float passWithDot(size_t P, const float* x, const float* y, const Pass& pass) {
  const size_t n = 2 * P;
  const size_t blocks = (n + kDotBlock - 1) / kDotBlock;
  static thread_local std::vector<float> sums;  // grow to the largest call, then are reused
  static thread_local std::vector<unsigned char> done;
  if (sums.size() < blocks) {
    sums.resize(blocks);
    done.resize(blocks);
  }
  std::fill(done.begin(), done.begin() + blocks, 0);
  float* blockSums = sums.data();
  unsigned char* blockDone = done.data();
  const size_t firstPlaneBlocks = (P + kDotBlock - 1) / kDotBlock;
#pragma omp parallel if (n >= static_cast<size_t>(device::host::kSerialElements))
  {
    // Each thread takes a run of whole blocks of the first plane, so only the blocks of the second plane that
    // straddle two runs are added again.
    const size_t threads = omp_get_num_threads(), t = omp_get_thread_num();
    const size_t begin = std::min(P, firstPlaneBlocks * t / threads * kDotBlock);
    const size_t end = std::min(P, firstPlaneBlocks * (t + 1) / threads * kDotBlock);
    BlockChain first{x, y, n, blockSums, blockDone}, second{x, y, n, blockSums, blockDone};
    for (size_t j = begin; j < end; j += kPiece) {
      const size_t stop = std::min(end, j + kPiece);
      pass(j, stop);
      first.add(j, stop);
      second.add(j + P, stop + P);
    }
    first.close();
    second.close();
#pragma omp barrier
#pragma omp for schedule(static)
    for (size_t b = 0; b < blocks; ++b)
      if (!blockDone[b]) blockSums[b] = device::host::blockDot(x, y, n, b);
  }
  float total = 0.0f;
  for (size_t b = 0; b < blocks; ++b) total += blockSums[b];
  return total;
}

// Calls row(y, x0, x1) for the image columns [x0, x1) of each row that the pixels [j0, j1) cover.
template <class Row>
void forRows(size_t j0, size_t j1, int width, int pitch, const Row& row) {
  while (j0 < j1) {
    const size_t y = j0 / pitch, rowStart = y * pitch;
    const size_t x0 = j0 - rowStart, x1 = std::min<size_t>(j1 - rowStart, pitch);
    if (x0 < static_cast<size_t>(width))
      row(static_cast<int>(y), static_cast<int>(x0), std::min(static_cast<int>(x1), width));
    j0 = rowStart + x1;
  }
}

}  // namespace

float hostProductDot(const float* M, const float* p, float* q, size_t P, int height, int width, int pitch) {
  const MatVec<false> inside{M, p, p + P, q, P, height, width, pitch};
  const MatVec<true> border{M, p, p + P, q, P, height, width, pitch};
  return passWithDot(P, p, q, [&](size_t j0, size_t j1) {
    forRows(j0, j1, width, pitch, [&](int y, int x0, int x1) {
      if (x0 == 0) border(0, y);
      const int from = std::max(x0, 1), to = std::min(x1, width - 1);
#pragma omp simd
      for (int x = from; x < to; ++x) inside(x - 1, y);
      if (x1 == width && width > 1) border(1, y);
    });
  });
}

float hostResidualStepDot(const float* M, float* r, const float* q, float* z, float a, size_t P, int width,
                          int pitch) {
  const Saxpy first{r, q, -a, pitch}, second{r + P, q + P, -a, pitch};
  const BlockJacobi precondition{M, r, z, P, pitch};
  return passWithDot(P, r, z, [&](size_t j0, size_t j1) {
    forRows(j0, j1, width, pitch, [&](int y, int x0, int x1) {
      // One loop per kernel: the row stays in cache, and a loop over several kernels does not vectorise.
#pragma omp simd
      for (int x = x0; x < x1; ++x) first(x, y);
#pragma omp simd
      for (int x = x0; x < x1; ++x) second(x, y);
#pragma omp simd
      for (int x = x0; x < x1; ++x) precondition(x, y);
    });
  });
}

void hostDescentStep(float* du, float* p, const float* z, float a, float beta, int height, int width, int pitch) {
  device::host::launch2D(width, 2 * height, Both<Saxpy, ScaleAndAdd>{{du, p, a, pitch}, {p, z, beta, pitch}});
}

}  // namespace solver
