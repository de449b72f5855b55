// The descriptor match search on the host backend: points spread over all cores, the candidates of a window
// row taken several at a time in SIMD lanes, the energy and colour tests applied as lane masks before the
// distance, and vectors whose lanes all fail skipped. Each lane forms its candidate's distance with exactly
// the per-candidate operation order, so every distance, and with the order-independent combination below
// every result, is bit-identical to HOGMatchReference.
//
// Combination rule (see HOGMatch_kernel.h): the position is the smallest (distance, x, y) in lexicographic
// order, the second distance the second smallest admissible distance counting repeats. Neither depends on the
// order in which candidates are visited, which leaves the schedule free:
//  - a lower bound of each admissible candidate's distance from the norms of the 9 cells (one norm per pixel
//    of the frame searched, computed once per search) drops the candidates of a window row whose computed
//    distance would certainly exceed the second best found so far;
//  - the candidates left in the row are covered greedily by vectors that start at the first column not yet
//    covered: 16 lanes (AVX-512), 8 (AVX2), one in portable builds without vector FMA;
//  - eight vectors, of whichever points searched together, have their distances formed together (independent
//    FMA chains), in stages of orientations: a lane whose partial distance already exceeds its point's second
//    best found so far cannot change the result (the partial sums only grow) and is dropped, and a vector
//    stops when all its lanes are;
//  - 32 neighbouring points (8 without AVX-512) advance through their windows row by row together, feeding one
//    queue of vectors, so that the frame-2 rows they share stay in the caches and a row's distances are formed
//    soon after it is covered; rows go from the points' row outward, so that good candidates are found early.
//
// The vector loads of a window row reach up to 15 columns past its last column and 4 past the descriptor;
// since the window ends 12 columns and 9 rows before the frame's last ones, they stay within the planes
// (running into padding or the next row). Lanes beyond the window are masked out of every result.
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "gpu/device/host/HostLaunch.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/matching/HOGMatch_kernel.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif
#if defined(__CUDACC__)
#pragma nv_diag_suppress 1675  // the unroll requests below are for the host compiler
#endif

namespace {

using namespace hogmatch;

// What the admissibility tests of one point need: its energy and colour, and the current frame-2 row.
struct PointTests {
  float e1;
  float c0, c1, c2;
  // The float comparisons e2 > e1 + e1 and e1 > e2 + e2 give the double-precision energy test exactly unless
  // e1 exceeds FLT_MAX / 2 (a doubling then overflows where the double one does not); such points take the
  // double-precision test lane by lane.
  bool floatEnergy;
  const float *e2, *i0, *i1, *i2;
};

// Lanes x .. x + w - 1 of the current row that pass both tests, for points whose tests need double precision.
unsigned admissibleExactly(const PointTests& t, int x, int w) {
  unsigned m = 0;
  for (int l = 0; l < w; ++l)
    if (energyAdmissible(t.e1, t.e2[x + l]) &&
        !(colourDistance(t.c0 - t.i0[x + l], t.c1 - t.i1[x + l], t.c2 - t.i2[x + l]) > kMaxColourDistance))
      m |= 1u << l;
  return m;
}

#if defined(__AVX512F__)
struct Vec16 {
  static constexpr int W = 16;
  using V = __m512;
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  // Entry i of a table of kTable floats (64-byte aligned) in every lane.
  static constexpr int kTable = 32;
  using Index = __m512i;
  static Index index(int i) { return _mm512_set1_epi32(i); }
  static V pick(const float* table, Index i) {
    return _mm512_permutex2var_ps(_mm512_load_ps(table), i, _mm512_load_ps(table + 16));
  }
  static unsigned lessEqual(V a, float b) { return _mm512_cmp_ps_mask(a, _mm512_set1_ps(b), _CMP_LE_OQ); }
  static unsigned notAbove(V a, float b) { return _mm512_cmp_ps_mask(a, _mm512_set1_ps(b), _CMP_NGT_UQ); }
};
#elif defined(__AVX2__) && defined(__FMA__)
struct Vec8 {
  static constexpr int W = 8;
  using V = __m256;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static constexpr int kTable = 8;
  using Index = __m256i;
  static Index index(int i) { return _mm256_set1_epi32(i); }
  static V pick(const float* table, Index i) { return _mm256_permutevar8x32_ps(_mm256_load_ps(table), i); }
  static unsigned lessEqual(V a, float b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_LE_OQ)));
  }
  static unsigned notAbove(V a, float b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_NGT_UQ)));
  }
};
#else
struct Vec1 {
  static constexpr int W = 1;
  using V = float;
  static V zero() { return 0.0f; }
  static V set1(float f) { return f; }
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V sub(V a, V b) { return a - b; }
  static V fma(V a, V b, V c) { return fmaf(a, b, c); }
  static constexpr int kTable = 8;
  using Index = int;
  static Index index(int i) { return i; }
  static V pick(const float* table, Index i) { return table[i]; }
  static unsigned lessEqual(V a, float b) { return a <= b ? 1u : 0u; }
  static unsigned notAbove(V a, float b) { return a > b ? 0u : 1u; }
};
#endif

// The vectors of the search. With full-width AVX-512 units a 16-lane vector costs little more than an 8-lane
// one, and covering the rows with 16 lanes alone needs fewer vectors than mixing the two widths.
#if defined(__AVX512F__)
using Wide = Vec16;
#elif defined(__AVX2__) && defined(__FMA__)
using Wide = Vec8;
#else
using Wide = Vec1;
#endif

// Lanes x .. x + Wide::W - 1 of the current row that pass the energy and colour tests, for points whose energy
// test is exact in single precision (floatEnergy).
unsigned admissibleLanes(const PointTests& t, int x) {
#if defined(__AVX512F__)
  const __m512 e2 = _mm512_loadu_ps(t.e2 + x), e1 = _mm512_set1_ps(t.e1);
  const unsigned energy = _mm512_cmp_ps_mask(e2, _mm512_add_ps(e1, e1), _CMP_GT_OQ) |
                          _mm512_cmp_ps_mask(e1, _mm512_add_ps(e2, e2), _CMP_GT_OQ);
  const __m512 g0 = _mm512_sub_ps(_mm512_set1_ps(t.c0), _mm512_loadu_ps(t.i0 + x));
  const __m512 g1 = _mm512_sub_ps(_mm512_set1_ps(t.c1), _mm512_loadu_ps(t.i1 + x));
  const __m512 g2 = _mm512_sub_ps(_mm512_set1_ps(t.c2), _mm512_loadu_ps(t.i2 + x));
  const __m512 col = _mm512_fmadd_ps(g2, g2, _mm512_fmadd_ps(g1, g1, _mm512_mul_ps(g0, g0)));
  const unsigned far = _mm512_cmp_ps_mask(col, _mm512_set1_ps(kMaxColourDistance), _CMP_GT_OQ);
  return ~(energy | far) & 0xFFFFu;
#elif defined(__AVX2__) && defined(__FMA__)
  const __m256 e2 = _mm256_loadu_ps(t.e2 + x), e1 = _mm256_set1_ps(t.e1);
  const __m256 energy = _mm256_or_ps(_mm256_cmp_ps(e2, _mm256_add_ps(e1, e1), _CMP_GT_OQ),
                                     _mm256_cmp_ps(e1, _mm256_add_ps(e2, e2), _CMP_GT_OQ));
  const __m256 g0 = _mm256_sub_ps(_mm256_set1_ps(t.c0), _mm256_loadu_ps(t.i0 + x));
  const __m256 g1 = _mm256_sub_ps(_mm256_set1_ps(t.c1), _mm256_loadu_ps(t.i1 + x));
  const __m256 g2 = _mm256_sub_ps(_mm256_set1_ps(t.c2), _mm256_loadu_ps(t.i2 + x));
  const __m256 col = _mm256_fmadd_ps(g2, g2, _mm256_fmadd_ps(g1, g1, _mm256_mul_ps(g0, g0)));
  const __m256 far = _mm256_cmp_ps(col, _mm256_set1_ps(kMaxColourDistance), _CMP_GT_OQ);
  return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(energy, far))) & 0xFFu;
#else
  return admissibleExactly(t, x, Wide::W);
#endif
}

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
  // Narrows the lane masks mask[j[0]], mask[j[1]], ... (n chunks of a row, chunk j at norm + j * L::W) to the
  // lanes that the bound does not rule out against `second`.
  template <class L>
  void rule(const float* norm, int pitch, float second, const int* j, int n, unsigned* mask) {
    if (second != thresholdFor) {
      threshold = pruneThreshold(second, length);
      thresholdFor = second;
    }
    typename L::V cell[kCells];
    for (int c = 0; c < kCells; ++c) cell[c] = L::set1(cellNorms[c]);
    for (int k = 0; k < n; ++k) {
      const float* at = norm + j[k] * L::W;
      typename L::V acc = L::zero();
      for (int c = 0; c < kCells; ++c) {
        const typename L::V t = L::sub(cell[c], L::load(at + cellOffset(c, pitch)));
        acc = L::fma(t, t, acc);
      }
      mask[j[k]] &= L::notAbove(acc, threshold);
    }
  }
};

constexpr int kGroup = 8;  // vectors whose distances are formed together (independent FMA chains)
constexpr int kMaxChunks = (2 * kRadius + 1 + Wide::W - 1) / Wide::W;  // chunks of a window row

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

// Points searched together, row by row, so that the frame-2 rows they share are loaded once into the caches
// for all of them (consecutive points of a list are neighbours in the frame): as many as one table of
// Wide::pick holds, so that one permutation gives a vector the descriptor element of its point.
constexpr int kPointsTogether = Wide::kTable;

// Distances are formed in stages of orientations. The partial sums only grow (each term adds a square), so a
// lane whose partial distance already exceeds the current second best of its point can change nothing and is
// dropped; a vector continues to the next stage only while one of its lanes is still in play.
constexpr int kStages = 4;
constexpr int kStageEnd[kStages] = {3, 6, 10, kOri};  // orientations 0-2, 3-5, 6-9, 10-14

// The vectors of the points searched together, with their distances formed in stages: a stage runs once kGroup
// vectors wait for it, whichever points they belong to, and passes on those with a lane still in play together
// with their partial distances. Vectors of one window row thus have their distances formed while the row's
// frame-2 data is still in the nearest cache. The passing on is free of branches on the data (a dropped vector
// is written and not counted), so that the unpredictable outcome of the tests costs no branch misses.
template <class L>
class StagedDistances {
public:
  StagedDistances(size_t plane, int pitch) : plane_(plane), pitch_(pitch) {}
  // Point p's descriptor (myhog[15 c + o]) and results.
  void attach(int p, const float* myhog, PointBest* best) {
    for (int o = 0; o < kOri; ++o)
      for (int c = 0; c < kCells; ++c) descriptors_[kCells * o + c][p] = myhog[kOri * c + o];
    best_[p] = best;
  }
  // Queues the vectors of point p that cover the lanes left in window row y: lane l of mask[j] is column
  // x0 + j L::W + l, whose descriptor centre is centre + j L::W + l; with[0 .. n) lists the chunks j with a lane,
  // in order, and mask[j + 1] is defined for each (0 past the row). Each vector starts at the first lane not
  // yet covered; as wide as a chunk, at most one vector starts in each chunk, so the cover needs no branch.
  void addRow(const float* centre, int x0, int y, const unsigned* mask, const int* with, int n, int p) {
    Stage& q = stage_[0];
    int end = 0;  // the first column (counted from x0) not yet covered
    for (int k = 0; k < n; ++k) {
      const int j = with[k], base = j * L::W;
      const unsigned open = mask[j] & (~0u << imax(end - base, 0));  // end - base < L::W
      const int lane = __builtin_ctz(open | 1u << L::W), start = base + lane;
      const int m = q.count;
      q.centre[m] = centre + start;
      q.x[m] = x0 + start;
      q.y[m] = y;
      q.mask[m] = ((mask[j] | mask[j + 1] << L::W) >> lane) & ((1u << L::W) - 1u);
      q.point[m] = p;
      q.count = m + (open != 0u);
      end = open != 0u ? start + L::W : end;
    }
    while (q.count >= kGroup) run(0);
  }
  // Runs the vectors still waiting, stage after stage.
  void finish() {
    for (int s = 0; s < kStages; ++s)
      while (stage_[s].count) run(s);
  }
  // Lane multiply-adds executed so far (padding and dropped lanes included).
  long long work() const { return work_; }

private:
  // Vectors waiting for one stage: descriptor centre, column, row, lanes in play, point and partial distances.
  // A stage holds up to kGroup - 1 waiting vectors when the one before passes on another kGroup, or a row
  // queues up to one vector per chunk.
  static constexpr int kWaiting = kGroup - 1 + (kMaxChunks > kGroup ? kMaxChunks : kGroup);
  struct Stage {
    const float* centre[kWaiting];
    int x[kWaiting], y[kWaiting];
    unsigned mask[kWaiting];
    int point[kWaiting];
    alignas(64) float partial[kWaiting][L::W];
    int count = 0;
  };

  // Orientations of stage s for its first kGroup waiting vectors (fewer when flushing: the rest of the group
  // is padded with masked copies of the first); the survivors go on, or after the last stage their lanes at or
  // below the second best are handed to keep().
  void run(int s) {
    Stage& q = stage_[s];
    const int count = q.count < kGroup ? q.count : kGroup;
    for (int k = count; k < kGroup; ++k) {
      q.centre[k] = q.centre[0];
      q.mask[k] = 0u;
      q.point[k] = q.point[0];
      if (s > 0) L::store(q.partial[k], L::load(q.partial[0]));
    }
    const int o0 = s == 0 ? 0 : kStageEnd[s - 1];
    work_ += static_cast<long long>(kGroup) * L::W * kCells * (kStageEnd[s] - o0);
    const ptrdiff_t rows = static_cast<ptrdiff_t>(kCellStep) * pitch_;
    typename L::Index point[kGroup];
    typename L::V acc[kGroup];
    for (int k = 0; k < kGroup; ++k) {
      point[k] = L::index(q.point[k]);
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
                L::sub(L::pick(element, point[k]), L::load(top[k] + j * rows + i * kCellStep));
            acc[k] = L::fma(diff, diff, acc[k]);
          }
        }
    }
    if (s + 1 == kStages) {
      for (int k = 0; k < count; ++k) {
        PointBest& r = *best_[q.point[k]];
        unsigned live = q.mask[k] & L::lessEqual(acc[k], r.second);
        if (!live) continue;
        alignas(64) float d[L::W];
        L::store(d, acc[k]);
        for (; live; live &= live - 1) {
          const int lane = __builtin_ctz(live);
          r.keep(d[lane], q.x[k] + lane, q.y[k]);
        }
      }
    } else {
      Stage& n = stage_[s + 1];
      for (int k = 0; k < count; ++k) {
        const unsigned live = q.mask[k] & L::lessEqual(acc[k], best_[q.point[k]]->second);
        const int m = n.count;
        n.centre[m] = q.centre[k];
        n.x[m] = q.x[k];
        n.y[m] = q.y[k];
        n.mask[m] = live;
        n.point[m] = q.point[k];
        L::store(n.partial[m], acc[k]);
        n.count = m + (live != 0u);
      }
    }
    // The vectors not run move to the front.
    q.count -= count;
    for (int k = 0; k < q.count; ++k) {
      q.centre[k] = q.centre[count + k];
      q.x[k] = q.x[count + k];
      q.y[k] = q.y[count + k];
      q.mask[k] = q.mask[count + k];
      q.point[k] = q.point[count + k];
      L::store(q.partial[k], L::load(q.partial[count + k]));
    }
    if (s + 1 < kStages && stage_[s + 1].count >= kGroup) run(s + 1);
  }

  size_t plane_;
  int pitch_;
  // Descriptor element (o, c) of point p at descriptors_[9 o + c][p].
  alignas(64) float descriptors_[kDescriptorSize][kPointsTogether] = {};
  PointBest* best_[kPointsTogether] = {};
  Stage stage_[kStages];
  long long work_ = 0;
};

// The search from one point, fed one window row at a time.
class PointSearch {
public:
  // Prepares the search from point b with the pixel norms `norms` of a.HOG2; false when the point is skipped
  // (nothing is written for it).
  bool start(const HOGMatchArgs& a, const float* norms, int b) {
    b_ = b;
    const int ax = a.mx[b], ay = a.my[b];
    if (skipPoint(a, ax, ay)) return false;
    const size_t plane = static_cast<size_t>(a.pitch) * a.height;
    for (int o = 0; o < kOri; ++o) loadDescriptor(a.HOG1, a.height, a.pitch, ax, ay, o, myhog_);
    bound_.start(myhog_);
    norms_ = norms;
    const size_t p1 = static_cast<size_t>(ay) * a.pitch + ax;
    const float e1 = a.Energy1[p1];
    t_ = PointTests{
        e1,      a.Image1[p1], a.Image1[plane + p1], a.Image1[2 * plane + p1], !(e1 > FLT_MAX / 2), nullptr, nullptr,
        nullptr, nullptr};
    w_ = searchWindow(ax, ay, a.height, a.width);
    return true;
  }
  const SearchWindow& window() const { return w_; }
  const float* descriptor() const { return myhog_; }
  PointBest* best() { return &r_; }

  // Window row y: admissibility masks of the row's chunks of Wide::W columns, the norm bound on the chunks with
  // an admissible lane, then the vectors covering the lanes left, queued in `d` as those of point `self`.
  void row(const HOGMatchArgs& a, int y, StagedDistances<Wide>& d, int self) {
    const size_t plane = static_cast<size_t>(a.pitch) * a.height;
    const size_t row = static_cast<size_t>(y) * a.pitch;
    t_.e2 = a.Energy2 + row;
    t_.i0 = a.Image2 + row;
    t_.i1 = t_.i0 + plane;
    t_.i2 = t_.i1 + plane;
    const int columns = w_.x1 - w_.x0 + 1;
    if (columns <= 0) return;
    const int chunks = (columns + Wide::W - 1) / Wide::W;
    unsigned mask[kMaxChunks + 1];
    if (t_.floatEnergy)
      for (int j = 0; j < chunks; ++j) mask[j] = admissibleLanes(t_, w_.x0 + j * Wide::W);
    else
      for (int j = 0; j < chunks; ++j) mask[j] = admissibleExactly(t_, w_.x0 + j * Wide::W, Wide::W);
    const int tail = columns - (chunks - 1) * Wide::W;  // lanes of the last chunk inside the window
    if (tail < Wide::W) mask[chunks - 1] &= (1u << tail) - 1u;
    mask[chunks] = 0u;
    int with[kMaxChunks], n = 0;
    for (int j = 0; j < chunks; ++j) {
      with[n] = j;
      n += mask[j] != 0u;
    }
    bound_.rule<Wide>(norms_ + row + w_.x0, a.pitch, r_.second, with, n, mask);
    d.addRow(a.HOG2 + row + w_.x0, w_.x0, y, mask, with, n, self);
  }

  // Writes the results (once the distances of every vector queued are formed).
  void finish(const HOGMatchArgs& a) const {
    a.match_x[b_] = r_.bx;
    a.match_y[b_] = r_.by;
    a.match_dist[b_] = r_.best;
    a.match_dist2[b_] = r_.second;
  }

private:
  alignas(64) float myhog_[kDescriptorSize];
  NormBound bound_{};
  const float* norms_ = nullptr;
  int b_ = 0;
  PointTests t_{};
  SearchWindow w_{};
  PointBest r_;
};

// Returns the lane multiply-adds executed.
TZ_HOST_CLONES long long searchPoints(const HOGMatchArgs& a, const float* norms, int first, int count) {
  PointSearch s[kPointsTogether];
  StagedDistances<Wide> d(static_cast<size_t>(a.pitch) * a.height, a.pitch);
  int active = 0, y0 = INT_MAX, y1 = INT_MIN;
  for (int b = first; b < first + count; ++b)
    if (s[active].start(a, norms, b)) {
      d.attach(active, s[active].descriptor(), s[active].best());
      y0 = imin(y0, s[active].window().y0);
      y1 = imax(y1, s[active].window().y1);
      ++active;
    }
  if (active == 0) return 0;
  // Rows from the points outward: the best candidates usually lie near the points, and once found they let
  // the stages drop most of the others early.
  const int centre = imin(imax(a.my[first], y0), y1);
  for (int step = 0; step <= 2 * (y1 - y0); ++step) {
    const int y = step & 1 ? centre - (step + 1) / 2 : centre + step / 2;
    if (y < y0 || y > y1) continue;
    for (int k = 0; k < active; ++k)
      if (y >= s[k].window().y0 && y <= s[k].window().y1) s[k].row(a, y, d, k);
  }
  d.finish();
  for (int k = 0; k < active; ++k) s[k].finish(a);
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
