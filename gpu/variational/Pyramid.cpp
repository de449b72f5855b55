// Pyramid resampling: area-average downsampling of frames and match planes, bilinear upsampling of the flow.
#include "gpu/variational/Pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/device/host/VectorLevel.h"
#include "gpu/variational/Bilinear.h"

#if defined(TZ_AVX2)
#include <immintrin.h>
#endif

namespace {
constexpr const char* kUnit = "OpticalFlowGPU";
}  // namespace

TZ_VECTOR_BEGIN
#include "gpu/variational/BilinearLanes.h"  // vector helpers, compiled for the copy's level

namespace pyramid {
namespace TZ_VECTOR_NS {
namespace {

// Footprints of the targets along one axis of a level: target t reads `count[t]` source elements from
// `start[t]`; the first of them is weighted by `first[t]` (the covered fraction of a partly covered first element,
// else 1) and the last by `last[t]` (the covered fraction of the last element, else 1; 1 also when the footprint
// is cut at the plane's edge). Multiplying by a factor of 1 is exact, so an element's weight formed from these
// factors has the bits of the weight built condition by condition from the footprint bounds.
struct FootprintAxis {
  const int* start;
  const int* count;
  const float* first;
  const float* last;
};

// The footprint of target t along an axis of `size` source and `newsize` target elements: bounds t0 = s * t and
// t1 = s * (t + 1) with s = size / newsize, elements floor(t0) .. floor(t1) that lie inside the plane.
struct footprint_table_kernel {
  int* start;
  int* count;
  float* first;
  float* last;
  int size, newsize;

  TZ_HD void operator()(int t) const {
    if (t >= newsize) {  // padding: an empty footprint
      start[t] = count[t] = 0;
      first[t] = last[t] = 1.0f;
      return;
    }
    const float s = static_cast<float>(size) / static_cast<float>(newsize);
    const float t0 = s * static_cast<float>(t), t1 = s * static_cast<float>(t + 1);
    const int ts = static_cast<int>(floorf(t0)), te = static_cast<int>(floorf(t1));
    start[t] = ts;
    count[t] = te < size ? te - ts + 1 : (size - ts > 0 ? size - ts : 0);
    first[t] = t0 > static_cast<float>(ts) ? static_cast<float>(ts) + (1.0f - t0) : 1.0f;
    last[t] = te < size ? t1 - static_cast<float>(te) : 1.0f;
  }
};

// Weight of a source element from the factors of its footprint row (a first, b last) and column (c first,
// d last), in the order the weight is defined: first row, first column, last row, last column.
TZ_HD inline float footprintWeight(float a, float c, float b, float d) { return ((a * c) * b) * d; }

struct DownsampleWindows;  // defined for AVX-512 hosts

#if defined(TZ_AVX512)
// The host's windows of a level (AVX-512): from target 0 on, blocks of up to sixteen consecutive targets whose
// footprint columns all lie in kWindow consecutive source elements, as long as a block holds kMinWindowLanes
// targets or more; the targets from `end` on are left to the transposing form. The plan depends on the column
// footprints alone, so it serves every row and every plane of the level.
constexpr int kWindow = 64;
constexpr int kMinWindowLanes = 6;
constexpr int kNarrowLanes = 12;  // targets a narrow window (kWindow / 2 elements) must hold to be taken
constexpr int kWindowGroup = 4;
constexpr int kPrefetch = 1024;  // floats ahead of a window's row

// Element m of the footprints of a window's lanes.
struct alignas(64) WindowColumn {
  int offset[16];   // the element, relative to the window's first source element
  float last[16];   // the last-column fraction where m is the lane's last element, else 1
  uint32_t inside;  // the lanes that hold a target whose footprint has element m
  uint32_t upper;   // the lanes whose element lies in the second half of the window
};

struct alignas(64) WindowPlan {
  float fx[16];                          // first column fractions (1 in lanes without a target)
  int x0, count, start, loaded, widest;  // first target, targets, first source element, elements loaded, widest
  int column;                            // index of its element 0 in DownsampleWindows::columns
};

struct DownsampleWindows {
  std::vector<WindowPlan> windows;
  std::vector<WindowColumn> columns;
  int end = 0;

  void plan(const FootprintAxis& cols, int newwidth) {
    windows.clear();
    columns.clear();
    int x0 = 0;
    while (x0 < newwidth) {
      const int start = cols.start[x0];
      // The targets from x0 on whose footprints end within `size` elements of start.
      auto targets = [&](int size) {
        int t = 0;
        while (t < 16 && x0 + t < newwidth && cols.start[x0 + t] + cols.count[x0 + t] - start <= size) ++t;
        return t;
      };
      // A narrow window unless it would hold few targets: its picks cost half those of a wide one.
      const int narrow = targets(kWindow / 2);
      const int t = narrow >= kNarrowLanes || x0 + narrow == newwidth ? narrow : targets(kWindow);
      if (t < kMinWindowLanes) break;
      int reach = 0, widest = 0;
      for (int l = 0; l < t; ++l) {
        reach = std::max(reach, cols.start[x0 + l] + cols.count[x0 + l] - start);
        widest = std::max(widest, cols.count[x0 + l]);
      }
      WindowPlan w{};
      w.x0 = x0, w.count = t, w.start = start, w.loaded = reach, w.widest = widest;
      w.column = static_cast<int>(columns.size());
      for (int l = 0; l < 16; ++l) w.fx[l] = l < t ? cols.first[x0 + l] : 1.0f;
      for (int m = 0; m < widest; ++m) {
        WindowColumn c{};
        for (int l = 0; l < 16; ++l) {
          const int nx = l < t ? cols.count[x0 + l] : 0;
          c.offset[l] = l < t ? cols.start[x0 + l] - start + m : 0;
          c.last[l] = m == nx - 1 ? cols.last[x0 + l] : 1.0f;
          if (m < nx) c.inside |= 1u << l;
          if (c.offset[l] >= kWindow / 2) c.upper |= 1u << l;
        }
        columns.push_back(c);
      }
      windows.push_back(w);
      x0 += t;
    }
    end = x0;
  }
};

// The elements of one row that a window reads, in two vectors or, for Wide windows (more than kWindow / 2
// elements), four; elements past the window's end hold 0. The row is prefetched four kilobytes ahead, which on
// levels near full resolution reaches into the rows the next target rows read: the hardware's prefetch falls
// behind on these short runs along several rows, and at those levels the sources come from memory (a kilobyte
// ahead, the whole run's downsampling took 1.15 to 1.2 times as long).
template <bool Wide>
struct WindowRow {
  static constexpr int kVectors = Wide ? 4 : 2;
  __m512 r[kVectors];

  WindowRow() = default;
  WindowRow(const float* p, int loaded) {
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetch), _MM_HINT_T0);
    for (int j = 0; j < kVectors; ++j) r[j] = _mm512_maskz_loadu_ps(lanes16::first(loaded - 16 * j), p + 16 * j);
  }
  // Element idx of every lane; `upper` marks the lanes whose element lies in the second half (Wide).
  __m512 pick(__m512i idx, __mmask16 upper) const {
    const __m512 low = _mm512_permutex2var_ps(r[0], idx, r[1]);
    if constexpr (Wide) return _mm512_mask_blend_ps(upper, low, _mm512_permutex2var_ps(r[2], idx, r[3]));
    return low;
  }
  bool anyPositive() const {
    unsigned any = 0;
    for (int j = 0; j < kVectors; ++j) any |= _mm512_cmp_ps_mask(r[j], _mm512_setzero_ps(), _CMP_GT_OQ);
    return any != 0;
  }
};
#endif

// The planes the host form of a downsampling launch adds side by side.
constexpr int kPlaneChunk = 3;

// Area average of the source footprint of target element (x, y), rows outer and columns inner, both ascending;
// with Weighted, every source element is further weighted by its confidence, and elements whose confidence is not
// positive are left out. One launch averages up to kMaxDownsamplePlanes planes of one size over the same
// footprints (and, with Weighted, the same confidences); its host form forms each footprint weight, confidence
// product and weight sum once for all of them. The launch may be wider than the target (see downsample): elements
// past newwidth do nothing. The host form of a row (with AVX2) sums eight targets side by side in the lanes of a
// vector, from footprint rows loaded and transposed eight or four elements at a time; each lane keeps its
// target's order of fused multiply-adds and its weights, so the bits are those of the per-element form.
template <bool Weighted>
struct downsample_kernel {
  const float* arr[kMaxDownsamplePlanes];
  float* out[kMaxDownsamplePlanes];
  int planes;
  int pitch;
  int newwidth, newpitch;
  const float* conf;
  FootprintAxis cols, rows;
  float area;                           // sy * sx, the divisor of the plain average
  const DownsampleWindows* windowPlan;  // the host's windows of the level, or null

  // Adds source element i of the row at `src` (confidences at `cf`) with footprint weight w.
  TZ_HD void add(const float* src, const float* cf, int i, float w, float& sum, float& wsum) const {
    if constexpr (Weighted) {
      const float c = cf[i];
      if (c > 0.0f) {
        sum = fmaf(src[i], c * w, sum);
        wsum = fmaf(c, w, wsum);
      }
    } else {
      sum = fmaf(src[i], w, sum);
    }
  }
  TZ_HD float average(float sum, float wsum) const { return Weighted ? sum / wsum : sum / area; }

  // Target element (x, y) of plane p.
  TZ_HD void element(int x, int y, int p) const {
    const int ys = rows.start[y], ny = rows.count[y], xs = cols.start[x], nx = cols.count[x];
    float sum = 0.0f, wsum = 0.0f;
    for (int k = 0; k < ny; ++k) {
      const float a = k == 0 ? rows.first[y] : 1.0f, b = k == ny - 1 ? rows.last[y] : 1.0f;
      const size_t row = static_cast<size_t>(ys + k) * pitch;
      for (int m = 0; m < nx; ++m)
        add(arr[p] + row, Weighted ? conf + row : nullptr, xs + m,
            footprintWeight(a, m == 0 ? cols.first[x] : 1.0f, b, m == nx - 1 ? cols.last[x] : 1.0f), sum, wsum);
    }
    out[p][static_cast<size_t>(y) * newpitch + x] = average(sum, wsum);
  }

  TZ_HD void operator()(int x, int y) const {
    if (x >= newwidth) return;
    for (int p = 0; p < planes; ++p) element(x, y, p);
  }

  void row(int y, int n) const {
    const int end = n < newwidth ? n : newwidth;
    int x = 0;
#if defined(TZ_AVX512)
    if (windowPlan && end == newwidth) {
      for (int p0 = 0; p0 < planes; p0 += kPlaneChunk) {
        const int pc = planes - p0 < kPlaneChunk ? planes - p0 : kPlaneChunk;
        if (pc == 3)
          windows<3>(y, p0);
        else if (pc == 2)
          windows<2>(y, p0);
        else
          windows<1>(y, p0);
      }
      x = windowPlan->end;
    }
#endif
#if defined(TZ_AVX2)
    // Every block of the row takes the widest footprint of the row, so that its loops do not branch on the data;
    // two blocks at a time keep two chains of fused multiply-adds in flight.
    int widest = 0;
    for (int t = x; t < end; ++t) widest = cols.count[t] > widest ? cols.count[t] : widest;
    for (int p0 = 0; p0 < planes; p0 += kPlaneChunk) {
      const int pc = planes - p0 < kPlaneChunk ? planes - p0 : kPlaneChunk;
      if (pc == 3)
        lanesOfRow<3>(x, end, y, widest, p0);
      else if (pc == 2)
        lanesOfRow<2>(x, end, y, widest, p0);
      else
        lanesOfRow<1>(x, end, y, widest, p0);
    }
    x = end;
#endif
    for (; x < end; ++x) (*this)(x, y);
  }

#if defined(TZ_AVX512)
  // Row y's targets of the windows of the plan (see DownsampleWindows) in the planes p0 .. p0 + PC - 1, windows
  // side by side for independent chains of fused multiply-adds. Each footprint row is loaded once per window and
  // plane (WindowRow), and the element (k, m) of every lane is picked from it by permutations. A lane adds
  // nothing where m is past its footprint or the lane holds no target (value -0, confidence 0, as in lanes), so
  // every lane keeps its target's bits.
  template <int PC>
  void windows(int y, int p0) const {
    constexpr int group = PC == 1 ? kWindowGroup : kWindowGroup / 2;
    const WindowPlan* plan = windowPlan->windows.data();
    const int n = static_cast<int>(windowPlan->windows.size());
    for (int i = 0; i < n;) {
      const bool wide = plan[i].loaded > kWindow / 2;
      int g = 1;
      while (g < group && i + g < n && (plan[i + g].loaded > kWindow / 2) == wide) ++g;
      if (wide)
        windowGroup<true, PC, group>(plan + i, g, y, p0);
      else
        windowGroup<false, PC, group>(plan + i, g, y, p0);
      i += g;
    }
  }

  template <bool Wide, int PC, int Group>
  void windowGroup(const WindowPlan* w, int g, int y, int p0) const {
    __m512 sum[Group][PC], wsum[Group];
    for (int v = 0; v < g; ++v) {
      wsum[v] = _mm512_setzero_ps();
      for (int p = 0; p < PC; ++p) sum[v][p] = _mm512_setzero_ps();
    }
    const int ys = rows.start[y], ny = rows.count[y];
    for (int k = 0; k < ny; ++k) {
      const float a = k == 0 ? rows.first[y] : 1.0f, b = k == ny - 1 ? rows.last[y] : 1.0f;
      const size_t row = static_cast<size_t>(ys + k) * pitch;
      const __m512 ab = _mm512_set1_ps(a * b);
      for (int v = 0; v < g; ++v) {
        if constexpr (Weighted) {
          const WindowRow<Wide> c(conf + row + w[v].start, w[v].loaded);
          if (!c.anyPositive()) continue;
          addRow<Wide, PC>(w[v], row, p0, &c, a, b, ab, sum[v], wsum[v]);
        } else {
          addRow<Wide, PC>(w[v], row, p0, static_cast<const WindowRow<Wide>*>(nullptr), a, b, ab, sum[v], wsum[v]);
        }
      }
    }
    for (int v = 0; v < g; ++v)
      for (int p = 0; p < PC; ++p) {
        const __m512 avg =
            Weighted ? _mm512_div_ps(sum[v][p], wsum[v]) : _mm512_div_ps(sum[v][p], _mm512_set1_ps(area));
        _mm512_mask_storeu_ps(out[p0 + p] + static_cast<size_t>(y) * newpitch + w[v].x0, lanes16::first(w[v].count),
                              avg);
      }
  }

  // Adds footprint row `row` of window w in the planes p0 .. p0 + PC - 1 (confidences c, with Weighted), whose
  // row factors are a (first) and b (last), ab = a * b, to the window's sums.
  template <bool Wide, int PC>
  void addRow(const WindowPlan& w, size_t row, int p0, const WindowRow<Wide>* c, float a, float b, __m512 ab,
              __m512* sum, __m512& wsum) const {
    const __m512 negZero = _mm512_set1_ps(-0.0f), zero = _mm512_setzero_ps();
    const __m512 first = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(a), _mm512_load_ps(w.fx)), _mm512_set1_ps(b));
    const WindowColumn* col = windowPlan->columns.data() + w.column;
    WindowRow<Wide> s[PC];
    for (int p = 0; p < PC; ++p) s[p] = WindowRow<Wide>(arr[p0 + p] + row + w.start, w.loaded);
    for (int m = 0; m < w.widest; ++m) {
      const __m512i idx = _mm512_load_si512(col[m].offset);
      const __mmask16 inside = static_cast<__mmask16>(col[m].inside);
      const __mmask16 upper = static_cast<__mmask16>(col[m].upper);
      const __m512 wt = _mm512_mul_ps(m == 0 ? first : ab, _mm512_load_ps(col[m].last));
      if constexpr (Weighted) {
        const __m512 cm = c->pick(idx, upper);
        const __mmask16 use = inside & _mm512_cmp_ps_mask(cm, zero, _CMP_GT_OQ);
        const __m512 cu = _mm512_maskz_mov_ps(use, cm);
        const __m512 cw = _mm512_mul_ps(cu, wt);
        for (int p = 0; p < PC; ++p)
          sum[p] = _mm512_fmadd_ps(_mm512_mask_blend_ps(use, negZero, s[p].pick(idx, upper)), cw, sum[p]);
        wsum = _mm512_fmadd_ps(cu, wt, wsum);
      } else {
        for (int p = 0; p < PC; ++p)
          sum[p] = _mm512_fmadd_ps(_mm512_mask_blend_ps(inside, negZero, s[p].pick(idx, upper)), wt, sum[p]);
      }
    }
  }
#endif

#if defined(TZ_AVX2)
  // Elements m0 .. m0 + N - 1 (N = 4 or 8) of the footprint rows of eight targets starting at `start` in
  // `plane`, transposed: r[j] holds element m0 + j of every target. Past a footprint's end (never read) it holds
  // -0 for the plain average and 0 with Weighted, where those elements are left out by their confidence.
  template <int N>
  static void loadTransposed(const float* plane, const int* start, const int* count, int m0, __m256 r[8]) {
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 negZero = _mm256_set1_ps(-0.0f);
    auto mask = [&](int t) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(count[t] - m0), iota); };
    auto load4 = [&](int t) {
      const __m128i m = _mm256_castsi256_si128(mask(t));
      const __m128 v = _mm_maskload_ps(plane + start[t] + m0, m);
      return Weighted ? v : _mm_blendv_ps(_mm256_castps256_ps128(negZero), v, _mm_castsi128_ps(m));
    };
    auto load8 = [&](int t) {
      const __m256i m = mask(t);
      const __m256 v = _mm256_maskload_ps(plane + start[t] + m0, m);
      return Weighted ? v : _mm256_blendv_ps(negZero, v, _mm256_castsi256_ps(m));
    };
    __m256 u[8], q[8];
    if constexpr (N == 4) {
      // Targets t and t + 4 share a vector, one in each half; the halves are transposed 4 x 4 alike.
      for (int t = 0; t < 4; ++t) q[t] = _mm256_set_m128(load4(t + 4), load4(t));
      u[0] = _mm256_unpacklo_ps(q[0], q[1]);
      u[1] = _mm256_unpackhi_ps(q[0], q[1]);
      u[2] = _mm256_unpacklo_ps(q[2], q[3]);
      u[3] = _mm256_unpackhi_ps(q[2], q[3]);
      r[0] = _mm256_shuffle_ps(u[0], u[2], 0x44);
      r[1] = _mm256_shuffle_ps(u[0], u[2], 0xEE);
      r[2] = _mm256_shuffle_ps(u[1], u[3], 0x44);
      r[3] = _mm256_shuffle_ps(u[1], u[3], 0xEE);
    } else {
      for (int t = 0; t < 8; ++t) r[t] = load8(t);
      for (int t = 0; t < 8; t += 2) {
        u[t] = _mm256_unpacklo_ps(r[t], r[t + 1]);
        u[t + 1] = _mm256_unpackhi_ps(r[t], r[t + 1]);
      }
      for (int t = 0; t < 8; t += 4) {
        q[t] = _mm256_shuffle_ps(u[t], u[t + 2], 0x44);
        q[t + 1] = _mm256_shuffle_ps(u[t], u[t + 2], 0xEE);
        q[t + 2] = _mm256_shuffle_ps(u[t + 1], u[t + 3], 0x44);
        q[t + 3] = _mm256_shuffle_ps(u[t + 1], u[t + 3], 0xEE);
      }
      for (int j = 0; j < 4; ++j) {
        r[j] = _mm256_permute2f128_ps(q[j], q[j + 4], 0x20);
        r[j + 4] = _mm256_permute2f128_ps(q[j], q[j + 4], 0x31);
      }
    }
  }

  // Eight targets side by side: their footprint columns, the weights of the current footprint row (first row
  // factor a, last row factor b) before the last-column factor, and their sums in up to kPlaneChunk planes.
  struct Lanes {
    const int* xs;
    const int* nx;
    __m256i lastM;  // nx - 1
    __m256 fx, lx;  // first and last column fractions
    __m256 first;   // first column: (a * fx) * b
    __m256 ab;      // other columns: a * b
    __m256 sum[kPlaneChunk], wsum;
  };

  // Targets x .. end - 1 of row y in the planes p0 .. p0 + PC - 1, sixteen and then eight at a time.
  template <int PC>
  void lanesOfRow(int x, int end, int y, int widest, int p0) const {
    for (; x + 16 <= end; x += 16) lanes<2, PC>(x, y, 16, widest, p0);
    for (; x < end; x += 8) lanes<1, PC>(x, y, end - x, widest, p0);
  }

  // Targets x0 .. x0 + 8 V - 1 of row y in the lanes of V vectors per plane (independent chains, interleaved),
  // of which the first `valid` are stored (the column tables are padded with empty footprints for the others),
  // taking elements m < widest of every footprint row, eight or four at a time. Lane t adds its footprint
  // element (k, m) when m < nx[t] and, with Weighted, its confidence is positive. Other lanes add -0 * w with
  // w >= 0 (their values are taken as -0, their confidences as 0), which leaves every sum, -0 included, unchanged
  // bit for bit, so every lane keeps its target's bits.
  template <int V, int PC>
  void lanes(int x0, int y, int valid, int widest, int p0) const {
    const __m256 zero = _mm256_setzero_ps();
    Lanes l[V];
    for (int v = 0; v < V; ++v) {
      const int x = x0 + 8 * v;
      l[v].xs = cols.start + x;
      l[v].nx = cols.count + x;
      l[v].lastM =
          _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(l[v].nx)), _mm256_set1_epi32(1));
      l[v].fx = _mm256_loadu_ps(cols.first + x);
      l[v].lx = _mm256_loadu_ps(cols.last + x);
      l[v].first = l[v].ab = l[v].wsum = zero;
      for (int p = 0; p < PC; ++p) l[v].sum[p] = zero;
    }
    const int ys = rows.start[y], ny = rows.count[y];
    for (int k = 0; k < ny; ++k) {
      const float a = k == 0 ? rows.first[y] : 1.0f, b = k == ny - 1 ? rows.last[y] : 1.0f;
      const size_t row = static_cast<size_t>(ys + k) * pitch;
      for (int v = 0; v < V; ++v) {
        l[v].ab = _mm256_set1_ps(a * b);
        l[v].first = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(a), l[v].fx), _mm256_set1_ps(b));
      }
      int m0 = 0;
      for (; widest - m0 > 4; m0 += 8)
        for (int v = 0; v < V; ++v) addSlices<8, PC>(l[v], row, m0, 8, p0);
      if (m0 < widest)
        for (int v = 0; v < V; ++v) addSlices<4, PC>(l[v], row, m0, widest - m0, p0);
    }
    for (int v = 0; v < V; ++v)
      for (int p = 0; p < PC; ++p) {
        const __m256 avg =
            Weighted ? _mm256_div_ps(l[v].sum[p], l[v].wsum) : _mm256_div_ps(l[v].sum[p], _mm256_set1_ps(area));
        float* o = out[p0 + p] + static_cast<size_t>(y) * newpitch + x0 + 8 * v;
        if (valid - 8 * v >= 8) {
          _mm256_storeu_ps(o, avg);
        } else {
          float part[8];
          _mm256_storeu_ps(part, avg);
          for (int t = 0; t < valid - 8 * v; ++t) o[t] = part[t];
        }
      }
  }

  // Adds elements m0 .. m0 + n - 1 (n <= N) of footprint row `row` of the planes p0 .. p0 + PC - 1 to the sums of
  // the lanes: the weights (with Weighted, times the confidences) are formed once for all the planes.
  template <int N, int PC>
  void addSlices(Lanes& l, size_t row, int m0, int n, int p0) const {
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps(), negZero = _mm256_set1_ps(-0.0f);
    __m256 c[8], val[8], w[8] = {}, use[8] = {};  // w and use are read only where they were formed
    if constexpr (Weighted) {
      loadTransposed<N>(conf + row, l.xs, l.nx, m0, c);
      __m256 any = zero;
      for (int j = 0; j < N; ++j) any = _mm256_or_ps(any, _mm256_cmp_ps(c[j], zero, _CMP_GT_OQ));
      if (_mm256_movemask_ps(any) == 0) return;
    }
    for (int j = 0; j < N; ++j) {
      if (j >= n) break;
      const int m = m0 + j;
      const __m256 d =
          _mm256_blendv_ps(one, l.lx, _mm256_castsi256_ps(_mm256_cmpeq_epi32(l.lastM, _mm256_set1_epi32(m))));
      w[j] = _mm256_mul_ps(m == 0 ? l.first : l.ab, d);
      if constexpr (Weighted) {
        use[j] = _mm256_cmp_ps(c[j], zero, _CMP_GT_OQ);
        const __m256 cu = _mm256_and_ps(c[j], use[j]);
        l.wsum = _mm256_fmadd_ps(cu, w[j], l.wsum);
        w[j] = _mm256_mul_ps(cu, w[j]);
      }
    }
    for (int p = 0; p < PC; ++p) {
      loadTransposed<N>(arr[p0 + p] + row, l.xs, l.nx, m0, val);
      for (int j = 0; j < N; ++j) {
        if (j >= n) break;
        const __m256 x = Weighted ? _mm256_blendv_ps(negZero, val[j], use[j]) : val[j];
        l.sum[p] = _mm256_fmadd_ps(x, w[j], l.sum[p]);
      }
    }
  }
#endif
};

// Bilinear sample of the source at (x / scaleFactor, y / scaleFactor).
struct interpolate_kernel {
  float* outarray;
  int opitch;
  const float* in;
  int height, width, pitch;
  float scaleFactor;

  TZ_HD void operator()(int x, int y) const {
    const float u = static_cast<float>(x) / scaleFactor, v = static_cast<float>(y) / scaleFactor;
    outarray[static_cast<size_t>(y) * opitch + x] = bilinearSample(in, pitch, width, height, u, v);
  }

  // The host form of row y: sixteen targets at a time with the per-element operations in every lane.
  void row(int y, int n) const {
    int x = 0;
#if defined(TZ_AVX512)
    if (BilinearLanes::fits(pitch, height)) {
      const __m512 s = _mm512_set1_ps(scaleFactor);
      const __m512 v = _mm512_div_ps(_mm512_set1_ps(static_cast<float>(y)), s);
      for (; x < n; x += 16) {
        const __m512 u = _mm512_div_ps(lanes16::columns(x), s);
        _mm512_mask_storeu_ps(outarray + static_cast<size_t>(y) * opitch + x, lanes16::first(n - x),
                              BilinearLanes(pitch, width, height, u, v).sample(in));
      }
    }
#endif
    for (; x < n; ++x) (*this)(x, y);
  }
};

// The footprint tables of the last level each backend downsampled to. The driver downsamples every plane of a
// level in turn, so the tables are computed once per level and shared by its planes. The cache object is never
// destroyed: at process exit the CUDA runtime may be gone before static objects, and freeing then would fail;
// releaseDownsampleTables frees its memory at the end of every run instead.
struct FootprintCache {
  std::mutex mutex;
  struct Entry {
    int height = 0, width = 0, newheight = 0, newwidth = 0;
    DeviceBuffer tables;
#if defined(TZ_AVX512)
    DownsampleWindows windows;  // the host backend's
#endif
  } entries[2];  // one per backend
};

FootprintCache& footprintCache() {
  static FootprintCache& cache = *new FootprintCache;
  return cache;
}

// Footprints along one axis of `newsize` targets, padded with empty ones to a multiple of kTablePad entries (the
// host form reads the column footprints of eight targets at a time). Layout: start, count, first, last.
constexpr int kTablePad = 8;

size_t paddedEntries(int newsize) { return (static_cast<size_t>(newsize) + kTablePad - 1) / kTablePad * kTablePad; }

FootprintAxis footprintAxis(float* table, int newsize, int size, bool compute) {
  const size_t n = paddedEntries(newsize);
  int* start = reinterpret_cast<int*>(table);
  int* count = reinterpret_cast<int*>(table + n);
  if (compute)
    device::launch1D(static_cast<int>(n),
                     footprint_table_kernel{start, count, table + 2 * n, table + 3 * n, size, newsize});
  return {start, count, table + 2 * n, table + 3 * n};
}

// The footprint tables of a level (columns, then rows), computed when the level differs from the cached one.
void footprintTables(FootprintCache::Entry& e, int height, int width, int newheight, int newwidth, FootprintAxis& cols,
                     FootprintAxis& rows) {
  const bool cached =
      e.tables.get() && e.height == height && e.width == width && e.newheight == newheight && e.newwidth == newwidth;
  if (!cached) {
    e.tables.release();
    e.tables = DeviceBuffer::plain(kUnit, 4 * (paddedEntries(newwidth) + paddedEntries(newheight)));
    e.height = height, e.width = width, e.newheight = newheight, e.newwidth = newwidth;
  }
  cols = footprintAxis(e.tables.get(), newwidth, width, !cached);
  rows = footprintAxis(e.tables.get() + 4 * paddedEntries(newwidth), newheight, height, !cached);
#if defined(TZ_AVX512)
  if (!cached && device::backend() == device::Backend::Host) e.windows.plan(cols, newwidth);
#endif
}

}  // namespace

void releaseDownsampleTables() {
  FootprintCache& cache = footprintCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (FootprintCache::Entry& e : cache.entries) e = FootprintCache::Entry{};
}

void downsamplePlanes(const float* const* arr, float* const* out, int planes, int height, int width, int pitch,
                      int newheight, int newwidth, int newpitch, const float* conf) {
  if (planes < 1 || planes > kMaxDownsamplePlanes)
    throw EInvalidArgument("downsample: from 1 to " + std::to_string(kMaxDownsamplePlanes) + " planes, not " +
                           std::to_string(planes));
  for (int p = 0; p < planes; ++p) {
    if (!checkPlaneArgs("downsample", newheight, newwidth, newpitch, {out[p]})) return;
    if (!checkPlaneArgs("downsample", height, width, pitch, {arr[p]}))
      throw EInvalidArgument("downsample: the source plane is empty");
  }
  if (newheight > height || newwidth > width)
    throw EInvalidArgument("downsample: the target " + std::to_string(newwidth) + " x " + std::to_string(newheight) +
                           " is larger than the source " + std::to_string(width) + " x " + std::to_string(height));
  for (int p = 0; p < planes; ++p)
    for (int q = 0; q < planes; ++q)
      if (out[p] == arr[q] || out[p] == conf || (q != p && out[p] == out[q]))
        throw EInvalidArgument("downsample: the target must be a plane of its own");
  FootprintCache& cache = footprintCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  FootprintAxis cols{}, rows{};
  FootprintCache::Entry& entry = cache.entries[device::backend() == device::Backend::Cuda];
  footprintTables(entry, height, width, newheight, newwidth, cols, rows);
  const DownsampleWindows* windows = nullptr;
#if defined(TZ_AVX512)
  if (device::backend() == device::Backend::Host) windows = &entry.windows;
#endif
  const float area = (static_cast<float>(height) / static_cast<float>(newheight)) *
                     (static_cast<float>(width) / static_cast<float>(newwidth));
  // The work is that of reading the sources, so the launch is as wide as the source elements a target row reads
  // on average: the host backend then runs it in parallel whenever the sources are large, however small the level.
  const long long sourcePerRow = (static_cast<long long>(width) * height * planes + newheight - 1) / newheight;
  const int launchWidth = static_cast<int>(
      std::min<long long>(std::max<long long>(sourcePerRow, newwidth), std::numeric_limits<int>::max()));
  auto launch = [&](auto kernel) {
    for (int p = 0; p < planes; ++p) {
      kernel.arr[p] = arr[p];
      kernel.out[p] = out[p];
    }
    device::launchRows(launchWidth, newheight, kernel);
  };
  if (conf)
    launch(downsample_kernel<true>{{}, {}, planes, pitch, newwidth, newpitch, conf, cols, rows, area, windows});
  else
    launch(downsample_kernel<false>{{}, {}, planes, pitch, newwidth, newpitch, nullptr, cols, rows, area, windows});
}

void gInterpolate(float* outarray, int oheight, int owidth, int opitch, float* in, int height, int width, int pitch,
                  float scaleFactor) {
  if (!checkPlaneArgs("gInterpolate", oheight, owidth, opitch, {outarray})) return;
  if (!checkPlaneArgs("gInterpolate", height, width, pitch, {in}))
    throw EInvalidArgument("gInterpolate: the source plane is empty");
  if (!(scaleFactor > 0.0f) || !std::isfinite(scaleFactor))
    throw EInvalidArgument("gInterpolate: the scale factor must be a positive number");
  if (outarray == in) throw EInvalidArgument("gInterpolate: the target must be a plane of its own");
  device::launchRows(owidth, oheight, interpolate_kernel{outarray, opitch, in, height, width, pitch, scaleFactor});
  device::synchronize();
  TZ_CHECK_ERROR(kUnit, "Inteprolation");
}

}  // namespace TZ_VECTOR_NS
}  // namespace pyramid
TZ_VECTOR_END

#if !defined(TZ_VECTOR_COPY)
namespace pyramid {
TZ_VECTOR_COPIES(void releaseDownsampleTables();
                 void downsamplePlanes(const float* const* arr, float* const* out, int planes, int height, int width,
                                       int pitch, int newheight, int newwidth, int newpitch, const float* conf);
                 void gInterpolate(float* outarray, int oheight, int owidth, int opitch, float* in, int height,
                                   int width, int pitch, float scaleFactor);)
}  // namespace pyramid

// Each copy keeps the tables of its own runs; the copies the machine cannot run hold none.
void releaseDownsampleTables() {
  pyramid::compiled::releaseDownsampleTables();
#if defined(TEZMAR_HOST_CLONES)
  using device::host::VectorLevel;
  const VectorLevel machine = device::host::machineVectorLevel();
  if (machine >= VectorLevel::Avx2) pyramid::avx2::releaseDownsampleTables();
  if (machine >= VectorLevel::Avx512) pyramid::avx512::releaseDownsampleTables();
#endif
}

void downsamplePlanes(const float* const* arr, float* const* out, int planes, int height, int width, int pitch,
                      int newheight, int newwidth, int newpitch, const float* conf) {
  using namespace pyramid;
  TZ_COPY_FOR_LEVEL(downsamplePlanes)(arr, out, planes, height, width, pitch, newheight, newwidth, newpitch, conf);
}

void gInterpolate(float* outarray, int oheight, int owidth, int opitch, float* in, int height, int width, int pitch,
                  float scaleFactor) {
  using namespace pyramid;
  TZ_COPY_FOR_LEVEL(gInterpolate)(outarray, oheight, owidth, opitch, in, height, width, pitch, scaleFactor);
}

void downsample(float* arr, int height, int width, int pitch, float* out, int newheight, int newwidth, int newpitch,
                float* conf) {
  const float* sources[1] = {arr};
  downsamplePlanes(sources, &out, 1, height, width, pitch, newheight, newwidth, newpitch, conf);
}

namespace {

struct ScaleKernel {
  float* arr;
  int pitch;
  float scale;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    arr[i] = arr[i] * scale;
  }
};

struct SetValueKernel {
  float* a;
  int pitch;
  float val;
  TZ_HD void operator()(int x, int y) const { a[static_cast<size_t>(y) * pitch + x] = val; }
};

}  // namespace

void Scale_kernel(float* arr, int height, int width, int pitch, float scale) {
  if (!checkPlaneArgs("Scale_kernel", height, width, pitch, {arr})) return;
  device::launch2D(width, height, ScaleKernel{arr, pitch, scale});
}

void setValue_kernel(float* a, int height, int width, int pitch, float val) {
  if (!checkPlaneArgs("setValue_kernel", height, width, pitch, {a})) return;
  device::launch2D(width, height, SetValueKernel{a, pitch, val});
}
#endif
