// The descriptor match search on the host backend: points spread over all cores, the candidates of a window
// row taken several at a time in SIMD lanes, the energy and colour tests applied as lane masks before the
// distance, and the candidates left packed densely into vectors. Each lane forms its candidate's distance with
// exactly the per-candidate operation order, so every distance, and with the order-independent combination
// below every result, is bit-identical to HOGMatchReference.
//
// Combination rule (see HOGMatch_kernel.h): the position is the smallest (distance, x, y) in lexicographic
// order, the second distance the second smallest admissible distance counting repeats. Neither depends on the
// order in which candidates are visited, which leaves the schedule free:
//  - 32 neighbouring points (8 without AVX-512) advance through their windows row by row together, so that the
//    frame-2 rows they share stay in the caches; rows go from the points' row outward, so that good candidates
//    are found early. A row is taken in chunks of 16 columns (8 with AVX2, one in portable builds without vector
//    FMA) counted from the leftmost window column of the points: the frame-2 data of a chunk is loaded once for
//    all the points whose windows cover it;
//  - a lower bound of each admissible candidate's distance from the norms of the 9 cells (one norm per pixel
//    of the frame searched, computed once per search) drops the candidates whose computed distance would
//    certainly exceed their point's second best found so far;
//  - the (point, column) pairs left in a row are packed into vectors in chunk order, each vector taking pairs of
//    two consecutive chunks (one without AVX-512): a lane reads frame 2 by a permutation of the loads of its
//    vector's columns and its point's descriptor by a permutation of a table of the points' descriptors;
//  - eight vectors (four with AVX2) have their distances formed together (independent FMA chains), in stages of
//    orientations: a lane whose partial distance already exceeds its point's second best found so far cannot
//    change the result (the partial sums only grow) and is dropped, and a vector stops when all its lanes are.
//
// The vector loads of a window row reach up to 31 columns past its last column (15 with AVX2) and 4 past the
// descriptor; since the window ends 12 columns and 9 rows before the frame's last ones, they stay within the
// planes (running into padding or the next row). Lanes beyond the window are masked out of every result.
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gpu/device/host/HostLaunch.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/device/host/VectorLevel.h"
#include "gpu/matching/HOGMatch_kernel.h"

#if defined(TZ_AVX2) || defined(TZ_BMI2)
#include <immintrin.h>
#endif
#if defined(__CUDACC__)
#pragma nv_diag_suppress 1675  // the unroll requests below are for the host compiler
#endif

TZ_VECTOR_BEGIN
namespace hogmatch {
namespace TZ_VECTOR_NS {
namespace {

// Lane operations of the search. Masks hold one bit per lane. Index vectors hold one int per lane.
#if defined(TZ_AVX512)
struct Vec16 {
  static constexpr int W = 16;
  using V = __m512;
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static unsigned greater(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static unsigned lessEqual(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static unsigned notAbove(V a, float b) { return _mm512_cmp_ps_mask(a, _mm512_set1_ps(b), _CMP_NGT_UQ); }
  using Index = __m512i;
  static Index loadIndex(const int* p) { return _mm512_load_si512(p); }
  static void storeIndex(int* p, Index i) { _mm512_store_si512(p, i); }
  static Index loadIndexUnaligned(const int* p) { return _mm512_loadu_si512(p); }
  static Index offset(Index i, int by) { return _mm512_add_epi32(i, _mm512_set1_epi32(by)); }
  // first + l for the set lanes l of m, in order, to out[0 ..); writes W ints.
  static void compress(unsigned m, int first, int* out) {
    const __m512i lanes = _mm512_add_epi32(_mm512_set1_epi32(first),
                                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(static_cast<__mmask16>(m), lanes));
  }
  // W copies of v to out[0 ..).
  static void fill(int* out, int v) { _mm512_storeu_si512(out, _mm512_set1_epi32(v)); }
  // Lane l gets entry i[l] of a table of kTable floats (64-byte aligned).
  static constexpr int kTable = 32;
  static V pick(const float* table, Index i) {
    return _mm512_permutex2var_ps(_mm512_load_ps(table), i, _mm512_load_ps(table + 16));
  }
  // Lane l gets p[i[l]], for indices below kSpan.
  static constexpr int kSpan = 32;
  static V columns(const float* p, Index i) {
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), i, _mm512_loadu_ps(p + 16));
  }
};
#elif defined(TZ_AVX2)
struct Vec8 {
  static constexpr int W = 8;
  using V = __m256;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static unsigned greater(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_GT_OQ)));
  }
  static unsigned lessEqual(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_LE_OQ)));
  }
  static unsigned notAbove(V a, float b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_NGT_UQ)));
  }
  using Index = __m256i;
  static Index loadIndex(const int* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void storeIndex(int* p, Index i) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), i); }
  // The set lanes of each 8-bit mask, as eight 4-bit lane numbers.
  struct LaneLists {
    uint32_t lists[256];
    constexpr LaneLists() : lists() {
      for (int m = 0; m < 256; ++m) {
        uint32_t v = 0;
        int n = 0;
        for (int l = 0; l < 8; ++l)
          if (m >> l & 1) v |= static_cast<uint32_t>(l) << (4 * n++);
        lists[m] = v;
      }
    }
  };
  static Index loadIndexUnaligned(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Index offset(Index i, int by) { return _mm256_add_epi32(i, _mm256_set1_epi32(by)); }
  static void compress(unsigned m, int first, int* out) {
    static constexpr LaneLists kLists;
    const __m256i nibbles = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kLists.lists[m])),
                                              _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
    const __m256i lanes = _mm256_and_si256(nibbles, _mm256_set1_epi32(15));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi32(lanes, _mm256_set1_epi32(first)));
  }
  static void fill(int* out, int v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_set1_epi32(v)); }
  static constexpr int kTable = 8;
  static V pick(const float* table, Index i) { return _mm256_permutevar8x32_ps(_mm256_load_ps(table), i); }
  static constexpr int kSpan = 8;
  static V columns(const float* p, Index i) { return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), i); }
};
#else
struct Vec1 {
  static constexpr int W = 1;
  using V = float;
  static V zero() { return 0.0f; }
  static V set1(float f) { return f; }
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V fma(V a, V b, V c) { return fmaf(a, b, c); }
  static unsigned greater(V a, V b) { return a > b ? 1u : 0u; }
  static unsigned lessEqual(V a, V b) { return a <= b ? 1u : 0u; }
  static unsigned notAbove(V a, float b) { return a > b ? 0u : 1u; }
  using Index = int;
  static Index loadIndex(const int* p) { return *p; }
  static void storeIndex(int* p, Index i) { *p = i; }
  static Index loadIndexUnaligned(const int* p) { return *p; }
  static Index offset(Index i, int by) { return i + by; }
  static void compress(unsigned /*m*/, int first, int* out) { *out = first; }
  static void fill(int* out, int v) { *out = v; }
  static constexpr int kTable = 8;
  static V pick(const float* table, Index i) { return table[i]; }
  static constexpr int kSpan = 1;
  static V columns(const float* p, Index i) { return p[i]; }
};
#endif

// The vectors of the search. With full-width AVX-512 units a 16-lane vector costs little more than an 8-lane
// one, and packing the pairs of a row into 16 lanes needs fewer vectors.
#if defined(TZ_AVX512)
using Wide = Vec16;
#elif defined(TZ_AVX2)
using Wide = Vec8;
#else
using Wide = Vec1;
#endif
using V = Wide::V;
constexpr unsigned kAllLanes = (1u << Wide::W) - 1u;

// The frame-2 data of one chunk of a window row (Wide::W columns), loaded once for all the points whose windows
// cover it: energies, their doubles, colours, and the pixel norms at the 9 cell offsets.
struct ChunkData {
  const float *e2p, *i0p, *i1p, *i2p;  // the row's planes at the chunk's first column
  V e2, e2twice, i0, i1, i2;
  V norm[kCells];
  void load(const float* e2row, const float* imageRow, size_t plane, int x) {
    e2p = e2row + x;
    i0p = imageRow + x;
    i1p = i0p + plane;
    i2p = i1p + plane;
    e2 = Wide::load(e2p);
    e2twice = Wide::add(e2, e2);
    i0 = Wide::load(i0p);
    i1 = Wide::load(i1p);
    i2 = Wide::load(i2p);
  }
  void loadNorms(const float* normAtChunk, int pitch) {
    for (int c = 0; c < kCells; ++c) norm[c] = Wide::load(normAtChunk + cellOffset(c, pitch));
  }
};

// ---- Cell norm bound ----
// For every cell c the triangle inequality gives ||a_c - b_c|| >= | ||a_c|| - ||b_c|| |, so the sum over the 9
// cells of (||a_c|| - ||b_c||)^2, nine terms from one norm per pixel, bounds the squared descriptor distance
// from below. A candidate whose bound lies certainly above the current second best is ruled out before its
// distance is formed; the rounding of the norms, of the bound and of the distance itself is allowed for (see
// pruneThreshold), so that only candidates whose computed distance would exceed the second best are dropped.

// Norm of the 15 orientation values h[0], h[stride], ... of one pixel: the squares summed in double precision
// (each square exact), the root rounded to float, within 2^-24 (1 + 2^-25) of the exact norm relative to it,
// plus 2^-150 below the normal range. Norms above 2^60, and those of non-finite values, are NaN: a NaN never
// rules a candidate out, and with every norm at most 2^60 no bound overflows.
inline float pixelNorm(const float* h, size_t stride) {
  double s = 0.0;
  for (int o = 0; o < kOri; ++o) {
    const double v = h[o * stride];
    s = s + v * v;
  }
  const double n = std::sqrt(s);
  return n <= 0x1p60 ? static_cast<float>(n) : std::numeric_limits<float>::quiet_NaN();
}

// The plane of pixel norms of a HOG stack (host launch: the host search reads host memory).
struct PixelNorms {
  const float* hog;
  float* norm;
  size_t plane;
  int pitch;
  void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    norm[i] = pixelNorm(hog + i, plane);
  }
};

// The float threshold above which a computed bound proves the computed distance above `second`, for a point
// whose cell norms (as pixelNorm gives them) have the Euclidean length `pointNorm`. With u = 2^-24, e = 2^-24
// (1 + 2^-25) the norms' relative error, D the exact squared distance and Lx the exact bound of the stored norms:
//  - the search's distance (135 fused multiply-adds of rounded differences) is at least (1 - u)^137 D - 2^-142;
//  - the norms' errors move the 9-vectors of cell norms by at most e ||a|| + 3 2^-150 and e ||b|| + 3 2^-150,
//    with ||b|| <= ||a|| + sqrt(D), so that sqrt(D) (1 + e) >= sqrt(Lx) - 2 e ||a|| - 6 2^-150;
//  - the computed bound (9 fused multiply-adds of rounded differences) is at most (1 + u)^11 Lx + 2^-146.
// The distance thus exceeds `second` once the computed bound exceeds (1 + u)^11 R^2 + 2^-146 with
// R = (1 + e) sqrt((second + 2^-142) / (1 - u)^137) + 2 e ||a|| + 6 2^-150. The constants below are larger
// than these (covering the rounding of this double-precision evaluation), and the result is rounded up.
float pruneThreshold(float second, double pointNorm) {
  const double r = (1.0 + 0x1p-22) * std::sqrt((static_cast<double>(second) + 0x1p-140) * (1.0 + 0x1p-16)) +
                   0x1p-21 * ((1.0 + 0x1p-20) * pointNorm + 0x1p-140) + 0x1p-146;
  const double t = (1.0 + 0x1p-14) * r * r + 0x1p-145;
  const float f = static_cast<float>(t);
  return static_cast<double>(f) < t ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// The bound of one point: its cell norms, their Euclidean length, and the threshold for the second best it was
// last asked for.
struct NormBound {
  float cellNorms[kCells];
  double length;
  float thresholdFor, threshold;
  // From the point's descriptor (myhog[15 c + o]).
  void start(const float* myhog) {
    double squares = 0.0;
    for (int c = 0; c < kCells; ++c) {
      cellNorms[c] = pixelNorm(myhog + kOri * c, 1);
      squares = squares + static_cast<double>(cellNorms[c]) * cellNorms[c];
    }
    length = std::sqrt(squares);
    thresholdFor = kNoMatch;
    threshold = pruneThreshold(kNoMatch, length);
  }
  // The threshold for `second`.
  void update(float second) {
    if (second != thresholdFor) {
      threshold = pruneThreshold(second, length);
      thresholdFor = second;
    }
  }
  // The lanes of chunk f that the bound does not rule out.
  unsigned rule(const ChunkData& f) const {
    V acc = Wide::zero();
    for (int c = 0; c < kCells; ++c) {
      const V t = Wide::sub(Wide::set1(cellNorms[c]), f.norm[c]);
      acc = Wide::fma(t, t, acc);
    }
    return Wide::notAbove(acc, threshold);
  }
};

// Vectors whose distances are formed together (independent FMA chains); four with AVX2, whose 16 registers
// hold the accumulators and index vectors of no more.
constexpr int kGroup = Wide::W == 8 ? 4 : 8;

// Smallest (distance, x, y) and second smallest distance of the candidates seen so far.
struct PointBest {
  float best = kNoMatch, second = kNoMatch;
  int bx = 0, by = 0;
  void keep(float d, int x, int y) {
    if (d < best) {
      second = best;
      best = d;
      bx = x;
      by = y;
      return;
    }
    if (d < second) second = d;
    if (d == best && (x < bx || (x == bx && y < by))) {
      bx = x;
      by = y;
    }
  }
};

// Points searched together: as many as one table of Wide::pick holds, so that one permutation gives each lane
// the descriptor element of its point.
constexpr int kPointsTogether = Wide::kTable;

// Distances are formed in stages of orientations. The partial sums only grow (each term adds a square), so a
// lane whose partial distance already exceeds the current second best of its point can change nothing and is
// dropped; a vector continues to the next stage only while one of its lanes is still in play.
constexpr int kStages = 4;
constexpr int kStageEnd[kStages] = {3, 6, 10, kOri};  // orientations 0-2, 3-5, 6-9, 10-14

// The (point, column) pairs left in the window rows of the points searched together, packed densely into
// vectors, with their distances formed in stages. A vector holds up to L::W pairs of one row, from the chunks
// base .. base + kChunks - 1 (chunk J: columns origin + J L::W ..): lane l reads frame 2 at column
// origin + base L::W + column[l] through one permutation of the loads of those columns, and its point's
// descriptor element through another. A stage runs once kGroup vectors wait for it and passes on those with a
// lane still in play together with their partial distances. Vectors of one window row thus have their
// distances formed while the row's frame-2 data is still in the nearest cache. The passing on is free of
// branches on the data (a dropped vector is written and not counted), so that the unpredictable outcome of the
// tests costs no branch misses.
template <class L>
class StagedDistances {
public:
  static constexpr int kChunks = L::kSpan / L::W;  // chunks one vector may take pairs from
  // For rows of at most `chunks` chunks from column `origin`.
  StagedDistances(size_t plane, int pitch, int origin, int chunks)
      : plane_(plane),
        pitch_(pitch),
        origin_(origin),
        columns_(kPointsTogether * (2 * kRadius + 1) + L::W),
        points_(columns_.size()),
        chunk_(chunks + 1),
        start_(chunks + 1) {}
  // Point p's descriptor (myhog[15 c + o]) and results.
  void attach(int p, const float* myhog, PointBest* best) {
    for (int o = 0; o < kOri; ++o)
      for (int c = 0; c < kCells; ++c) descriptors_[kCells * o + c][p] = myhog[kOri * c + o];
    best_[p] = best;
    seconds_[p] = best->second;
  }
  // The pairs of window row y follow, chunk by chunk in increasing order; `row` is frame 2's row y at column
  // origin (of the first HOG plane).
  void startRow(const float* row, int y) {
    row_ = row;
    y_ = y;
    pairs_ = 0;
    chunks_ = 0;
  }
  // The pairs (points[i], column) of chunk `chunk` for the set lanes l of masks[i], i < n.
  void addChunk(int chunk, const int* points, const unsigned* masks, int n) {
    chunk_[chunks_] = chunk;
    start_[chunks_] = pairs_;
    ++chunks_;
    int pairs = pairs_;
    for (int i = 0; i < n; ++i) {
      L::compress(masks[i], chunk * L::W, &columns_[pairs]);
      L::fill(&points_[pairs], points[i]);
      pairs += __builtin_popcount(masks[i]);
    }
    pairs_ = pairs;
  }
  // Packs the row's pairs into vectors, in order: each takes up to L::W pairs from kChunks consecutive chunks.
  void endRow() {
    chunk_[chunks_] = INT_MAX;
    start_[chunks_] = pairs_;
    for (int i = 0, c = 0; i < pairs_;) {
      while (start_[c + 1] <= i) ++c;  // the chunk of pair i
      int end = c + 1;                 // the first chunk past the vector's chunks
      while (chunk_[end] < chunk_[c] + kChunks) ++end;
      const int lanes = imin(L::W, start_[end] - i);
      queue(i, lanes, chunk_[c]);
      i += lanes;
    }
  }
  // Runs the vectors still waiting, stage after stage.
  void finish() {
    for (int s = 0; s < kStages; ++s)
      while (stage_[s].count) run(s);
  }
  // Lane multiply-adds executed so far (padding and dropped lanes included).
  long long work() const { return work_; }

private:
  // Vectors waiting for one stage: frame-2 centre of the first column, that column, row, lanes in play, each
  // lane's column offset and point, and the partial distances. A stage holds up to kGroup - 1 waiting vectors
  // when the one before passes on another kGroup.
  static constexpr int kWaiting = 2 * kGroup - 1;
  struct Stage {
    const float* centre[kWaiting];
    int x[kWaiting], y[kWaiting];
    unsigned mask[kWaiting];
    alignas(64) int column[kWaiting][L::W] = {};
    alignas(64) int point[kWaiting][L::W] = {};
    alignas(64) float partial[kWaiting][L::W];
    int count = 0;
  };

  // Queues pairs i .. i + lanes - 1 of the row as a vector starting at chunk `base`, and runs the first stage
  // once kGroup vectors wait for it.
  void queue(int i, int lanes, int base) {
    Stage& q = stage_[0];
    const int m = q.count;
    q.centre[m] = row_ + base * L::W;
    q.x[m] = origin_ + base * L::W;
    q.y[m] = y_;
    q.mask[m] = (1u << lanes) - 1u;  // lanes <= 16
    // Lanes past the pairs hold earlier entries: the permutations read only the low bits of an index.
    L::storeIndex(q.column[m], L::offset(L::loadIndexUnaligned(&columns_[i]), -base * L::W));
    L::storeIndex(q.point[m], L::loadIndexUnaligned(&points_[i]));
    q.count = m + 1;
    if (q.count == kGroup) run(0);
  }

  static void copy(Stage& to, int m, const Stage& from, int k, unsigned mask, typename L::V partial) {
    to.centre[m] = from.centre[k];
    to.x[m] = from.x[k];
    to.y[m] = from.y[k];
    to.mask[m] = mask;
    L::storeIndex(to.column[m], L::loadIndex(from.column[k]));
    L::storeIndex(to.point[m], L::loadIndex(from.point[k]));
    L::store(to.partial[m], partial);
  }

  // Orientations of stage s for its first kGroup waiting vectors (fewer when flushing: the rest of the group
  // is padded with masked copies of the first); the survivors go on, or after the last stage their lanes at or
  // below the second best are handed to keep().
  void run(int s) {
    Stage& q = stage_[s];
    const int count = q.count < kGroup ? q.count : kGroup;
    for (int k = count; k < kGroup; ++k) copy(q, k, q, 0, 0u, L::load(q.partial[0]));
    const int o0 = s == 0 ? 0 : kStageEnd[s - 1];
    work_ += static_cast<long long>(kGroup) * L::W * kCells * (kStageEnd[s] - o0);
    const ptrdiff_t rows = static_cast<ptrdiff_t>(kCellStep) * pitch_;
    typename L::Index column[kGroup], point[kGroup];
    typename L::V acc[kGroup];
    for (int k = 0; k < kGroup; ++k) {
      column[k] = L::loadIndex(q.column[k]);
      point[k] = L::loadIndex(q.point[k]);
      acc[k] = s == 0 ? L::zero() : L::load(q.partial[k]);
    }
    for (int o = o0; o < kStageEnd[s]; ++o) {
      const float* top[kGroup];  // cell (-4, -4) of orientation o
      for (int k = 0; k < kGroup; ++k) top[k] = q.centre[k] + o * plane_ - rows - kCellStep;
#pragma GCC unroll 3
      for (int j = 0; j < 3; ++j)
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
          const float* element = descriptors_[kCells * o + 3 * j + i];
#pragma GCC unroll 8
          for (int k = 0; k < kGroup; ++k) {
            const typename L::V diff =
                L::sub(L::pick(element, point[k]), L::columns(top[k] + j * rows + i * kCellStep, column[k]));
            acc[k] = L::fma(diff, diff, acc[k]);
          }
        }
    }
    if (s + 1 == kStages) {
      for (int k = 0; k < count; ++k) {
        unsigned live = q.mask[k] & L::lessEqual(acc[k], L::pick(seconds_, point[k]));
        if (!live) continue;
        alignas(64) float d[L::W];
        L::store(d, acc[k]);
        for (; live; live &= live - 1) {
          const int lane = __builtin_ctz(live), p = q.point[k][lane];
          best_[p]->keep(d[lane], q.x[k] + q.column[k][lane], q.y[k]);
          seconds_[p] = best_[p]->second;
        }
      }
    } else {
      Stage& n = stage_[s + 1];
      for (int k = 0; k < count; ++k) {
        const unsigned live = q.mask[k] & L::lessEqual(acc[k], L::pick(seconds_, point[k]));
        copy(n, n.count, q, k, live, acc[k]);
        n.count += live != 0u;
      }
    }
    // The vectors not run move to the front.
    q.count -= count;
    for (int k = 0; k < q.count; ++k) copy(q, k, q, count + k, q.mask[count + k], L::load(q.partial[count + k]));
    if (s + 1 < kStages && stage_[s + 1].count >= kGroup) run(s + 1);
  }

  size_t plane_;
  int pitch_, origin_;
  // The pairs of the row being packed, in order: column (from origin) and point; the chunks that have pairs
  // and where their pairs start.
  const float* row_ = nullptr;
  int y_ = 0, pairs_ = 0, chunks_ = 0;
  std::vector<int> columns_, points_;
  std::vector<int> chunk_, start_;
  // Descriptor element (o, c) of point p at descriptors_[9 o + c][p]; the points' current second best.
  alignas(64) float descriptors_[kDescriptorSize][kPointsTogether] = {};
  alignas(64) float seconds_[kPointsTogether] = {};
  PointBest* best_[kPointsTogether] = {};
  Stage stage_[kStages];
  long long work_ = 0;
};

// The points searched together: descriptors, tests, bounds, windows and results.
class Points {
public:
  // Prepares the points first .. first + count - 1 that are searched (those skipped write nothing); returns
  // their number.
  int start(const HOGMatchArgs& a, int first, int count) {
    const size_t plane = static_cast<size_t>(a.pitch) * a.height;
    int n = 0;
    for (int b = first; b < first + count; ++b) {
      const int ax = a.mx[b], ay = a.my[b];
      if (skipPoint(a, ax, ay)) continue;
      index_[n] = b;
      for (int o = 0; o < kOri; ++o) loadDescriptor(a.HOG1, a.height, a.pitch, ax, ay, o, myhog_[n]);
      bound_[n].start(myhog_[n]);
      const size_t p1 = static_cast<size_t>(ay) * a.pitch + ax;
      e1_[n] = a.Energy1[p1];
      e1twice_[n] = e1_[n] + e1_[n];
      c0_[n] = a.Image1[p1];
      c1_[n] = a.Image1[plane + p1];
      c2_[n] = a.Image1[2 * plane + p1];
      // The float comparisons e2 > e1 + e1 and e1 > e2 + e2 give the double-precision energy test exactly
      // unless e1 exceeds FLT_MAX / 2 (a doubling then overflows where the double one does not); such points
      // take the double-precision test lane by lane.
      exactEnergy_ |= static_cast<unsigned>(e1_[n] > FLT_MAX / 2) << n;
      w_[n] = searchWindow(ax, ay, a.height, a.width);
      ++n;
    }
    return n;
  }
  const SearchWindow& window(int k) const { return w_[k]; }
  const float* descriptor(int k) const { return myhog_[k]; }
  PointBest* best(int k) { return &r_[k]; }
  void startRow(int k) { bound_[k].update(r_[k].second); }
  // The lanes of chunk f that pass point k's energy and colour tests.
  unsigned admissible(int k, const ChunkData& f) const {
    if (exactEnergy_ >> k & 1u) {
      unsigned m = 0;
      for (int l = 0; l < Wide::W; ++l)
        if (energyAdmissible(e1_[k], f.e2p[l]) &&
            !(colourDistance(c0_[k] - f.i0p[l], c1_[k] - f.i1p[l], c2_[k] - f.i2p[l]) > kMaxColourDistance))
          m |= 1u << l;
      return m;
    }
    const unsigned energy = Wide::greater(f.e2, Wide::set1(e1twice_[k])) | Wide::greater(Wide::set1(e1_[k]), f.e2twice);
    const V g0 = Wide::sub(Wide::set1(c0_[k]), f.i0);
    const V g1 = Wide::sub(Wide::set1(c1_[k]), f.i1);
    const V g2 = Wide::sub(Wide::set1(c2_[k]), f.i2);
    const V col = Wide::fma(g2, g2, Wide::fma(g1, g1, Wide::mul(g0, g0)));
    const unsigned far = Wide::greater(col, Wide::set1(kMaxColourDistance));
    return ~(energy | far) & kAllLanes;
  }
  // The lanes of chunk f that point k's norm bound does not rule out.
  unsigned rule(int k, const ChunkData& f) const { return bound_[k].rule(f); }
  // Writes the results of point k (once the distances of every vector queued are formed).
  void finish(const HOGMatchArgs& a, int k) const {
    const int b = index_[k];
    a.match_x[b] = r_[k].bx;
    a.match_y[b] = r_[k].by;
    a.match_dist[b] = r_[k].best;
    a.match_dist2[b] = r_[k].second;
  }

private:
  alignas(64) float myhog_[kPointsTogether][kDescriptorSize];
  float e1_[kPointsTogether], e1twice_[kPointsTogether];
  float c0_[kPointsTogether], c1_[kPointsTogether], c2_[kPointsTogether];
  unsigned exactEnergy_ = 0;
  int index_[kPointsTogether];
  NormBound bound_[kPointsTogether];
  SearchWindow w_[kPointsTogether];
  PointBest r_[kPointsTogether];
};

// Returns the lane multiply-adds executed.
TZ_HOST_CLONES long long searchPoints(const HOGMatchArgs& a, const float* norms, int first, int count) {
  Points g;
  const int active = g.start(a, first, count);
  if (active == 0) return 0;
  int y0 = INT_MAX, y1 = INT_MIN, x0 = INT_MAX, x1 = INT_MIN;
  for (int k = 0; k < active; ++k) {
    y0 = imin(y0, g.window(k).y0);
    y1 = imax(y1, g.window(k).y1);
    x0 = imin(x0, g.window(k).x0);
    x1 = imax(x1, g.window(k).x1);
  }
  const size_t plane = static_cast<size_t>(a.pitch) * a.height;
  // Chunks are taken in pairs, j and j + 1 (one past the last chunk if need be). For each chunk: the points
  // whose windows cover it, and the lanes inside each point's window.
  const int chunks = ((x1 - x0) / Wide::W + 2) & ~1;
  StagedDistances<Wide> d(plane, a.pitch, x0, chunks);
  std::vector<unsigned> cover(chunks, 0u), inside(static_cast<size_t>(chunks) * kPointsTogether, 0u);
  for (int k = 0; k < active; ++k) {
    d.attach(k, g.descriptor(k), g.best(k));
    const int u0 = g.window(k).x0 - x0, u1 = g.window(k).x1 - x0;
    for (int j = u0 / Wide::W; j <= u1 / Wide::W; ++j) {
      cover[j] |= 1u << k;
      const int lo = imax(u0 - j * Wide::W, 0), hi = imin(u1 - j * Wide::W, Wide::W - 1);
      inside[static_cast<size_t>(j) * kPointsTogether + k] = (kAllLanes >> (Wide::W - 1 - hi)) & (kAllLanes << lo);
    }
  }
  // Rows from the points outward: the best candidates usually lie near the points, and once found they let
  // the stages drop most of the others early.
  const int centre = imin(imax(a.my[first], y0), y1);
  for (int step = 0; step <= 2 * (y1 - y0); ++step) {
    const int y = step & 1 ? centre - (step + 1) / 2 : centre + step / 2;
    if (y < y0 || y > y1) continue;
    unsigned inRow = 0;
    for (int k = 0; k < active; ++k)
      if (y >= g.window(k).y0 && y <= g.window(k).y1) {
        inRow |= 1u << k;
        g.startRow(k);
      }
    const size_t row = static_cast<size_t>(y) * a.pitch;
    d.startRow(a.HOG2 + row + x0, y);
    for (int j = 0; j < chunks; j += 2) {
      unsigned points = (cover[j] | cover[j + 1]) & inRow;
      if (points == 0u) continue;
      const int x = x0 + j * Wide::W;
      ChunkData f[2];
      f[0].load(a.Energy2 + row, a.Image2 + row, plane, x);
      f[1].load(a.Energy2 + row, a.Image2 + row, plane, x + Wide::W);
      // The points with an admissible lane, then the bound on those (two independent chains per point).
      const unsigned* in = &inside[static_cast<size_t>(j) * kPointsTogether];
      int with[kPointsTogether], n = 0;
      unsigned lanes[2][kPointsTogether];
      for (; points != 0u; points &= points - 1u) {
        const int k = __builtin_ctz(points);
        with[n] = k;
        lanes[0][n] = g.admissible(k, f[0]) & in[k];
        lanes[1][n] = g.admissible(k, f[1]) & in[kPointsTogether + k];
        n += (lanes[0][n] | lanes[1][n]) != 0u;
      }
      if (n == 0) continue;
      f[0].loadNorms(norms + row + x, a.pitch);
      f[1].loadNorms(norms + row + x + Wide::W, a.pitch);
      for (int i = 0; i < n; ++i) {
        lanes[0][i] &= g.rule(with[i], f[0]);
        lanes[1][i] &= g.rule(with[i], f[1]);
      }
      d.addChunk(j, with, lanes[0], n);
      d.addChunk(j + 1, with, lanes[1], n);
    }
    d.endRow();
  }
  d.finish();
  for (int k = 0; k < active; ++k) g.finish(a, k);
  return d.work();
}

}  // namespace

long long hostHOGMatch(const HOGMatchArgs& a, int n) {
  if (n <= 0) return 0;
  const size_t plane = static_cast<size_t>(a.pitch) * a.height;
  std::vector<float> norms(plane, 0.0f);
  device::host::launch2D(a.width, a.height, PixelNorms{a.HOG2, norms.data(), plane, a.pitch});
  // Points differ widely in cost (cornerness test, window clipping, admissible share); results do not
  // depend on which thread takes them.
  std::atomic<long long> work{0};
  device::host::parallelForEach((n + kPointsTogether - 1) / kPointsTogether, [&](long group) {
    const int first = static_cast<int>(group) * kPointsTogether;
    work += searchPoints(a, norms.data(), first, imin(kPointsTogether, n - first));
  });
  return work;
}

}  // namespace TZ_VECTOR_NS
}  // namespace hogmatch
TZ_VECTOR_END

#if !defined(TZ_VECTOR_COPY)
namespace hogmatch {
TZ_VECTOR_COPIES(long long hostHOGMatch(const HOGMatchArgs& a, int n);)
}  // namespace hogmatch

long long hostHOGMatch(const HOGMatchArgs& a, int n) {
  using namespace hogmatch;
  return TZ_COPY_FOR_LEVEL(hostHOGMatch)(a, n);
}
#endif
