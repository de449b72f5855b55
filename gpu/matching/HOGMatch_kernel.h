// Kernels of the descriptor matching stage and the per-point rules of the match search. The rules are written
// once here and used by the device kernel of the search (which the host runs as the reference search) and by the
// vectorised host search.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "gpu/device/Device.h"
#include "gpu/device/Tables.h"
#include "gpu/device/Team.h"
#if defined(__AVX512F__)
#include "gpu/device/host/Lanes16.h"
#endif

namespace hogmatch {

constexpr int kOri = 15;   // orientation bins of the matching stage
constexpr int kCells = 9;  // 3 x 3 cells, 4 pixels apart
constexpr int kCellStep = 4;
constexpr int kDescriptorSize = kOri * kCells;
constexpr int kRadius = 80;       // search window half size
constexpr int kBorder = 12;       // no candidate or sample point lies closer to the border
constexpr int kBlock = 256;       // threads per point of the device search
constexpr float kNoMatch = 1e9f;  // distance of "no admissible candidate"

TZ_HD inline int imin(int a, int b) { return a < b ? a : b; }
TZ_HD inline int imax(int a, int b) { return a > b ? a : b; }

// Element offset of descriptor cell c (row-major over dy, dx in {-4, 0, 4}) from its centre pixel.
TZ_HD inline ptrdiff_t cellOffset(int c, int pitch) {
  return static_cast<ptrdiff_t>(c / 3 - 1) * kCellStep * pitch + (c % 3 - 1) * kCellStep;
}

// Single-precision two-argument arc tangent in [-pi, pi], within 3 ulp. Written out with correctly rounded
// operations only, so that both backends place every gradient in the same orientation bin.
TZ_HD inline float atan2Single(float y, float x) {
  const float ax = fabsf(x), ay = fabsf(y);
  const bool steep = ay > ax;
  const float num = steep ? ax : ay, den = steep ? ay : ax;
  const float a = den > 0.0f ? num / den : 0.0f;  // tangent of the angle to the nearer axis, in [0, 1]
  const bool upper = a > 0.414213562f;            // beyond tan(pi/8): reduce by pi/4
  const float z = upper ? (a - 1.0f) / (a + 1.0f) : a;
  const float z2 = z * z;
  const float p =
      fmaf(fmaf(fmaf(8.05374449538e-2f, z2, -1.38776856032e-1f), z2, 1.99777106478e-1f), z2, -3.33329491539e-1f);
  float r = fmaf(p * z2, z, z);
  if (upper) r = r + 0.785398163f;
  if (steep) r = 1.57079633f - r;
  if (x < 0.0f) r = 3.14159265f - r;
  return copysignf(r, y);
}

#if defined(__AVX512F__)
// atan2Single in the sixteen lanes of a vector, every lane with the same operations.
inline __m512 atan2Lanes(__m512 y, __m512 x) {
  using lanes16::kAll;
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), sign = _mm512_set1_ps(-0.0f);
  const __m512 ax = _mm512_andnot_ps(sign, x), ay = _mm512_andnot_ps(sign, y);
  const __mmask16 steep = _mm512_cmp_ps_mask(ay, ax, _CMP_GT_OQ);
  const __m512 num = _mm512_mask_blend_ps(steep, ay, ax), den = _mm512_mask_blend_ps(steep, ax, ay);
  const __m512 a = _mm512_maskz_div_ps(_mm512_cmp_ps_mask(den, zero, _CMP_GT_OQ), num, den);
  const __mmask16 upper = _mm512_cmp_ps_mask(a, _mm512_set1_ps(0.414213562f), _CMP_GT_OQ);
  const __m512 z = _mm512_mask_div_ps(a, upper, _mm512_sub_ps(a, one), _mm512_add_ps(a, one));
  const __m512 z2 = _mm512_mul_ps(z, z);
  __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(8.05374449538e-2f), z2, _mm512_set1_ps(-1.38776856032e-1f));
  p = _mm512_fmadd_ps(p, z2, _mm512_set1_ps(1.99777106478e-1f));
  p = _mm512_fmadd_ps(p, z2, _mm512_set1_ps(-3.33329491539e-1f));
  __m512 r = _mm512_fmadd_ps(_mm512_mul_ps(p, z2), z, z);
  r = _mm512_mask_add_ps(r, upper, r, _mm512_set1_ps(0.785398163f));
  r = _mm512_mask_sub_ps(r, steep, _mm512_set1_ps(1.57079633f), r);
  r = _mm512_mask_sub_ps(r, _mm512_mask_cmp_ps_mask(kAll, x, zero, _CMP_LT_OQ), _mm512_set1_ps(3.14159265f), r);
  return _mm512_or_ps(_mm512_andnot_ps(sign, r), _mm512_and_ps(sign, y));
}
#endif

// Orientation bin of a gradient that is not zero. Truncation toward zero; the quotient reaches nOri near
// theta = +pi (shortened constants) and is a tiny negative number at -pi: both land in bin 0, and so does a NaN
// gradient.
TZ_HD inline int orientationBin(float gx, float gy, int nOri) {
  const float theta = atan2Single(gy, gx);
  const float t = static_cast<float>(static_cast<double>(theta) + 3.1415926);
  const float q = static_cast<float>(nOri) * t;
  const double bin = static_cast<double>(q) / 6.2831853;
  return bin >= 1.0 && bin < static_cast<double>(nOri) ? static_cast<int>(bin) : 0;
}

TZ_HD inline float gradientMagnitude(float gx, float gy) { return sqrtf(fmaf(gx, gx, gy * gy)); }

#if defined(__AVX512F__)
// orientationBin and gradientMagnitude of the sixteen gradients at dx, dy (those of `valid` read) into bins and
// mags, every lane with the same operations. Returns the lanes to add: valid and not a zero gradient.
inline __mmask16 binLanes(const float* dx, const float* dy, __mmask16 valid, int nOri, int* bins, float* mags) {
  using lanes16::kAll;
  const __m512 gx = _mm512_maskz_loadu_ps(valid, dx), gy = _mm512_maskz_loadu_ps(valid, dy);
  const __m512 zero = _mm512_setzero_ps();
  const __mmask16 add = valid & ~(_mm512_cmp_ps_mask(gx, zero, _CMP_EQ_OQ) & _mm512_cmp_ps_mask(gy, zero, _CMP_EQ_OQ));
  if (add == 0) return 0;
  alignas(64) float theta[16];
  _mm512_store_ps(theta, atan2Lanes(gy, gx));
  __m256 t[2];  // theta + 3.1415926 in two halves, added in double precision
  for (int h = 0; h < 2; ++h)
    t[h] = _mm512_maskz_cvtpd_ps(
        0xff, _mm512_add_pd(_mm512_maskz_cvtps_pd(0xff, _mm256_load_ps(theta + 8 * h)), _mm512_set1_pd(3.1415926)));
  const __m256 ori = _mm256_set1_ps(static_cast<float>(nOri));
  for (int h = 0; h < 2; ++h) {
    const __m512d bin = _mm512_div_pd(_mm512_maskz_cvtps_pd(0xff, _mm256_mul_ps(ori, t[h])), _mm512_set1_pd(6.2831853));
    const __mmask8 inRange = _mm512_cmp_pd_mask(bin, _mm512_set1_pd(1.0), _CMP_GE_OQ) &
                             _mm512_cmp_pd_mask(bin, _mm512_set1_pd(static_cast<double>(nOri)), _CMP_LT_OQ);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + 8 * h), _mm512_maskz_cvttpd_epi32(inRange, bin));
  }
  _mm512_storeu_ps(mags, _mm512_maskz_sqrt_ps(kAll, _mm512_fmadd_ps(gx, gx, _mm512_mul_ps(gy, gy))));
  return add;
}
#endif

// Float to int, truncating toward zero; NaN gives 0 and values beyond the int range saturate, as the device
// conversion does.
TZ_HD inline int truncateToInt(float f) {
  if (!(f == f)) return 0;
  if (f >= 2147483648.0f) return INT_MAX;
  if (f <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(f);
}

// Energy test: the candidate's HOG energy lies within a factor of two of the point's (both bounds admitted),
// compared in double precision.
TZ_HD inline bool energyAdmissible(float e1, float e2) {
  const double d1 = e1, d2 = e2;
  return !(d2 > 2.0 * d1 || d1 > 2.0 * d2);
}

// Colour test on the three plane differences; a squared colour distance of exactly 300 is admitted.
TZ_HD inline float colourDistance(float g0, float g1, float g2) { return fmaf(g2, g2, fmaf(g1, g1, g0 * g0)); }
constexpr float kMaxColourDistance = 300.0f;

}  // namespace hogmatch

// ---- HOG planes -------------------------------------------------------------------------------------------

// Row y (n pixels) of a binning kernel: sixteen pixels at a time through its lanes form where the build has one,
// else pixel by pixel.
template <class K>
inline void binRow(const K& kernel, int y, int n) {
  int x = 0;
#if defined(__AVX512F__)
  for (; x < n; x += 16) kernel.lanes(x, y, lanes16::first(n - x));
#endif
  for (; x < n; ++x) kernel(x, y);
}

// Adds the gradient magnitude of each pixel into the plane of its orientation bin.
struct computeHOG_kernel {
  const float* dx;
  const float* dy;
  float* hog;
  int nOri, height, width, pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    const float gx = dx[i], gy = dy[i];
    if (gx == 0.0f && gy == 0.0f) return;
    float& cell = hog[static_cast<size_t>(hogmatch::orientationBin(gx, gy, nOri)) * pitch * height + i];
    cell = cell + hogmatch::gradientMagnitude(gx, gy);
  }

  // The host form of row y: sixteen pixels at a time with the per-pixel operations in every lane, their
  // magnitudes then added into their bins' planes one pixel after the other.
  void row(int y, int n) const { binRow(*this, y, n); }

#if defined(__AVX512F__)
  // Pixels x0 .. x0 + 15 of row y, those of `valid` read and added.
  void lanes(int x0, int y, __mmask16 valid) const {
    const size_t i = static_cast<size_t>(y) * pitch + x0;
    alignas(64) int bins[16];
    alignas(64) float mags[16];
    const size_t plane = static_cast<size_t>(pitch) * height;
    for (unsigned lanesLeft = hogmatch::binLanes(dx + i, dy + i, valid, nOri, bins, mags); lanesLeft != 0;
         lanesLeft &= lanesLeft - 1) {
      const int l = __builtin_ctz(lanesLeft);
      float& cell = hog[static_cast<size_t>(bins[l]) * plane + i + l];
      cell = cell + mags[l];
    }
  }
#endif
};

// One channel's orientation bin and gradient magnitude of each pixel, which the host backend's form of the HOG
// planes (hostHOGPlanes) adds into the planes: bins[i] is kNoBin for a zero gradient, which is added nowhere.
// Bins need nOri below kNoBin.
struct binHOG_kernel {
  static constexpr int kNoBin = 255;
  const float* dx;
  const float* dy;
  uint8_t* bins;
  float* mags;
  int nOri, pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    const float gx = dx[i], gy = dy[i];
    bins[i] = static_cast<uint8_t>(gx == 0.0f && gy == 0.0f ? kNoBin : hogmatch::orientationBin(gx, gy, nOri));
    mags[i] = hogmatch::gradientMagnitude(gx, gy);
  }

  void row(int y, int n) const { binRow(*this, y, n); }

#if defined(__AVX512F__)
  // Pixels x0 .. x0 + 15 of row y, those of `valid` written. A zero gradient's magnitude is +0.
  void lanes(int x0, int y, __mmask16 valid) const {
    const size_t i = static_cast<size_t>(y) * pitch + x0;
    alignas(64) int b[16];
    alignas(64) float m[16];
    const __mmask16 add = hogmatch::binLanes(dx + i, dy + i, valid, nOri, b, m);
    const __m512i noBin = _mm512_set1_epi32(kNoBin);
    _mm512_mask_cvtepi32_storeu_epi8(bins + i, valid,
                                     add ? _mm512_mask_blend_epi32(add, noBin, _mm512_load_si512(b)) : noBin);
    _mm512_mask_storeu_ps(mags + i, valid, add ? _mm512_load_ps(m) : _mm512_setzero_ps());
  }
#endif
};

// The arguments of hostHOGPlanes: nChan planes of bins and of magnitudes (binHOG_kernel), the nOri HOG planes
// written, and the taps of the orientation smoothing (3) and of the box filter (7).
struct HOGPlanesArgs {
  const uint8_t* bins;
  const float* mags;
  float* hog;
  int nChan, nOri, height, width, pitch;
  const float* orientationTaps;
  const float* boxTaps;
};

// The HOG planes on the host backend, without planes in between: every element gets the bits of the device
// sequence, computeHOG_kernel over the channels into zeroed planes, zFilter_kernel with the orientation taps,
// then the box taps along x (gConvolveX) and along y (gConvolveY), clamp-to-edge; the rows' padding columns
// get 0, so that the planes need no zeroing before. `scratch` holds
// hostHOGPlanesScratch(nOri, width, threads) floats; at most `threads` threads run.
void hostHOGPlanes(const HOGPlanesArgs& a, float* scratch, int threads);
size_t hostHOGPlanesScratch(int nOri, int width, int threads);

// Circular 3-tap smoothing across the orientation planes with the devFilter taps, one output element per
// (x, plane row): row r of the stacked planes is row r % height of plane b = r / height, and
// out(b) = f0 * in(b - 1) + f1 * in(b) + f2 * in(b + 1) with bins taken modulo nOri.
struct zFilter_kernel {
  const float* hogIn;
  float* hogOut;
  int nOri, height, width, pitch;
  TZ_HD void operator()(int x, int r) const {
    const float* f = device::filterTable();
    const int b = r / height;
    const size_t plane = static_cast<size_t>(pitch) * height;
    const size_t i = static_cast<size_t>(r - b * height) * pitch + x;
    const float below = hogIn[static_cast<size_t>(b > 0 ? b - 1 : nOri - 1) * plane + i];
    const float centre = hogIn[static_cast<size_t>(b) * plane + i];
    const float above = hogIn[static_cast<size_t>(b + 1 < nOri ? b + 1 : 0) * plane + i];
    hogOut[static_cast<size_t>(b) * plane + i] = fmaf(f[2], above, fmaf(f[0], below, centre * f[1]));
  }
};

// ---- Cornerness map ---------------------------------------------------------------------------------------

// Structure tensor entries and gradient magnitude, summed over the channels.
struct sqrAddMag_kernel {
  const float* dx;
  const float* dy;
  float* dxx;
  float* dxy;
  float* dyy;
  float* mag;
  int height, width, pitch, nChan;
  TZ_HD void operator()(int x, int y) const {
    const size_t plane = static_cast<size_t>(pitch) * height;
    const size_t i = static_cast<size_t>(y) * pitch + x;
    float a = 0.0f, b = 0.0f, d = 0.0f;
    for (int c = 0; c < nChan; ++c) {
      const float gx = dx[c * plane + i], gy = dy[c * plane + i];
      a = fmaf(gx, gx, a);
      b = fmaf(gx, gy, b);
      d = fmaf(gy, gy, d);
    }
    dxx[i] = a;
    dxy[i] = b;
    dyy[i] = d;
    mag[i] = sqrtf(d + a);
  }
};

// Gradient magnitude times the smaller eigenvalue h - r of the smoothed tensor [a b; b d]. The radicand
// h * h - det is clamped at 0: the eigenvalues of a symmetric tensor are real, and rounding in a nearly
// isotropic neighbourhood must not turn the value into NaN.
struct computeConfidence_kernel {
  const float* dxx;
  const float* dxy;
  const float* dyy;
  const float* mag;
  float* gConf;
  int height, width, pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    const float a = dxx[i], b = dxy[i], d = dyy[i];
    const float h = static_cast<float>(static_cast<double>(a + d) * 0.5);
    const float det = a * d - b * b;
    const float hh = h * h;
    const float radicand = hh - det;
    const float r = sqrtf(radicand < 0.0f ? 0.0f : radicand);
    gConf[i] = mag[i] * (h - r);
  }
};

// ---- Energy, plane sum, consistency -------------------------------------------------------------------------

// Sum of the nOri HOG planes at each pixel, in ascending plane order.
struct computeEnergy_kernel {
  const float* gHOG;
  float* Energy;
  int height, width, pitch, nOri;
  TZ_HD void operator()(int x, int y) const {
    const size_t plane = static_cast<size_t>(pitch) * height;
    const size_t i = static_cast<size_t>(y) * pitch + x;
    float e = 0.0f;
    for (int o = 0; o < nOri; ++o) e = e + gHOG[o * plane + i];
    Energy[i] = e;
  }
};

namespace hogmatch {
// Ratio-test confidence of a match with best distance d1 and second-best d2. A distance above 1e8 is the
// "no admissible candidate" sentinel: none at all gives 0, a single one 1.
TZ_HD inline float ratioConfidence(float d1, float d2) {
  if (static_cast<double>(d2) > 1e8) return static_cast<double>(d1) > 1e8 ? 0.0f : 1.0f;
  return static_cast<float>(static_cast<double>(d2 - d1) / (static_cast<double>(d1) + 1e-6));
}

// Sum of the row elements t, t + 256, t + 512, ...: slot t of the row sum before the tree.
TZ_HD inline float rowSlotSum(const float* row, int width, int t) {
  float acc = 0.0f;
  for (int i = t; i < width; i += kBlock) acc = acc + row[i];
  return acc;
}
struct Plus {
  TZ_HD float operator()(float a, float b) const { return a + b; }
};
}  // namespace hogmatch

// One block per row: the sum of row `block` of gImage into rowsum[block], as 256 strided partial sums added
// pairwise.
struct compute2DSum_kernel {
  static constexpr int kThreads = hogmatch::kBlock;
  struct Shared {
    float tempStore[kThreads];
  };
  const float* gImage;
  float* rowsum;
  int width, pitch;
  template <class Team>
  TZ_HD void operator()(const Team& team) const {
    float* v = team.shared().tempStore;
    const int r = team.block();
    const float* row = gImage + static_cast<size_t>(r) * pitch;
    team.forEachThread([&](int t) { v[t] = hogmatch::rowSlotSum(row, width, t); });
    team.barrier();
    device::treeReduce(team, v, hogmatch::Plus{});
    team.forEachThread([&](int t) {
      if (t == 0) rowsum[r] = v[0];
    });
    team.barrier();
  }
};

// Keeps a match if the backward search returns to within one pixel of the starting point, writing the
// displacement and the ratio-test confidence there.
struct consistencyCheck_kernel {
  const int* m_x;
  const int* m_y;
  const int* forward_x;
  const int* forward_y;
  const int* backward_x;
  const int* backward_y;
  const float* forward_dist;
  const float* forward_nextdist;
  float* Confidence;
  float* u;
  float* v;
  int pitch;
  TZ_HD void operator()(int i) const {
    const int x0 = m_x[i], y0 = m_y[i];
    // x0 - backward_x in {-1, 0, 1}, as an unsigned comparison (no signed overflow for any input).
    if (static_cast<unsigned>(x0) - static_cast<unsigned>(backward_x[i]) + 1u > 2u ||
        static_cast<unsigned>(y0) - static_cast<unsigned>(backward_y[i]) + 1u > 2u)
      return;
    const size_t at = static_cast<size_t>(y0) * pitch + x0;
    Confidence[at] = hogmatch::ratioConfidence(forward_dist[i], forward_nextdist[i]);
    u[at] = static_cast<float>(forward_x[i] - x0);
    v[at] = static_cast<float>(forward_y[i] - y0);
  }
};

// ---- Match search -------------------------------------------------------------------------------------------

// Parameters of one match search: from the points (mx, my) of frame 1 into frame 2, with the results indexed
// like the points. Images have three colour planes; HOG stacks have 15 planes; all share height, width, pitch.
struct HOGMatchArgs {
  const float* Image1;
  const float* Image2;
  const float* HOG1;
  const float* HOG2;
  const float* Cornerness;
  int checkCorner;
  const float* Energy1;
  const float* Energy2;
  float average;
  int* match_x;
  int* match_y;
  float* match_dist;
  float* match_dist2;
  const int* mx;
  const int* my;
  int height, width, pitch;
};

namespace hogmatch {

// True when the search from (ax, ay) writes nothing: a coordinate 0 (in the backward search, no forward
// match), a point whose descriptor would leave the frame, or, with the cornerness test on, a cornerness that
// truncates to an integer below an eighth of the average.
TZ_HD inline bool skipPoint(const HOGMatchArgs& a, int ax, int ay) {
  if (ax == 0 || ay == 0) return true;
  if (ax < kCellStep || ay < kCellStep || ax >= a.width - kCellStep || ay >= a.height - kCellStep) return true;
  if (a.checkCorner == 0) return false;
  const int corner = truncateToInt(a.Cornerness[static_cast<size_t>(ay) * a.pitch + ax]);
  return static_cast<double>(corner) < 0.125 * static_cast<double>(a.average);
}

// Orientation o of the descriptor of (ax, ay): myhog[15 c + o] for the 9 cells c.
TZ_HD inline void loadDescriptor(const float* hog, int height, int pitch, int ax, int ay, int o, float* myhog) {
  const float* centre = hog + static_cast<size_t>(o) * pitch * height + static_cast<size_t>(ay) * pitch + ax;
  for (int c = 0; c < kCells; ++c) myhog[kOri * c + o] = centre[cellOffset(c, pitch)];
}

// The inclusive search window around (ax, ay), cut at 12 from every border.
struct SearchWindow {
  int x0, x1, y0, y1;
};
TZ_HD inline SearchWindow searchWindow(int ax, int ay, int height, int width) {
  return {imax(ax - kRadius, kBorder), imin(width - 1 - kBorder, ax + kRadius), imax(ay - kRadius, kBorder),
          imin(height - 1 - kBorder, ay + kRadius)};
}

// Squared distance between the point's descriptor and that of the candidate whose centre is `hog2`
// (orientation outer, cell inner, fused multiply-adds: this order fixes the rounding).
TZ_HD inline float descriptorDistance(const float* myhog, const float* hog2, size_t plane, int pitch) {
  float d = 0.0f;
  for (int o = 0; o < kOri; ++o) {
    const float* h = hog2 + o * plane;
    for (int c = 0; c < kCells; ++c) {
      const float diff = myhog[kOri * c + o] - h[cellOffset(c, pitch)];
      d = fmaf(diff, diff, d);
    }
  }
  return d;
}

// Best and second-best distance of one thread's candidate sequence; strictly smaller values replace, so the
// earliest candidate keeps the position and a later equal one becomes the second best.
struct ColumnBest {
  float best, second;
  int bx, by;
};
TZ_HD inline void keepCandidate(ColumnBest& r, float d, int x, int y) {
  if (d < r.best) {
    r.second = r.best;
    r.best = d;
    r.bx = x;
    r.by = y;
  } else if (d < r.second) {
    r.second = d;
  }
}

// The candidates of thread t of a point's block: columns x0 + t, x0 + t + 256, ... of every window row, rows
// from the top. The window is at most 161 columns wide, so a thread has at most one column.
TZ_HD inline ColumnBest searchColumns(const HOGMatchArgs& a, const float* myhog, int ax, int ay, int t) {
  ColumnBest r{kNoMatch, kNoMatch, 0, 0};
  const SearchWindow w = searchWindow(ax, ay, a.height, a.width);
  const size_t plane = static_cast<size_t>(a.pitch) * a.height;
  const size_t p1 = static_cast<size_t>(ay) * a.pitch + ax;
  const float e1 = a.Energy1[p1];
  for (int y = w.y0; y <= w.y1; ++y)
    for (int x = w.x0 + t; x <= w.x1; x += kBlock) {
      const size_t p2 = static_cast<size_t>(y) * a.pitch + x;
      if (!energyAdmissible(e1, a.Energy2[p2])) continue;
      const float col = colourDistance(a.Image1[p1] - a.Image2[p2], a.Image1[plane + p1] - a.Image2[plane + p2],
                                       a.Image1[2 * plane + p1] - a.Image2[2 * plane + p2]);
      if (col > kMaxColourDistance) continue;
      keepCandidate(r, descriptorDistance(myhog, a.HOG2 + p2, plane, a.pitch), x, y);
    }
  return r;
}

// Combining the 256 threads of a point (both reductions are minima):
//   match_dist  = d1, the smallest thread best;
//   position    = that of the lowest-numbered thread whose best equals d1;
//   match_dist2 = the smallest of that thread's second best and the bests of all other threads.
// With at most one column per thread this is: the position of the leftmost column holding d1 (its top row
// within the column), and d2 the second smallest admissible distance counting repeats, so two candidates at
// the same distance give d2 = d1. With no admissible candidate all threads hold (1e9, 0, 0). The device
// kernel, the host search and the reference all follow this rule.

// A thread's best distance with the thread's index; the lower of two is the smaller distance, and of equal
// distances the lower thread, so a minimum tree over them yields d1 and the lowest thread that holds it.
struct RankedDistance {
  float d;
  int t;
};
struct LowerRanked {
  TZ_HD RankedDistance operator()(RankedDistance a, RankedDistance b) const {
    return b.d < a.d || (b.d == a.d && b.t < a.t) ? b : a;
  }
};

}  // namespace hogmatch

// One block of 256 threads per point; thread t searches the columns x0 + t, x0 + t + 256, ... Two minimum
// reductions over the threads give the best distance with the lowest thread holding it, whose position is the
// match, and then the second-best distance (that thread's second best against every other thread's best).
struct HOGMatch_kernel {
  static constexpr int kThreads = hogmatch::kBlock;
  struct Shared {
    hogmatch::RankedDistance distance[kThreads];
    float myhog[hogmatch::kDescriptorSize];
    int ax, ay, skip, winner;
  };
  HOGMatchArgs a;
  template <class Team>
  TZ_HD void operator()(const Team& team) const {
    using namespace hogmatch;
    device::PerThread<Team, ColumnBest> own;
    Shared& sh = team.shared();
    const int b = team.block();
    team.forEachThread([&](int t) {
      if (t != 0) return;
      sh.ax = a.mx[b];
      sh.ay = a.my[b];
      sh.skip = skipPoint(a, sh.ax, sh.ay);
    });
    team.barrier();
    if (sh.skip) return;
    team.forEachThread([&](int t) {
      if (t < kOri) loadDescriptor(a.HOG1, a.height, a.pitch, sh.ax, sh.ay, t, sh.myhog);
    });
    team.barrier();
    team.forEachThread([&](int t) {
      own[t] = searchColumns(a, sh.myhog, sh.ax, sh.ay, t);
      sh.distance[t] = RankedDistance{own[t].best, t};
    });
    team.barrier();
    device::treeReduce(team, sh.distance, LowerRanked{});
    team.forEachThread([&](int t) {
      if (t != 0) return;
      a.match_dist[b] = sh.distance[0].d;
      sh.winner = sh.distance[0].t;
    });
    team.barrier();
    team.forEachThread([&](int t) {
      const bool won = t == sh.winner;
      if (won) {
        a.match_x[b] = own[t].bx;
        a.match_y[b] = own[t].by;
      }
      sh.distance[t] = RankedDistance{won ? own[t].second : own[t].best, t};
    });
    team.barrier();
    device::treeReduce(team, sh.distance, LowerRanked{});
    team.forEachThread([&](int t) {
      if (t == 0) a.match_dist2[b] = sh.distance[0].d;
    });
    team.barrier();
  }
};

// Runs the match search for the n points of a.mx, a.my: one block of 256 threads per point on a GPU (launches
// split at 65535 blocks), the vectorised search over all cores on the host backend.
void launchHOGMatch(const HOGMatchArgs& a, int n);
// The vectorised host search (gpu/matching/HOGSearchSimd.cpp); per point bit-identical to HOGMatchReference.
// Returns the number of lane multiply-adds it executed (the SIMD work, for benchmarks).
long long hostHOGMatch(const HOGMatchArgs& a, int n);
// The device kernel HOGMatch_kernel run on the host: the straightforward search, each point's 256 column
// sequences and then its two reductions. Reads the planes directly, so it needs host memory.
void HOGMatchReference(const HOGMatchArgs& a, int n);
