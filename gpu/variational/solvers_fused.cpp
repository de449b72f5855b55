// The host conjugate gradient as a sequence of passes in one pool call per solve. Every pass splits the rows the
// same way, into fixed segments that the threads of the call claim one at a time (each from its own share first,
// see Solve); the pass is over when all its segments are, and the thread that finishes the last one forms the
// pass's dot product from the block sums and opens the next pass. No thread waits for a given other one: a
// thread that is not running claims nothing, and the others do its work. The passes:
//   start:    r = b - A x, z = M^-1 r, p = z, padding columns of r, z, p, q set to 0; with r.z; and whether the
//             couplings of M are mirrored (as the system assembly writes them);
//   product:  q = A p, reading only the south and east couplings when they are mirrored; with p.q;
//   residual: r -= a q, z = M^-1 r; with r.z; on long shares (see kShortShare) each segment also keeps a copy of
//             the rows of p next to it;
//   descent and product, on long shares: du += a p, p = z + beta p, and the next iteration's q = A p a row
//             behind, so that an iteration has two passes and p is read once; the rows next to a segment, another
//             segment's, are formed from the copies, as the descent forms them;
//   descent:  du += a p, p = z + beta p (on long shares the last iteration's only).
//
// Dot products keep the blocks of device::dot (kDotBlock floats of the 2 P-float vector). The vector falls into
// 2 K pieces, plane 0 then plane 1 of each segment's rows; each piece adds its whole blocks as it writes them.
// A block that straddles two pieces is added up to the boundary by the first piece, whose lanes go into the
// boundary's handover; whichever of the two pieces arrives at the boundary second adds the rest.
#include "gpu/variational/solvers_fused.h"

#include <unistd.h>

#include "gpu/device/host/VectorLevel.h"

#if defined(TZ_AVX2)
#include <immintrin.h>
#define TZ_SOLVE_VECTORS 1
#endif
// For the bodies of the vector loops, which the compiler would otherwise call once per vector.
#define TZ_ALWAYS_INLINE __attribute__((always_inline))

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/device/host/Clones.h"
#include "gpu/device/host/HostDot.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/variational/solvers_kernel.h"

TZ_VECTOR_BEGIN
namespace solver {
namespace TZ_VECTOR_NS {

namespace {

using device::host::kDotBlock;
using device::host::kLanes;
using device::host::WaitWord;

// Bytes of the solve's working set per pixel: planes 0 to 4, 6, 8 and 10 of M and two planes each of du, r, z,
// p and q.
constexpr size_t kWorkingSetBytes = 18 * sizeof(float);
// Segments per thread: four where a thread's share is long, so that the running threads take over the share of
// one that is late; one where it is shorter than kShortShare pixels, where each further segment's claims and dot
// boundaries cost more than the balance it buys (at 640x480 on 8 or 15 threads the solve took 0.7 times as long
// with one segment per thread as with four, at 1280x960 on 15 threads twice as long).
// A long share, which mostly lies beyond a core's second-level cache, also runs the descent and the next
// iteration's product in one pass, which reads p once instead of twice (at 1920x1080 the solve took 0.88 - 0.9 of
// its time on 4 and 15 threads); on short ones the separate passes are faster (fused, 400x300 on 8 threads took 1.05
// times as long, 320x240 on 8 1.07 times).
constexpr int kSegmentsPerThread = 4;
constexpr size_t kShortShare = size_t(1) << 16;

// The size of a cache (a sysconf name), or `otherwise` where the system does not tell.
size_t cacheBytes(int name, size_t otherwise) {
  const long b = sysconf(name);
  return b > 0 ? static_cast<size_t>(b) : otherwise;
}

// A level whose working set fits in one core's second-level cache is solved on one thread.
size_t secondLevelCache() {
  static const size_t bytes = cacheBytes(_SC_LEVEL2_CACHE_SIZE, size_t(512) << 10);
  return bytes;
}

// The product pass of a level whose working set exceeds the last-level cache reads its streams from memory and
// prefetches them this many floats ahead: that made the pass 0.83 - 0.9 times as long at 1920x1080, and 1.1 - 1.2
// times as long where the planes stay in that cache (640x480). The descent and product pass prefetches its eleven
// streams, which the hardware follows less well, on every level it runs on: without, its solve at 640x480 took 1.3
// times as long on one thread and 1.07 times as long on 4.
constexpr size_t kPrefetchFloats = 256;
size_t lastLevelCache() {
  static const size_t bytes = cacheBytes(_SC_LEVEL3_CACHE_SIZE, size_t(8) << 20);
  return bytes;
}

#if defined(TZ_SOLVE_VECTORS)
#if defined(TZ_AVX512)
// Sixteen floats per vector, one group of the dot products' lanes. The first and the last vector of a run of
// columns mask off the lanes outside it, so that the vectors take whole rows, their border columns (whose missing
// neighbours are masked off) and their dot products included.
struct Vec {
  using Reg = __m512;
  using Lanes = __mmask16;
  using Select = __mmask16;
  static constexpr int kWidth = 16;
  static Reg load(const float* p, Lanes lanes) { return _mm512_maskz_loadu_ps(lanes, p); }
  static void store(float* p, Reg v, Lanes lanes) { _mm512_mask_storeu_ps(p, lanes, v); }
  static Reg set1(float a) { return _mm512_set1_ps(a); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
  static Reg div(Reg a, Reg b) { return _mm512_div_ps(a, b); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  // a b + c in the lanes `lanes`, c in the others.
  static Reg fmaddIn(Lanes lanes, Reg a, Reg b, Reg c) { return _mm512_mask3_fmadd_ps(a, b, c, lanes); }
  // a - b in the lanes `lanes`, a in the others.
  static Reg subIn(Lanes lanes, Reg a, Reg b) { return _mm512_mask_sub_ps(a, lanes, a, b); }
  // The lanes without column `column` of the vector at column x.
  static Lanes without(Lanes lanes, int x, int column) {
    const unsigned k = static_cast<unsigned>(column - x);
    return k < kWidth ? Lanes(lanes & ~(1u << k)) : lanes;
  }
  // |det| > 1e-4f, as solveBlock tests it.
  static Select regular(Reg det) { return _mm512_cmp_ps_mask(_mm512_abs_ps(det), set1(1e-4f), _CMP_GT_OQ); }
  static Reg select(Select regular, Reg yes, Reg no) { return _mm512_mask_blend_ps(regular, no, yes); }
  // Calls op(x, lanes) for the vectors of the columns [begin, end) of the row that starts at element `row`, each
  // vector on a multiple of 16 elements (the lanes before begin and from end on masked off); returns end.
  template <class Op>
  TZ_ALWAYS_INLINE static int forColumns(size_t row, int begin, int end, Op op) {
    if (begin >= end) return begin;
    const int lead = static_cast<int>((row + begin) % kWidth);
    int x = begin - lead;
    const uint32_t head = ~0u << lead;
    if (x + kWidth >= end) {
      op(x, Lanes(head & ((1u << (end - x)) - 1u)));
      return end;
    }
    op(x, Lanes(head));
    for (x += kWidth; x + kWidth < end; x += kWidth) op(x, Lanes(0xffff));
    op(x, Lanes((1u << (end - x)) - 1u));
    return end;
  }
  // A row's values at the columns of the running vector and one column to either side, for the vectors of
  // forColumns visited in turn: the sides are the vectors before and after it shifted by a lane, so that no load
  // splits a cache line. Only the columns [0, width) of the row are read; the lanes outside them hold zeros.
  class Shifted {
  public:
    // row: the row's first element; x: the first vector's column.
    Shifted(const float* row, int width, int x) : row_(row), width_(width), cur_(inside(x)) {}
    // Reads what the vector at column x needs.
    TZ_ALWAYS_INLINE void at(int x) { next_ = inside(x + kWidth); }
    Reg centre() const { return cur_; }
    Reg west() const { return shifted<15>(cur_, prev_); }
    Reg east() const { return shifted<1>(next_, cur_); }
    // Moves on to the next vector.
    TZ_ALWAYS_INLINE void advance() {
      prev_ = cur_;
      cur_ = next_;
    }

  private:
    // Lanes k .. 15 of lo followed by lanes 0 .. k - 1 of hi.
    template <int k>
    static Reg shifted(Reg hi, Reg lo) {
      // (The masked form: GCC's unmasked one reads an undefined register that -Wmaybe-uninitialized reports.)
      return _mm512_castsi512_ps(
          _mm512_maskz_alignr_epi32(__mmask16(0xffff), _mm512_castps_si512(hi), _mm512_castps_si512(lo), k));
    }
    Reg inside(int x) const {
      if (x >= 0 && x + kWidth <= width_) return _mm512_loadu_ps(row_ + x);
      const int lo = x < 0 ? -x : 0, hi = width_ - x < kWidth ? width_ - x : kWidth;
      return lo < hi ? _mm512_maskz_loadu_ps(Lanes((~0u << lo) & ((1u << hi) - 1u)), row_ + x) : _mm512_setzero_ps();
    }
    const float* row_;
    int width_;
    Reg prev_ = _mm512_setzero_ps(), cur_, next_ = _mm512_setzero_ps();
  };
};
#else
// Eight floats per vector, whole vectors only: the columns after the last one, the border columns and the dot
// products are left to the scalar loops.
struct Vec {
  using Reg = __m256;
  struct Lanes {};
  using Select = __m256;
  static constexpr int kWidth = 8;
  static Reg load(const float* p, Lanes) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v, Lanes) { _mm256_storeu_ps(p, v); }
  static Reg set1(float a) { return _mm256_set1_ps(a); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg div(Reg a, Reg b) { return _mm256_div_ps(a, b); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static Reg fmaddIn(Lanes, Reg a, Reg b, Reg c) { return fmadd(a, b, c); }
  static Lanes without(Lanes lanes, int, int) { return lanes; }
  static Select regular(Reg det) {
    const Reg magnitude = _mm256_and_ps(det, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_cmp_ps(magnitude, set1(1e-4f), _CMP_GT_OQ);
  }
  static Reg select(Select regular, Reg yes, Reg no) { return _mm256_blendv_ps(no, yes, regular); }
  template <class Op>
  TZ_ALWAYS_INLINE static int forColumns(size_t, int begin, int end, Op op) {
    int x = begin;
    for (; x + kWidth <= end; x += kWidth) op(x, Lanes{});
    return x;
  }
  // A row's values at the columns of the running vector and one column to either side (whole vectors inside the
  // row only, as forColumns visits them).
  class Shifted {
  public:
    Shifted(const float* row, int, int) : row_(row) {}
    void at(int x) { x_ = x; }
    Reg centre() const { return _mm256_loadu_ps(row_ + x_); }
    Reg west() const { return _mm256_loadu_ps(row_ + x_ - 1); }
    Reg east() const { return _mm256_loadu_ps(row_ + x_ + 1); }
    void advance() {}

  private:
    const float* row_;
    int x_ = 0;
  };
};
#endif
#endif

// Whether the vector loops take whole rows (see Vec).
#if defined(TZ_AVX512)
constexpr bool kWholeRows = true;
#else
constexpr bool kWholeRows = false;
#endif

// How long a piece waits at its start boundary for the piece before it (see PieceDot::arriveAtHead): about as
// long as the spread of the threads' finishing times in a pass, so that a thread that is late or descheduled holds
// the other up only briefly.
constexpr auto kHeadWait = std::chrono::microseconds(20);

// The boundary between two pieces of a vector inside a dot block.
struct alignas(64) Handover {
  float lane[kLanes];                 // the first piece's lanes of the block
  std::atomic<uint32_t> arrivals{0};  // two per pass, one from each piece
};

// Scratch kept by the calling thread from one solve to the next, so that a solve allocates nothing.
struct Scratch {
  std::vector<float> sums;
  std::vector<float> edges;  // kEdgeRows rows of `pitch` floats per segment
  std::unique_ptr<Handover[]> handovers;
  std::unique_ptr<device::host::ShareClaims::Counter[]> shares;
  size_t boundaries = 0;
  int threads = 0;

  // The rows of p's two planes next to a segment: the row above it (plane 0, plane 1), then the row below it.
  static constexpr int kEdgeRows = 4;

  void reserve(size_t blocks, size_t pieces, int teamSize, size_t edgeFloats) {
    if (sums.size() < blocks) sums.resize(blocks);
    if (edges.size() < edgeFloats) edges.resize(edgeFloats);
    if (pieces + 1 > boundaries) {
      handovers.reset(new Handover[pieces + 1]);
      boundaries = pieces + 1;
    }
    if (teamSize > threads) {
      shares.reset(new device::host::ShareClaims::Counter[teamSize]);
      threads = teamSize;
    }
  }
};

// The products x[i] y[i] of one dot product.
struct Dot {
  const float* x;
  const float* y;
  size_t n;
  float* sums;
  Handover* handovers;  // handovers[k] sits at the start of piece k

  // The second of the two pieces at a boundary adds the elements from `boundary` to the end of its block to the
  // first piece's lanes.
  void arrive(Handover& h, size_t boundary) const {
    if (h.arrivals.fetch_add(1, std::memory_order_acq_rel) % 2 == 0) return;
    const size_t end = (boundary / kDotBlock + 1) * kDotBlock;
    float lane[kLanes];
    std::copy(h.lane, h.lane + kLanes, lane);
    device::host::addProducts(lane, x, y, boundary, std::min(end, n));
    sums[boundary / kDotBlock] = device::host::sumLanes(lane);
  }
};

// One piece [begin, end) of a dot product, its elements added in increasing order as the pass writes them.
class PieceDot {
public:
  // waitsAtHead: whether the piece before is another thread's (see arriveAtHead).
  PieceDot(const Dot& dot, size_t piece, size_t begin, size_t end, bool waitsAtHead)
      : dot_(dot),
        piece_(piece),
        begin_(begin),
        end_(end),
        headEnd_(std::min(end, (begin + kDotBlock - 1) / kDotBlock * kDotBlock)),
        waitsAtHead_(waitsAtHead) {}

  // Adds the elements [i0, i1), which follow the ones added before; the elements of a block that began in the
  // previous piece are left to the boundary.
  void add(size_t i0, size_t i1) {
    i0 = std::max(i0, headEnd_);
    while (i0 < i1) {
      const size_t b = i0 / kDotBlock, blockEnd = std::min((b + 1) * kDotBlock, dot_.n);
      if (i0 == b * kDotBlock) std::fill(lane_, lane_ + kLanes, 0.0f);
      const size_t stop = std::min(i1, blockEnd);
      device::host::addProducts(lane_, dot_.x, dot_.y, i0, stop);
      if (stop == blockEnd) dot_.sums[b] = device::host::sumLanes(lane_);
      i0 = stop;
    }
  }

#if defined(TZ_AVX512)
  // The running lanes, held in a register while a vector loop adds a row (see RowDots).
  __m512 lanes() const { return _mm512_loadu_ps(lane_); }
  void setLanes(__m512 v) { _mm512_storeu_ps(lane_, v); }
  // The first element that the vector loops add: those before it belong to a block begun in the previous piece.
  size_t headEnd() const { return headEnd_; }
  // Whether element i ends a block: the last of a block, or of the vector.
  bool endsBlock(size_t i) const { return (i + 1) % kDotBlock == 0 || i + 1 == dot_.n; }
  // Ends the block of element i with the running lanes `acc`.
  void endBlock(__m512 acc, size_t i) {
    setLanes(acc);
    dot_.sums[i / kDotBlock] = device::host::sumLanes(lane_);
  }
#endif

  // After the last add: hands on the lanes of an unfinished last block, arriving at the end boundary.
  void handOn() const {
    if (end_ % kDotBlock == 0 || end_ >= dot_.n) return;
    Handover& h = dot_.handovers[piece_ + 1];
    std::copy(lane_, lane_ + kLanes, h.lane);
    dot_.arrive(h, end_);
  }
  // After handOn: arrives at the start boundary; when the piece before is another thread's, once that piece has
  // handed on its lanes or a short while has passed. Waiting lets the thread that wrote this piece's first
  // elements add them: added by the other thread, they would be read into its cache, and taking the lines back to
  // write them in a later pass made each pass half as long again (320x120 on 8 threads). A piece before that is
  // the same thread's is either done already or will add the elements on the same core.
  void arriveAtHead() const {
    if (headEnd_ <= begin_) return;
    Handover& h = dot_.handovers[piece_];
    if (waitsAtHead_)
      device::host::spinWhile([&] { return h.arrivals.load(std::memory_order_acquire) % 2 == 0; }, kHeadWait);
    dot_.arrive(h, begin_);
  }

private:
  const Dot& dot_;
  size_t piece_, begin_, end_, headEnd_;
  bool waitsAtHead_;
  float lane_[kLanes] = {};
};

// The dot products of a row's two planes, left to the pieces' adds after the row.
struct NoDots {
  static constexpr bool kAdds = false;
  NoDots(PieceDot*, size_t) {}
#if defined(TZ_SOLVE_VECTORS)
  // Calls op(x, lanes, sum) for the vectors of columns [begin, end) of the row that starts at element `row`
  // (Vec::forColumns), with a sum that adds nothing; returns the first column left.
  template <class Op>
  TZ_ALWAYS_INLINE int forColumns(size_t row, int begin, int end, Op op) const {
    const auto none = [](Vec::Reg, Vec::Reg, Vec::Reg, Vec::Reg) {};
    return Vec::forColumns(row, begin, end, [&](int x, Vec::Lanes lanes) TZ_ALWAYS_INLINE { op(x, lanes, none); });
  }
#endif
};

#if defined(TZ_AVX512)
// The dot products of a row's two planes (pieces[0] and pieces[1], the planes P apart), added by the vector loop
// that writes the row, whole groups of the dot lanes at a time. The loop runs over stretches of columns that no
// block boundary of either plane cuts, with the pieces' running lanes in registers: a vector adds its products by
// two masked additions, and the blocks begin and end between the stretches.
struct RowDots {
  static constexpr bool kAdds = true;
  RowDots(PieceDot* pieces, size_t P) : piece{pieces, pieces + 1}, P(P) {}

  // Calls op(x, lanes, sum) for the vectors of columns [begin, end) of the row that starts at element `row`
  // (Vec::forColumns), where sum(x0, y0, x1, y1) adds the products x0 y0 of plane 0 and x1 y1 of plane 1 in the
  // vector's lanes; returns end.
  template <class Op>
  TZ_ALWAYS_INLINE int forColumns(size_t row, int begin, int end, Op op) {
    static_assert(kLanes == 16 && kDotBlock % kLanes == 0, "one vector per group of lanes");
    const size_t at0 = row, at1 = P + row;
    __m512 acc0 = piece[0]->lanes(), acc1 = piece[1]->lanes();
    for (int x = begin; x < end;) {
      const int stop = std::min({end, x + static_cast<int>(kDotBlock - (at0 + x) % kDotBlock),
                                 x + static_cast<int>(kDotBlock - (at1 + x) % kDotBlock)});
      // A piece adds none of the elements of a block that began in the piece before.
      const __mmask16 on0 = at0 + x >= piece[0]->headEnd() ? 0xffff : 0;
      const __mmask16 on1 = at1 + x >= piece[1]->headEnd() ? 0xffff : 0;
      if ((at0 + x) % kDotBlock == 0) acc0 = _mm512_setzero_ps();
      if ((at1 + x) % kDotBlock == 0) acc1 = _mm512_setzero_ps();
      Vec::forColumns(row, x, stop, [&](int c, __mmask16 lanes) TZ_ALWAYS_INLINE {
        op(c, lanes, [&, lanes](__m512 x0, __m512 y0, __m512 x1, __m512 y1) TZ_ALWAYS_INLINE {
          acc0 = _mm512_mask_add_ps(acc0, lanes & on0, acc0, _mm512_mul_ps(x0, y0));
          acc1 = _mm512_mask_add_ps(acc1, lanes & on1, acc1, _mm512_mul_ps(x1, y1));
        });
      });
      if (on0 && piece[0]->endsBlock(at0 + stop - 1)) piece[0]->endBlock(acc0, at0 + stop - 1);
      if (on1 && piece[1]->endsBlock(at1 + stop - 1)) piece[1]->endBlock(acc1, at1 + stop - 1);
      x = stop;
    }
    piece[0]->setLanes(acc0);
    piece[1]->setLanes(acc1);
    return end;
  }

  PieceDot* piece[2];
  size_t P;
};
#else
using RowDots = NoDots;
#endif

// The rows of p's two planes that the product of row y reads: the row above it, the row itself and the row below
// it (row starts; above and below where they exist); `copies` when one of them is not p's own.
struct ProductRows {
  const float* s[3];
  const float* t[3];
  bool copies;
};

// A plane of p read as MatVecOf reads it, element n of the plane, from the three rows of ProductRows around the
// row that starts at element `at` of the plane.
struct RowValues {
  const float* const* row;
  size_t at;
  int pitch;
  float operator[](size_t n) const {
    if (n < at) return row[0][n + pitch - at];
    if (n >= at + pitch) return row[2][n - at - pitch];
    return row[1][n - at];
  }
};
template <bool Border>
using RowMatVec = MatVecOf<Border, RowValues>;

// The step lengths of a descent: du += a p, p = z + beta p.
struct DescentStep {
  float a = 0.0f, beta = 0.0f;
};

// The row kernels of the solve, over both planes of one row. Those with a dot product return whether they have
// added the products of the row's columns (its padding left out) to `dots`.
struct Rows {
  const float* M;
  const float* b;
  float* du;
  float *r, *z, *p, *q;
  size_t P;
  int height, width, pitch;
  size_t prefetch;         // floats ahead that the product prefetches its streams, 0 for none
  bool fused;              // the descent and the next product in one pass (on long shares, see kShortShare)

  // Mirrored: the inner rows may read the mirrored couplings (see forNeighbours). The columns 1 .. first - 1 of
  // an inner row are done already.
  template <template <bool> class K, bool Mirrored = false, class... Fields>
  void stencilRow(int y, int first, const Fields&... fields) const {
    const K<true> border{fields...};
    const K<false> inside{fields...};
    border(0, y);
    if (y > 0 && y < height - 1) {
#pragma omp simd
      for (int i = first - 1; i < width - 2; ++i) {
        if constexpr (Mirrored)
          inside.template at<true, true>(i, y);
        else
          inside.template at<true>(i, y);
      }
    } else {
#pragma omp simd
      for (int i = 0; i < width - 2; ++i) inside(i, y);
    }
    if (width > 1) border(1, y);
  }
  template <class K>
  void row(int y, const K& kernel) const {
#pragma omp simd
    for (int x = 0; x < width; ++x) kernel(x, y);
  }

  // r = b - A x, z = M^-1 r, p = z, padding columns of r, z, p, q set to 0; without a product to follow, q = 0.
  // Dot product r.z.
  template <class Dots>
  bool start(int y, bool product, Dots& dots) const {
    if (kWholeRows && y > 0 && y < height - 1) {
      startVectors(y, dots);
    } else {
      stencilRow<Residual>(y, 1, M, b, du, du + P, r, P, height, width, pitch);
      const BlockJacobi precondition{M, r, z, P, pitch};
      for (int x = preconditionVectors(y, dots); x < width; ++x) precondition(x, y);
      for (size_t at : {size_t(y) * pitch, P + size_t(y) * pitch}) std::copy(z + at, z + at + width, p + at);
    }
    for (size_t at : {size_t(y) * pitch, P + size_t(y) * pitch}) {
      for (float* v : {r, z, p, q}) std::fill(v + at + width, v + at + pitch, 0.0f);
      if (!product) std::fill(q + at, q + at + width, 0.0f);
    }
    return Dots::kAdds;
  }
  // The rows around row y, from p, except `above` and `below` (each plane 0 then plane 1, pitch apart) where they
  // are not null.
  ProductRows around(int y, const float* above = nullptr, const float* below = nullptr) const {
    const size_t row = static_cast<size_t>(y) * pitch;
    const float* const s = p + row;
    const float* const t = p + P + row;
    ProductRows rows{{s, s, s}, {t, t, t}, false};
    if (y > 0) {
      rows.s[0] = above ? above : s - pitch;
      rows.t[0] = above ? above + pitch : t - pitch;
      rows.copies = above != nullptr;
    }
    if (y < height - 1) {
      rows.s[2] = below ? below : s + pitch;
      rows.t[2] = below ? below + pitch : t + pitch;
      rows.copies = rows.copies || below != nullptr;
    }
    return rows;
  }
  // q = A p, p's rows around y from `rows`; dot product p.q. With `below`, the descent of row y + 1 first (p's
  // row below y then is that row of p).
  template <bool Mirrored, class Dots>
  bool product(int y, const ProductRows& rows, const DescentStep* below, Dots& dots) const {
    const bool inner = y > 0 && y < height - 1;
    if (inner && kWholeRows) {
      if (below)
        productVectors<Mirrored, true>(y, rows, dots, *below);
      else
        productVectors<Mirrored>(y, rows, dots);
      return Dots::kAdds;
    }
    if (below) descentStep(y + 1, below->a, below->beta);
    const int first = inner ? productVectors<Mirrored>(y, rows, dots) : 1;
    if (rows.copies) {
      const size_t row = static_cast<size_t>(y) * pitch;
      const RowValues s{rows.s, row, pitch}, t{rows.t, row, pitch};
      stencilRow<RowMatVec, Mirrored>(y, first, M, s, t, q, P, height, width, pitch);
    } else {
      stencilRow<MatVec, Mirrored>(y, first, M, p, p + P, q, P, height, width, pitch);
    }
    return false;
  }
  // r -= a q, z = M^-1 r, in one loop over the row (each element's r goes to the preconditioner as it is formed);
  // dot product r.z.
  template <class Dots>
  bool residualStep(int y, float a, Dots& dots) const {
    const KernelPair<Saxpy2, BlockJacobi> step{{{r, q, -a, pitch}, {r + P, q + P, -a, pitch}}, {M, r, z, P, pitch}};
    for (int x = residualVectors(y, a, dots); x < width; ++x) step(x, y);
    return Dots::kAdds;
  }
#if defined(TZ_SOLVE_VECTORS)
  // The row loops over vectors, with the operations of their kernels on each element (so the same bits): left to
  // itself, the compiler keeps the preconditioner loops scalar, divisions included, and reloads the pointers of
  // the product after each store. The pointers are copied into the lambdas so that no store can change them. Those
  // that return a column return the first one they leave.
  template <class Dots>
  int residualVectors(int y, float a, Dots& dots) const {
    const float* const M = this->M;
    const float* const q = this->q;
    float* const r = this->r;
    float* const z = this->z;
    const size_t P = this->P, row = static_cast<size_t>(y) * pitch;
    const Vec::Reg minusA = Vec::set1(-a);
    return dots.forColumns(row, 0, width, [=](int x, Vec::Lanes lanes, const auto& sum) TZ_ALWAYS_INLINE {
      const size_t i = row + x;
      const Vec::Reg x0 = Vec::fmadd(Vec::load(q + i, lanes), minusA, Vec::load(r + i, lanes));
      const Vec::Reg x1 = Vec::fmadd(Vec::load(q + P + i, lanes), minusA, Vec::load(r + P + i, lanes));
      Vec::store(r + i, x0, lanes);
      Vec::store(r + P + i, x1, lanes);
      preconditionVector(M, z, P, i, x0, x1, lanes, sum);
    });
  }
  template <class Dots>
  int preconditionVectors(int y, Dots& dots) const {
    const float* const M = this->M;
    const float* const r = this->r;
    float* const z = this->z;
    const size_t P = this->P, row = static_cast<size_t>(y) * pitch;
    return dots.forColumns(row, 0, width, [=](int x, Vec::Lanes lanes, const auto& sum) TZ_ALWAYS_INLINE {
      const size_t i = row + x;
      preconditionVector(M, z, P, i, Vec::load(r + i, lanes), Vec::load(r + P + i, lanes), lanes, sum);
    });
  }
  // z = M^-1 (x0, x1) at the pixels of one vector from i on: BlockJacobi, also stored in `copy` unless null; adds
  // x.z to the dot products by sum.
  template <class Sum>
  TZ_ALWAYS_INLINE static void preconditionVector(const float* M, float* z, size_t P, size_t i, Vec::Reg x0,
                                                  Vec::Reg x1, Vec::Lanes lanes, const Sum& sum,
                                                  float* copy = nullptr) {
    const Vec::Reg ma = Vec::load(M + i, lanes), mc = Vec::load(M + P + i, lanes), md = Vec::load(M + 3 * P + i, lanes);
    const Vec::Reg det = Vec::sub(Vec::mul(ma, md), Vec::mul(mc, mc));
    const Vec::Reg y0 = Vec::div(Vec::sub(Vec::mul(md, x0), Vec::mul(mc, x1)), det);
    const Vec::Reg y1 = Vec::div(Vec::sub(Vec::mul(ma, x1), Vec::mul(mc, x0)), det);
    const Vec::Select regular = Vec::regular(det);
    const Vec::Reg z0 = Vec::select(regular, y0, x0), z1 = Vec::select(regular, y1, x1);
    Vec::store(z + i, z0, lanes);
    Vec::store(z + P + i, z1, lanes);
    if (copy) {
      Vec::store(copy + i, z0, lanes);
      Vec::store(copy + P + i, z1, lanes);
    }
    sum(x0, z0, x1, z1);
  }
  // q = A p over the inner row y, MatVec::at<true, Mirrored> on each column (whole rows: the border columns as
  // MatVec<true>, whose couplings have the same bits when mirrored), or over its columns 1 .. width - 2; adds
  // p.q to the dot products.
  // With Descend (whole rows only), each vector first takes the descent step of the vector below it, which it then
  // has in registers.
  template <bool Mirrored, bool Descend = false, class Dots>
  int productVectors(int y, const ProductRows& rows, Dots& dots, DescentStep step = {}) const {
    const float* const M = this->M;
    const float* const s = this->p;
    const float* const t = this->p + this->P;
    float* const du = this->du;
    float* const p = this->p;
    const float* const z = this->z;
    const Vec::Reg alpha = Vec::set1(step.a), beta = Vec::set1(step.beta);
    const float *const sAbove = rows.s[0], *const tAbove = rows.t[0];
    const float *const sBelow = rows.s[2], *const tBelow = rows.t[2];
    float* const q = this->q;
    const size_t P = this->P, pitch = this->pitch, row = static_cast<size_t>(y) * pitch;
    const int width = this->width, first = kWholeRows ? 0 : 1;
    // The row of p's two planes and of the east couplings, with their west and east neighbours.
    const size_t ahead = Descend ? kPrefetchFloats : prefetch;
    const int x0 = first - static_cast<int>((row + first) % Vec::kWidth);
    Vec::Shifted sRow(s + row, width, x0), tRow(t + row, width, x0), eastRow(M + 8 * P + row, width, x0);
    return dots.forColumns(row, first, width - first, [=, &sRow, &tRow, &eastRow](int x, Vec::Lanes lanes,
                                                                                const auto& sum) TZ_ALWAYS_INLINE {
      const size_t i = row + x;
      if (ahead != 0) {
        for (const float* stream : {s + pitch, t + pitch, M, M + 2 * P, M + 3 * P, M + 8 * P, M + 10 * P})
          _mm_prefetch(reinterpret_cast<const char*>(stream + i + ahead), _MM_HINT_T0);
        if constexpr (Descend)
          for (const float* stream : {z, z + P, static_cast<const float*>(du), static_cast<const float*>(du) + P})
            _mm_prefetch(reinterpret_cast<const char*>(stream + pitch + i + ahead), _MM_HINT_T0);
      }
      sRow.at(x);
      tRow.at(x);
      eastRow.at(x);
      const Vec::Reg si = sRow.centre(), ti = tRow.centre();
      Vec::Reg ru = Vec::fmadd(ti, Vec::load(M + 2 * P + i, lanes), Vec::mul(si, Vec::load(M + i, lanes)));
      Vec::Reg rv = Vec::fmadd(ti, Vec::load(M + 3 * P + i, lanes), Vec::mul(si, Vec::load(M + 2 * P + i, lanes)));
      const auto neighbour = [&](Vec::Lanes in, Vec::Reg sn, Vec::Reg tn, Vec::Reg coupling) {
        ru = Vec::fmaddIn(in, sn, coupling, ru);
        rv = Vec::fmaddIn(in, tn, coupling, rv);
      };
      const auto vertical = [&](const float* sn, const float* tn, const float* c) {
        neighbour(lanes, Vec::load(sn + x, lanes), Vec::load(tn + x, lanes), Vec::load(c, lanes));
      };
      vertical(sAbove, tAbove, Mirrored ? M + 10 * P + i - pitch : M + 4 * P + i);
      neighbour(Vec::without(lanes, x, 0), sRow.west(), tRow.west(),
                Mirrored ? eastRow.west() : Vec::load(M + 6 * P + i, lanes));
      neighbour(Vec::without(lanes, x, width - 1), sRow.east(), tRow.east(), eastRow.centre());
      if constexpr (Descend) {
        // du += a p, p = z + beta p at the vector below, as descentStep forms them.
        const size_t j = i + pitch;
        const Vec::Reg ps = Vec::load(p + j, lanes), pt = Vec::load(p + P + j, lanes);
        Vec::store(du + j, Vec::fmadd(ps, alpha, Vec::load(du + j, lanes)), lanes);
        Vec::store(du + P + j, Vec::fmadd(pt, alpha, Vec::load(du + P + j, lanes)), lanes);
        const Vec::Reg sn = Vec::fmadd(ps, beta, Vec::load(z + j, lanes));
        const Vec::Reg tn = Vec::fmadd(pt, beta, Vec::load(z + P + j, lanes));
        Vec::store(p + j, sn, lanes);
        Vec::store(p + P + j, tn, lanes);
        neighbour(lanes, sn, tn, Vec::load(M + 10 * P + i, lanes));
      } else {
        vertical(sBelow, tBelow, M + 10 * P + i);
      }
      Vec::store(q + i, ru, lanes);
      Vec::store(q + P + i, rv, lanes);
      sum(si, ru, ti, rv);
      sRow.advance();
      tRow.advance();
      eastRow.advance();
    });
  }
#else
  int residualVectors(int, float, NoDots&) const { return 0; }
  int preconditionVectors(int, NoDots&) const { return 0; }
  template <bool Mirrored, bool Descend = false>
  int productVectors(int, const ProductRows&, NoDots&, DescentStep = {}) const {
    return 1;
  }
#endif
#if defined(TZ_AVX512)
  // r = b - A x, z = M^-1 r, p = z over the inner row y, Residual::at<true> then BlockJacobi on each column (the
  // border columns as Residual<true>); adds r.z to the dot products. Whole rows only.
  template <class Dots>
  void startVectors(int y, Dots& dots) const {
    const float* const M = this->M;
    const float* const b = this->b;
    const float* const s = this->du;
    const float* const t = this->du + this->P;
    float* const r = this->r;
    float* const z = this->z;
    float* const p = this->p;
    const size_t P = this->P, pitch = this->pitch, row = static_cast<size_t>(y) * pitch;
    const int width = this->width;
    const int x0 = -static_cast<int>(row % Vec::kWidth);
    Vec::Shifted sRow(s + row, width, x0), tRow(t + row, width, x0);
    dots.forColumns(row, 0, width, [=, &sRow, &tRow](int x, Vec::Lanes lanes, const auto& sum) TZ_ALWAYS_INLINE {
      const size_t i = row + x;
      sRow.at(x);
      tRow.at(x);
      const Vec::Reg si = sRow.centre(), ti = tRow.centre();
      Vec::Reg ru = Vec::sub(Vec::load(b + i, lanes),
                             Vec::fmadd(ti, Vec::load(M + 2 * P + i, lanes), Vec::mul(si, Vec::load(M + i, lanes))));
      Vec::Reg rv = Vec::sub(Vec::load(b + P + i, lanes), Vec::fmadd(ti, Vec::load(M + 3 * P + i, lanes),
                                                                     Vec::mul(si, Vec::load(M + P + i, lanes))));
      const auto neighbour = [&](Vec::Lanes in, Vec::Reg sn, Vec::Reg tn, const float* c) {
        const Vec::Reg coupling = Vec::load(c, in);
        ru = Vec::subIn(in, ru, Vec::mul(sn, coupling));
        rv = Vec::subIn(in, rv, Vec::mul(tn, coupling));
      };
      neighbour(lanes, Vec::load(s + i - pitch, lanes), Vec::load(t + i - pitch, lanes), M + 4 * P + i);
      neighbour(Vec::without(lanes, x, 0), sRow.west(), tRow.west(), M + 6 * P + i);
      neighbour(Vec::without(lanes, x, width - 1), sRow.east(), tRow.east(), M + 8 * P + i);
      neighbour(lanes, Vec::load(s + i + pitch, lanes), Vec::load(t + i + pitch, lanes), M + 10 * P + i);
      Vec::store(r + i, ru, lanes);
      Vec::store(r + P + i, rv, lanes);
      preconditionVector(M, z, P, i, ru, rv, lanes, sum, p);
      sRow.advance();
      tRow.advance();
    });
  }
#else
  void startVectors(int, NoDots&) const {}
#endif
  // du += a p, p = z + beta p (rows y and height + y of the 2 height rows of a vector).
  void descentStep(int y, float a, float beta) const {
    for (int k : {y, height + y}) row(k, KernelPair<Saxpy, ScaleAndAdd>{{du, p, a, pitch}, {p, z, beta, pitch}});
  }
};

enum class Pass : uint32_t { Start, Product, Residual, DescentProduct, Descent, Done };

struct PassParams {
  Pass pass;
  float a, beta;
};

// A pass's parameters, read by threads that may be late while a later pass fills another slot. Release stores and
// acquire loads: a reader that sees a later pass's value also sees the pass numbers stored before it, so its look
// at the pass number after reading tells it that the slot was reused.
struct PassSlot {
  std::atomic<Pass> pass{Pass::Start};
  std::atomic<float> a{0.0f}, beta{0.0f};
  void set(const PassParams& p) {
    pass.store(p.pass, std::memory_order_release);
    a.store(p.a, std::memory_order_release);
    beta.store(p.beta, std::memory_order_release);
  }
  PassParams get() const {
    return {pass.load(std::memory_order_acquire), a.load(std::memory_order_acquire),
            beta.load(std::memory_order_acquire)};
  }
};

// The state of one solve, shared by the threads of its pool call. Member t of the call (device::host::memberIndex)
// owns the share [K t / T, K (t + 1) / T) of the K segments and claims from it first, so that when every thread
// runs it works on the same rows in every pass, the rows that the launches before the solve gave it; a thread
// whose share is done takes segments from the others'.
class Solve {
public:
  Solve(const Rows& rows, Scratch& scratch, int threads, int segments, int iters)
      : rows_(rows),
        scratch_(scratch),
        threads_(threads),
        segments_(segments),
        iters_(iters),
        blocks_((2 * rows.P + kDotBlock - 1) / kDotBlock),
        claims_(scratch.shares.get(), threads, segments) {
    claims_.open(0);
  }

  // Runs segments of the open pass until the solve is done.
  TZ_HOST_CLONES void run() {
    const int own = device::host::memberIndex() % threads_;
    for (;;) {
      const uint32_t number = passNumber_.load();
      const PassParams params = params_[number % 4].get();
      if (passNumber_.load() != number) continue;  // a later pass reused the slot while it was read
      if (params.pass == Pass::Done) return;
      for (int s; claim(number, own, s);) {
        segment(params, s);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == segments_) next(params, number);
      }
      passNumber_.waitWhile(number);
    }
  }

private:
  // Claims a segment of pass `number`, from share `own` first; false when the pass has none left or is over.
  bool claim(uint32_t number, int own, int& s) const {
    long i;
    if (!claims_.claim(number, own, i)) return false;
    // The share's first segment last: its start boundary is the previous share's end, which that share's thread
    // reaches at about the same time (see PieceDot::arriveAtHead).
    const int t = claims_.shareOf(i);
    s = static_cast<int>(i + 1 < claims_.begin(t + 1) ? i + 1 : claims_.begin(t));
    return true;
  }

  Dot dot(const float* x, const float* y) const {
    return Dot{x, y, 2 * rows_.P, scratch_.sums.data(), scratch_.handovers.get()};
  }

  void segment(const PassParams& params, int s) const {
    const int y0 = static_cast<int>(long(rows_.height) * s / segments_);
    const int y1 = static_cast<int>(long(rows_.height) * (s + 1) / segments_);
    switch (params.pass) {
      case Pass::Start:
        // r.z, used only when an iteration follows.
        return withDot(rows_.r, rows_.z, s, y0, y1, [&](int y, auto& dots) {
          if (!mirroredCouplings(rows_.M, rows_.P, y, rows_.width, rows_.pitch))
            unmirrored_.store(true, std::memory_order_relaxed);
          return rows_.start(y, iters_ > 0, dots);
        });
      case Pass::Product:
        return withDot(rows_.p, rows_.q, s, y0, y1,
                       [&](int y, auto& dots) { return product(y, rows_.around(y), nullptr, dots); });
      case Pass::Residual:
        if (rows_.fused) keepEdges(s, y0, y1);
        return withDot(rows_.r, rows_.z, s, y0, y1,
                       [&](int y, auto& dots) { return rows_.residualStep(y, params.a, dots); });
      case Pass::DescentProduct: {
        // The rows next to the segment as their own segments' descent forms them, from the copies.
        float* const edges = edgeRows(s);
        const float* above = nullptr;
        const float* below = nullptr;
        if (y0 > 0) above = formEdge(edges, y0 - 1, params.beta);
        if (y1 < rows_.height) below = formEdge(edges + 2 * size_t(rows_.pitch), y1, params.beta);
        rows_.descentStep(y0, params.a, params.beta);
        const DescentStep step{params.a, params.beta};
        return withDot(rows_.p, rows_.q, s, y0, y1, [&](int y, auto& dots) {
          return product(y, rows_.around(y, y == y0 ? above : nullptr, y + 1 == y1 ? below : nullptr),
                         y + 1 < y1 ? &step : nullptr, dots);
        });
      }
      case Pass::Descent:
        for (int y = y0; y < y1; ++y) rows_.descentStep(y, params.a, params.beta);
        return;
      case Pass::Done:
        return;
    }
  }

  template <class Dots>
  bool product(int y, const ProductRows& around, const DescentStep* below, Dots& dots) const {
    return mirrored_ ? rows_.template product<true>(y, around, below, dots)
                     : rows_.template product<false>(y, around, below, dots);
  }

  // The copies of p's rows next to segment s (Scratch::kEdgeRows rows of pitch floats).
  float* edgeRows(int s) const {
    return scratch_.edges.data() + size_t(s) * Scratch::kEdgeRows * size_t(rows_.pitch);
  }
  // Copies the rows of p next to the segment [y0, y1), which the other segments' descent overwrites in the pass
  // that follows; p is not written in the pass that copies them.
  void keepEdges(int s, int y0, int y1) const {
    float* const edges = edgeRows(s);
    const size_t pitch = rows_.pitch, P = rows_.P;
    const auto copy = [&](int y, float* to) {
      for (size_t at : {size_t(y) * pitch, P + size_t(y) * pitch})
        to = std::copy(rows_.p + at, rows_.p + at + rows_.width, to) + (pitch - rows_.width);
    };
    if (y0 > 0) copy(y0 - 1, edges);
    if (y1 < rows_.height) copy(y1, edges + 2 * pitch);
  }
  // Turns the copy of row y of p (plane 0, then plane 1 a pitch further on) at `edge` into z + beta p, as the
  // descent forms that row; returns edge.
  const float* formEdge(float* edge, int y, float beta) const {
    const size_t row = size_t(y) * rows_.pitch;
    for (size_t k : {size_t(0), size_t(1)}) {
      const ScaleAndAdd step{edge + k * rows_.pitch, rows_.z + k * rows_.P + row, beta, 0};
#pragma omp simd
      for (int x = 0; x < rows_.width; ++x) step(x, 0);
    }
    return edge;
  }

  // Runs step(y, dots) over the rows [y0, y1) of segment s and adds x.y over both planes of them: what step has
  // not added to dots (it tells whether it has added the row's columns) is added here, padding included.
  template <class Step>
  void withDot(const float* x, const float* y, int s, int y0, int y1, const Step& step) const {
    const Dot d = dot(x, y);
    const size_t P = rows_.P, pitch = rows_.pitch;
    // The piece before plane 1's first is plane 0's last.
    const int share = claims_.shareOf(s);
    PieceDot planes[2] = {{d, size_t(s), y0 * pitch, y1 * pitch, s > 0 && claims_.shareOf(s - 1) != share},
                          {d, size_t(segments_ + s), P + y0 * pitch, P + y1 * pitch,
                           claims_.shareOf(s > 0 ? s - 1 : segments_ - 1) != share}};
    // The vectors add the products when the lanes of both planes fall on them.
    const bool vectorDots = RowDots::kAdds && P % kLanes == 0;
    for (int row = y0; row < y1; ++row) {
      size_t added = 0;
      if (vectorDots) {
        RowDots dots(planes, P);
        if (step(row, dots)) added = rows_.width;
      } else {
        NoDots none(planes, P);
        step(row, none);
      }
      planes[0].add(row * pitch + added, (row + 1) * pitch);
      planes[1].add(P + row * pitch + added, P + (row + 1) * pitch);
    }
    planes[0].handOn();
    planes[1].handOn();
    planes[0].arriveAtHead();
    planes[1].arriveAtHead();
  }

  // The dot product of the pass just finished, added from its block sums as device::dot adds them.
  float total() const {
    float t = 0.0f;
    for (size_t b = 0; b < blocks_; ++b) t += scratch_.sums[b];
    return t;
  }

  // Called by the thread that finished the last segment of pass `number`: decides and opens the next pass.
  void next(const PassParams& done, uint32_t number) {
    PassParams following{Pass::Done, 0.0f, 0.0f};
    switch (done.pass) {
      case Pass::Start:
        if (iters_ > 0) {
          rz_ = total();
          following.pass = Pass::Product;
          mirrored_ = !unmirrored_.load(std::memory_order_relaxed);
        }
        break;
      case Pass::DescentProduct:
        ++iteration_;
        [[fallthrough]];
      case Pass::Product: {
        const float pq = total();
        if (static_cast<double>(std::fabs(rz_)) < 1e-5) break;  // a NaN does not stop here
        const float a = rz_ / pq;
        // Without a finite step length the update would make every increment NaN: keep the last finite ones.
        if (pq == 0.0f || !std::isfinite(pq) || !std::isfinite(a)) break;
        following = {Pass::Residual, a, 0.0f};
        break;
      }
      case Pass::Residual: {
        const float rzNext = total();
        following = {rows_.fused && iteration_ + 1 < iters_ ? Pass::DescentProduct : Pass::Descent, done.a,
                     rzNext / rz_};
        rz_ = rzNext;
        break;
      }
      case Pass::Descent:
        if (++iteration_ < iters_) following.pass = Pass::Product;
        break;
      case Pass::Done:
        break;
    }
    finished_.store(0, std::memory_order_relaxed);
    params_[(number + 1) % 4].set(following);
    claims_.open(number + 1);
    passNumber_.store(number + 1);
  }

  const Rows& rows_;
  Scratch& scratch_;
  const int threads_, segments_, iters_;
  const size_t blocks_;
  const device::host::ShareClaims claims_;  // the segments, by pass number
  WaitWord passNumber_;
  std::atomic<int> finished_{0};                 // segments of the open pass that are done
  mutable std::atomic<bool> unmirrored_{false};  // a row of M without mirrored couplings, found by the start pass
  bool mirrored_ = false;                        // set when the start pass is over, read by the products
  PassSlot params_[4];                           // by pass number: a thread that is late still reads its pass's values
  // Kept by the thread that decides each pass, in turn.
  float rz_ = 0.0f;
  int iteration_ = 0;
};

}  // namespace

void hostPCG(const float* M, const float* b, float* du, float* r, float* z, float* p, float* q, int height, int width,
             int pitch, int iters) {
  const size_t P = static_cast<size_t>(pitch) * height;
  // Segments of whole rows and at least a dot block of each plane, so that a block straddles at most two pieces.
  const int mostSegments = std::max(1, height / ((kDotBlock + pitch - 1) / pitch));
  // No more threads than segments: a thread without one would only wait at every pass's end (at 200x150 on 8
  // CPUs, 7 segments took 1.4 times as long on 8 threads as on 7).
  const int threads =
      P * kWorkingSetBytes <= secondLevelCache() ? 1 : std::min(device::host::poolThreads(), mostSegments);
  const bool longShares = P / threads >= kShortShare;
  const int segments = std::min((longShares ? kSegmentsPerThread : 1) * threads, mostSegments);
  const Rows rows{M, b, du, r, z, p, q, P, height, width, pitch,
                  P * kWorkingSetBytes > lastLevelCache() ? kPrefetchFloats : 0, longShares};
  static thread_local Scratch callerScratch;
  // The pool threads share the caller's scratch (a lambda would name each thread's own thread_local copy).
  Scratch& scratch = callerScratch;
  scratch.reserve((2 * rows.P + kDotBlock - 1) / kDotBlock, 2 * static_cast<size_t>(segments), threads,
                  longShares ? static_cast<size_t>(segments) * Scratch::kEdgeRows * pitch : 0);
  Solve solve(rows, scratch, threads, segments, iters);
  device::host::runShared(threads, [&] { solve.run(); });
}

}  // namespace TZ_VECTOR_NS
}  // namespace solver
TZ_VECTOR_END

#if !defined(TZ_VECTOR_COPY)
namespace solver {

TZ_VECTOR_COPIES(void hostPCG(const float* M, const float* b, float* du, float* r, float* z, float* p, float* q,
                              int height, int width, int pitch, int iters);)

void hostPCG(const float* M, const float* b, float* du, float* r, float* z, float* p, float* q, int height, int width,
             int pitch, int iters) {
  TZ_COPY_FOR_LEVEL(hostPCG)(M, b, du, r, z, p, q, height, width, pitch, iters);
}

}  // namespace solver
#endif
