// The host conjugate gradient. Member t of the team owns the rows [y0, y1) of both planes in every pass, so a
// pass reads what the same thread wrote in the pass before. One iteration is two passes, each ending in the
// barrier after which every member forms the same dot product from the block sums:
//   1. r -= a q, z = M^-1 r, with r.z;
//   2. du += a p, p = z + beta p, and, a row behind, q = A p of the next iteration, with p.q.
// The solve starts with the residual, its preconditioned form and p = z, with the first q = A p a row behind.
// The product of pass 2 reads p one row into the neighbouring members' rows: each member first updates its
// first and last rows and says so; a neighbour waits for that only when it reaches its own edge row.
//
// Dot products keep the blocks of device::dot (kDotBlock floats of the 2 P-float vector). The vector falls into
// 2 T segments, plane 0 then plane 1 of each member's rows; a block that straddles two segments is added by the
// first segment's member up to the boundary, and its lanes are handed to the next segment's member, which adds
// the rest once it has them.
#include "gpu/variational/solvers_fused.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/device/host/HostDot.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/variational/solvers_kernel.h"

namespace solver {

namespace {

using device::host::kDotBlock;
using device::host::kLanes;
using device::host::Team;
using device::host::WaitWord;

// Floats of the solve's working set per pixel: planes 0 to 4, 6, 8 and 10 of M and two planes each of du, r, z,
// p and q.
constexpr size_t kWorkingSetBytes = 18 * sizeof(float);

// A level whose working set fits in one core's second-level cache is solved on one thread.
size_t secondLevelCache() {
  static const size_t bytes = [] {
    const long b = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return b > 0 ? static_cast<size_t>(b) : size_t(512) << 10;
  }();
  return bytes;
}

// The lanes of a block handed from one segment's member to the next one's.
struct alignas(64) Handover {
  float lane[kLanes];
  WaitWord ready;  // the pass that filled `lane`
};

struct alignas(64) EdgeRows {
  WaitWord ready;  // the pass whose first and last rows this member has written
};

// State shared by the members of a solve, kept by the calling thread from one solve to the next.
struct Scratch {
  std::vector<float> sums[2][2];  // block sums by the parity of the pass and the dot product of the pass
  std::unique_ptr<Handover[]> handovers[2];  // by the dot product of the pass, one per segment
  std::unique_ptr<EdgeRows[]> edges;
  int threads = 0;
  uint32_t passes = 0;  // numbers every pass of every solve, so that no flag of an earlier pass passes for ready

  void reserve(size_t blocks, int teamSize) {
    for (auto& byParity : sums)
      for (auto& s : byParity)
        if (s.size() < blocks) s.resize(blocks);
    if (teamSize > threads) {
      for (auto& h : handovers) h.reset(new Handover[2 * teamSize + 1]);
      edges.reset(new EdgeRows[teamSize]);
      threads = teamSize;
    }
  }
};

void waitFor(const WaitWord& word, uint32_t pass) {
  for (uint32_t seen = word.load(); seen != pass; seen = word.load()) word.waitWhile(seen);
}

// The products x[i] y[i] of one segment [begin, end) of the vector, added in increasing order as a pass writes
// them. Elements of a block that started in the previous segment wait for its lanes; a block that continues in
// the next segment hands its lanes on.
class SegmentDot {
public:
  SegmentDot(const float* x, const float* y, size_t n, size_t begin, size_t end, float* sums, Handover* head,
             Handover* tail)
      : x_(x), y_(y), n_(n), begin_(begin), end_(end), sums_(sums), head_(head), tail_(tail),
        headEnd_(std::min(end, (begin + kDotBlock - 1) / kDotBlock * kDotBlock)) {}

  // Adds the elements [i0, i1), which follow the ones added before.
  void add(size_t i0, size_t i1) {
    i0 = std::max(i0, headEnd_);
    while (i0 < i1) {
      const size_t b = i0 / kDotBlock, blockEnd = std::min((b + 1) * kDotBlock, n_);
      if (i0 == b * kDotBlock) std::fill(lane_, lane_ + kLanes, 0.0f);
      const size_t stop = std::min(i1, blockEnd);
      device::host::addProducts(lane_, x_, y_, i0, stop);
      if (stop == blockEnd) sums_[b] = device::host::sumLanes(lane_);
      i0 = stop;
    }
  }

  // After the last add: hands on the lanes of an unfinished last block, then finishes the first block.
  void finish(uint32_t pass) {
    if (end_ % kDotBlock != 0 && end_ < n_) {
      std::copy(lane_, lane_ + kLanes, tail_->lane);
      tail_->ready.store(pass);
    }
    if (headEnd_ > begin_) {
      waitFor(head_->ready, pass);
      float lane[kLanes];
      std::copy(head_->lane, head_->lane + kLanes, lane);
      device::host::addProducts(lane, x_, y_, begin_, headEnd_);
      sums_[begin_ / kDotBlock] = device::host::sumLanes(lane);
    }
  }

private:
  const float* x_;
  const float* y_;
  size_t n_, begin_, end_;
  float* sums_;
  Handover* head_;
  Handover* tail_;
  size_t headEnd_;
  float lane_[kLanes] = {};
};

// One dot product over both planes of a member's rows.
class RowsDot {
public:
  RowsDot(const float* x, const float* y, size_t P, int pitch, const Team& team, int y0, int y1, float* sums,
          Handover* handovers)
      : pitch_(pitch), P_(P),
        planes_{{x, y, 2 * P, size_t(y0) * pitch, size_t(y1) * pitch, sums, &handovers[team.index()],
                 &handovers[team.index() + 1]},
                {x, y, 2 * P, P + size_t(y0) * pitch, P + size_t(y1) * pitch, sums,
                 &handovers[team.size() + team.index()], &handovers[team.size() + team.index() + 1]}} {}

  // Adds row y of both planes (padding columns included); rows come in increasing order.
  void addRow(int y) {
    const size_t start = size_t(y) * pitch_;
    planes_[0].add(start, start + pitch_);
    planes_[1].add(P_ + start, P_ + start + pitch_);
  }
  void finish(uint32_t pass) {
    planes_[0].finish(pass);
    planes_[1].finish(pass);
  }

private:
  int pitch_;
  size_t P_;
  SegmentDot planes_[2];
};

// The dot product from its block sums, added in order as device::dot adds them.
float total(const float* sums, size_t blocks) {
  float t = 0.0f;
  for (size_t b = 0; b < blocks; ++b) t += sums[b];
  return t;
}

// The row kernels of the solve, over both planes of one row.
struct Rows {
  const float* M;
  const float* b;
  float* du;
  float *r, *z, *p, *q;
  size_t P;
  int height, width, pitch;

  template <template <bool> class K, class... Fields>
  void stencilRow(int y, const Fields&... fields) const {
    const K<true> border{fields...};
    const K<false> inside{fields...};
    border(0, y);
#pragma omp simd
    for (int i = 0; i < width - 2; ++i) inside(i, y);
    if (width > 1) border(1, y);
  }
  template <class K>
  void row(int y, const K& kernel) const {
#pragma omp simd
    for (int x = 0; x < width; ++x) kernel(x, y);
  }
  // The padding columns of row y of both planes of v set to 0.
  void clearPadding(float* v, int y) const {
    for (float* plane : {v, v + P}) std::fill(plane + size_t(y) * pitch + width, plane + size_t(y + 1) * pitch, 0.0f);
  }

  // r = b - A x, z = M^-1 r, p = z; with product = false, q = 0.
  void start(int y, bool product) const {
    stencilRow<Residual>(y, M, b, du, du + P, r, P, height, width, pitch);
    row(y, BlockJacobi{M, r, z, P, pitch});
    const size_t at = size_t(y) * pitch;
    for (size_t k : {size_t(0), P}) std::copy(z + k + at, z + k + at + width, p + k + at);
    for (float* v : {r, z, p, q}) clearPadding(v, y);
    if (!product)
      for (size_t k : {size_t(0), P}) std::fill(q + k + at, q + k + at + width, 0.0f);
  }
  void product(int y) const { stencilRow<MatVec>(y, M, p, p + P, q, P, height, width, pitch); }
  // r -= a q, z = M^-1 r.
  void residualStep(int y, float a) const {
    row(y, Saxpy{r, q, -a, pitch});
    row(y, Saxpy{r + P, q + P, -a, pitch});
    row(y, BlockJacobi{M, r, z, P, pitch});
  }
  // du += a p, p = z + beta p (rows y and height + y of the 2 height rows of a vector).
  void descentStep(int y, float a, float beta) const {
    for (int k : {y, height + y}) row(k, KernelPair<Saxpy, ScaleAndAdd>{{du, p, a, pitch}, {p, z, beta, pitch}});
  }
};

// Runs update(y) on the member's rows [y0, y1) and, a row behind, use(y) in increasing order, where use(y) reads
// rows y - 1 .. y + 1 of what update wrote, those of the neighbouring members included. updated(y) follows
// update(y) in increasing order of y.
template <class Update, class Updated, class Use>
void rowBehind(const Team& team, int y0, int y1, uint32_t pass, EdgeRows* edges, const Update& update,
               const Updated& updated, const Use& use) {
  const int t = team.index();
  update(y0);
  updated(y0);
  if (y1 - 1 > y0) update(y1 - 1);
  edges[t].ready.store(pass);
  auto useRow = [&](int y) {
    if (y == y0 && t > 0) waitFor(edges[t - 1].ready, pass);
    if (y == y1 - 1 && t + 1 < team.size()) waitFor(edges[t + 1].ready, pass);
    use(y);
  };
  for (int y = y0 + 1; y < y1 - 1; ++y) {
    update(y);
    updated(y);
    useRow(y - 1);
  }
  if (y1 - 1 > y0) updated(y1 - 1);
  for (int y = std::max(y0, y1 - 2); y < y1; ++y) useRow(y);
}

void solve(const Team& team, const Rows& s, Scratch& scratch, uint32_t pass, int iters) {
  const int y0 = static_cast<int>(team.begin(s.height)), y1 = static_cast<int>(team.end(s.height));
  if (iters <= 0) {
    for (int y = y0; y < y1; ++y) s.start(y, false);
    return;
  }
  const size_t blocks = (2 * s.P + kDotBlock - 1) / kDotBlock;
  auto dot = [&](const float* x, const float* y, int which) {
    return RowsDot(x, y, s.P, s.pitch, team, y0, y1, scratch.sums[pass & 1][which].data(),
                   scratch.handovers[which].get());
  };
  auto sum = [&](int which) { return total(scratch.sums[pass & 1][which].data(), blocks); };

  ++pass;
  RowsDot rzDot = dot(s.r, s.z, 0), pqDot = dot(s.p, s.q, 1);
  rowBehind(team, y0, y1, pass, scratch.edges.get(), [&](int y) { s.start(y, true); },
            [&](int y) { rzDot.addRow(y); },
            [&](int y) {
              s.product(y);
              pqDot.addRow(y);
            });
  rzDot.finish(pass);
  pqDot.finish(pass);
  team.barrier();
  float rz = sum(0), pq = sum(1);

  for (int k = 0; k < iters; ++k) {
    if (static_cast<double>(std::fabs(rz)) < 1e-5) break;  // a NaN does not stop here
    const float a = rz / pq;
    // Without a finite step length the update would make every increment NaN: keep the last finite ones.
    if (pq == 0.0f || !std::isfinite(pq) || !std::isfinite(a)) break;

    ++pass;
    RowsDot next = dot(s.r, s.z, 0);
    for (int y = y0; y < y1; ++y) {
      s.residualStep(y, a);
      next.addRow(y);
    }
    next.finish(pass);
    team.barrier();
    const float rzNext = sum(0), beta = rzNext / rz;

    if (k + 1 == iters) {
      for (int y = y0; y < y1; ++y) s.descentStep(y, a, beta);
      break;
    }
    ++pass;
    RowsDot product = dot(s.p, s.q, 0);
    rowBehind(team, y0, y1, pass, scratch.edges.get(), [&](int y) { s.descentStep(y, a, beta); }, [](int) {},
              [&](int y) {
                s.product(y);
                product.addRow(y);
              });
    product.finish(pass);
    team.barrier();
    pq = sum(0);
    rz = rzNext;
  }
  if (team.index() == 0) scratch.passes = pass;
}

}  // namespace

void hostPCG(const float* M, const float* b, float* du, float* r, float* z, float* p, float* q, int height, int width,
             int pitch, int iters) {
  const Rows rows{M, b, du, r, z, p, q, static_cast<size_t>(pitch) * height, height, width, pitch};
  // Members get whole rows and at least a dot block of each plane, so a block straddles at most two segments.
  const int rowsPerMember = (kDotBlock + pitch - 1) / pitch;
  int threads = std::min(device::host::poolThreads(), std::max(1, height / rowsPerMember));
  if (rows.P * kWorkingSetBytes <= secondLevelCache()) threads = 1;
  static thread_local Scratch callerScratch;
  // The members share the caller's scratch (a lambda would name each member's own thread_local copy).
  Scratch& scratch = callerScratch;
  scratch.reserve((2 * rows.P + kDotBlock - 1) / kDotBlock, threads);
  const uint32_t pass = scratch.passes;
  device::host::runTeam(threads, [&](const Team& team) { solve(team, rows, scratch, pass, iters); });
}

}  // namespace solver
