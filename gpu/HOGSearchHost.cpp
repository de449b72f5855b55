// The descriptor match search on the host backend: points spread over all cores, the candidates of a window
// row taken several at a time in SIMD lanes (AVX-512, AVX2 with FMA, or one at a time), the energy and colour
// tests applied as lane masks before the distance, and vectors whose lanes all fail skipped. Each lane forms
// its candidate's distance with exactly the per-candidate operation order, so every distance, and with the
// order-independent combination below every result, is bit-identical to HOGMatchReference.
//
// Combination rule (see HOGMatch_kernel.h): the position is the smallest (distance, x, y) in lexicographic
// order, the second distance the second smallest admissible distance counting repeats. Both are independent
// of the order in which candidates are visited, so vectors may be grouped across rows.
//
// The vector loads of a window row reach up to 15 columns past its last column and 4 past the descriptor;
// since the window ends 12 columns and 9 rows before the frame's last ones, they stay within the planes
// (running into padding or the next row). Lanes beyond the window are masked out of every result.
#include <cstdint>

#include "gpu/HOGMatch_kernel.h"

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
#include <immintrin.h>
#endif

namespace {

using namespace hogmatch;

// The frame-2 rows and frame-1 values a point's admissibility tests need.
struct PointTests {
  double e1;
  float c0, c1, c2;                    // colour of the point
  const float *e2, *i0, *i1, *i2;      // energy and colour planes of frame 2 at the current row
};

#if defined(__AVX512F__)
struct Lanes {
  static constexpr int W = 16;
  using V = __m512;
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static unsigned lessEqual(V a, float b) {
    return _mm512_cmp_ps_mask(a, _mm512_set1_ps(b), _CMP_LE_OQ);
  }
  // Lanes x .. x + 15 that pass the energy and colour tests.
  static unsigned admissible(const PointTests& t, int x) {
    const __m512d e1 = _mm512_set1_pd(t.e1), twoE1 = _mm512_set1_pd(2.0 * t.e1), two = _mm512_set1_pd(2.0);
    // (the zero-masking form avoids a false uninitialised-value warning of the compiler's header)
    const __m512d lo = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(t.e2 + x));
    const __m512d hi = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(t.e2 + x + 8));
    const unsigned skipLo = _mm512_cmp_pd_mask(lo, twoE1, _CMP_GT_OQ) |
                            _mm512_cmp_pd_mask(e1, _mm512_mul_pd(two, lo), _CMP_GT_OQ);
    const unsigned skipHi = _mm512_cmp_pd_mask(hi, twoE1, _CMP_GT_OQ) |
                            _mm512_cmp_pd_mask(e1, _mm512_mul_pd(two, hi), _CMP_GT_OQ);
    const __m512 g0 = _mm512_sub_ps(_mm512_set1_ps(t.c0), _mm512_loadu_ps(t.i0 + x));
    const __m512 g1 = _mm512_sub_ps(_mm512_set1_ps(t.c1), _mm512_loadu_ps(t.i1 + x));
    const __m512 g2 = _mm512_sub_ps(_mm512_set1_ps(t.c2), _mm512_loadu_ps(t.i2 + x));
    const __m512 col = _mm512_fmadd_ps(g2, g2, _mm512_fmadd_ps(g1, g1, _mm512_mul_ps(g0, g0)));
    const unsigned far = _mm512_cmp_ps_mask(col, _mm512_set1_ps(kMaxColourDistance), _CMP_GT_OQ);
    return ~(skipLo | (skipHi << 8) | far) & 0xFFFFu;
  }
};
#elif defined(__AVX2__) && defined(__FMA__)
struct Lanes {
  static constexpr int W = 8;
  using V = __m256;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static unsigned lessEqual(V a, float b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_LE_OQ)));
  }
  static unsigned skipEnergy(__m256d e2, __m256d e1, __m256d twoE1) {
    const __m256d far = _mm256_or_pd(_mm256_cmp_pd(e2, twoE1, _CMP_GT_OQ),
                                     _mm256_cmp_pd(e1, _mm256_add_pd(e2, e2), _CMP_GT_OQ));
    return static_cast<unsigned>(_mm256_movemask_pd(far));
  }
  static unsigned admissible(const PointTests& t, int x) {
    const __m256d e1 = _mm256_set1_pd(t.e1), twoE1 = _mm256_set1_pd(2.0 * t.e1);
    const unsigned skipLo = skipEnergy(_mm256_cvtps_pd(_mm_loadu_ps(t.e2 + x)), e1, twoE1);
    const unsigned skipHi = skipEnergy(_mm256_cvtps_pd(_mm_loadu_ps(t.e2 + x + 4)), e1, twoE1);
    const __m256 g0 = _mm256_sub_ps(_mm256_set1_ps(t.c0), _mm256_loadu_ps(t.i0 + x));
    const __m256 g1 = _mm256_sub_ps(_mm256_set1_ps(t.c1), _mm256_loadu_ps(t.i1 + x));
    const __m256 g2 = _mm256_sub_ps(_mm256_set1_ps(t.c2), _mm256_loadu_ps(t.i2 + x));
    const __m256 col = _mm256_fmadd_ps(g2, g2, _mm256_fmadd_ps(g1, g1, _mm256_mul_ps(g0, g0)));
    const unsigned far = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(col, _mm256_set1_ps(kMaxColourDistance), _CMP_GT_OQ)));
    return ~(skipLo | (skipHi << 4) | far) & 0xFFu;
  }
};
#else
// Portable builds without vector FMA: one candidate per lane, the group of candidates still gives the
// independent accumulators that keep the arithmetic units busy.
struct Lanes {
  static constexpr int W = 1;
  using V = float;
  static V zero() { return 0.0f; }
  static V set1(float f) { return f; }
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V sub(V a, V b) { return a - b; }
  static V fma(V a, V b, V c) { return fmaf(a, b, c); }
  static unsigned lessEqual(V a, float b) { return a <= b ? 1u : 0u; }
  static unsigned admissible(const PointTests& t, int x) {
    if (!energyAdmissible(static_cast<float>(t.e1), t.e2[x])) return 0u;
    return colourDistance(t.c0 - t.i0[x], t.c1 - t.i1[x], t.c2 - t.i2[x]) > kMaxColourDistance ? 0u : 1u;
  }
};
#endif

constexpr int W = Lanes::W;
constexpr int kGroup = 8;  // vectors whose distances are formed together (independent FMA chains)

constexpr unsigned kLaneBits = W == 32 ? ~0u : (1u << W) - 1u;

// Admissibility of the columns of one window row (at most 161), bit i for the window's column i.
class RowMask {
public:
  // Sets the W bits from bit i on (i a multiple of W, so they lie in one word).
  void set(int i, unsigned lanes) { words_[i >> 6] |= static_cast<uint64_t>(lanes) << (i & 63); }
  // The lowest set bit, or -1.
  int first() const {
    for (int k = 0; k < kWords - 1; ++k)
      if (words_[k]) return 64 * k + __builtin_ctzll(words_[k]);
    return -1;
  }
  // The W bits from bit i on, which are then cleared.
  unsigned take(int i) {
    const int k = i >> 6, s = i & 63;
    const uint64_t lanes = kLaneBits;
    uint64_t bits = words_[k] >> s;
    words_[k] &= ~(lanes << s);
    if (s > 64 - W) {
      bits |= words_[k + 1] << (64 - s);
      words_[k + 1] &= ~(lanes >> (64 - s));
    }
    return static_cast<unsigned>(bits & lanes);
  }

private:
  static constexpr int kWords = 4;  // 192 bits of columns and a zero word that `take` may read
  uint64_t words_[kWords] = {};
};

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

// Vectors of admissible candidates waiting for their distances: first column, row and lane mask each.
struct Group {
  const float* centre[kGroup];
  int x[kGroup], y[kGroup];
  unsigned mask[kGroup];
  int count = 0;
};

// Distances of a full group of vectors; lanes at or below the current second best are handed to keep().
void evaluate(const float* myhog, Group& g, size_t plane, int pitch, PointBest& r) {
  for (int k = g.count; k < kGroup; ++k) {  // pad a partial group with masked copies of its first vector
    g.centre[k] = g.centre[0];
    g.x[k] = g.x[0];
    g.y[k] = g.y[0];
    g.mask[k] = 0u;
  }
  const ptrdiff_t rows = static_cast<ptrdiff_t>(kCellStep) * pitch;
  Lanes::V acc[kGroup];
  for (int k = 0; k < kGroup; ++k) acc[k] = Lanes::zero();
  for (int o = 0; o < kOri; ++o) {
    const float* top[kGroup];
    for (int k = 0; k < kGroup; ++k) top[k] = g.centre[k] + o * plane - rows - kCellStep;
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j)
#pragma GCC unroll 3
      for (int i = 0; i < 3; ++i) {
        const Lanes::V p = Lanes::set1(myhog[kOri * (3 * j + i) + o]);
#pragma GCC unroll 8
        for (int k = 0; k < kGroup; ++k) {
          const Lanes::V diff = Lanes::sub(p, Lanes::load(top[k] + j * rows + i * kCellStep));
          acc[k] = Lanes::fma(diff, diff, acc[k]);
        }
      }
  }
  for (int k = 0; k < kGroup; ++k) {
    unsigned hits = g.mask[k] & Lanes::lessEqual(acc[k], r.second);
    if (!hits) continue;
    alignas(64) float d[W];
    Lanes::store(d, acc[k]);
    for (; hits; hits &= hits - 1) {
      const int lane = __builtin_ctz(hits);
      r.keep(d[lane], g.x[k] + lane, g.y[k]);
    }
  }
  g.count = 0;
}

void searchPoint(const HOGMatchArgs& a, int b) {
  const int ax = a.mx[b], ay = a.my[b];
  if (skipPoint(a, ax, ay)) return;
  const size_t plane = static_cast<size_t>(a.pitch) * a.height;
  alignas(64) float myhog[kDescriptorSize];
  for (int o = 0; o < kOri; ++o) loadDescriptor(a.HOG1, a.height, a.pitch, ax, ay, o, myhog);
  const size_t p1 = static_cast<size_t>(ay) * a.pitch + ax;
  PointTests t{a.Energy1[p1], a.Image1[p1], a.Image1[plane + p1], a.Image1[2 * plane + p1],
               nullptr, nullptr, nullptr, nullptr};
  const SearchWindow w = searchWindow(ax, ay, a.height, a.width);
  PointBest r;
  Group g;
  for (int y = w.y0; y <= w.y1; ++y) {
    const size_t row = static_cast<size_t>(y) * a.pitch;
    t.e2 = a.Energy2 + row;
    t.i0 = a.Image2 + row;
    t.i1 = t.i0 + plane;
    t.i2 = t.i1 + plane;
    RowMask admissible;
    for (int i = 0; i <= w.x1 - w.x0; i += W) {
      const int left = w.x1 - w.x0 - i + 1;
      admissible.set(i, Lanes::admissible(t, w.x0 + i) & (left >= W ? kLaneBits : (1u << left) - 1u));
    }
    // Cover the admissible columns greedily: each vector starts at the first one not yet covered.
    for (int i; (i = admissible.first()) >= 0;) {
      g.centre[g.count] = a.HOG2 + row + w.x0 + i;
      g.x[g.count] = w.x0 + i;
      g.y[g.count] = y;
      g.mask[g.count] = admissible.take(i);
      if (++g.count == kGroup) evaluate(myhog, g, plane, a.pitch, r);
    }
  }
  if (g.count) evaluate(myhog, g, plane, a.pitch, r);
  a.match_x[b] = r.bx;
  a.match_y[b] = r.by;
  a.match_dist[b] = r.best;
  a.match_dist2[b] = r.second;
}

}  // namespace

void hostHOGMatch(const HOGMatchArgs& a, int n) {
  // Points differ widely in cost (cornerness test, window clipping, admissible share); results do not
  // depend on which thread takes a point.
#pragma omp parallel for schedule(dynamic, 4)
  for (int b = 0; b < n; ++b) searchPoint(a, b);
}
