// Sixteen bilinear samples at a time in AVX-512 vectors (see Bilinear.h for the one-sample form). In a file compiled
// once per vector level (gpu/device/host/VectorLevel.h), include it inside the copy's region.
#pragma once

#include "gpu/device/host/Lanes16.h"
#include "gpu/device/host/VectorLevel.h"
#include "gpu/variational/Bilinear.h"

#if defined(TZ_AVX512)
// Sixteen bilinear samples side by side, each lane with bilinearSample's operations in its order, so its bits.
// The reads of the lanes usually fall in at most three consecutive rows and 32 consecutive columns: those rows
// are then loaded as windows of two vectors and every read is picked from them by a permutation. Other blocks
// gather their reads, with 32-bit element offsets, so only planes of fewer than 2^31 elements are sampled here.
struct BilinearLanes {
  static bool fits(int pitch, int height) { return static_cast<long long>(pitch) * height <= 0x7fffffffLL; }

  BilinearLanes(int pitch, int width, int height, __m512 px, __m512 py) : pitch_(pitch) {
    using lanes16::kAll;
    const __m512 fx = _mm512_maskz_roundscale_ps(kAll, px, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512 fy = _mm512_maskz_roundscale_ps(kAll, py, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512 a = _mm512_sub_ps(px, fx), b = _mm512_sub_ps(py, fy);
    const __m512i i0 = limited(fx, width), j0 = limited(fy, height);
    const __m512i one = _mm512_set1_epi32(1);
    xa_ = clamp(i0, width);
    xb_ = clamp(_mm512_add_epi32(i0, one), width);
    y0_ = clamp(j0, height);
    y1_ = clamp(_mm512_add_epi32(j0, one), height);
    const __m512 ia = _mm512_sub_ps(_mm512_set1_ps(1.0f), a), ib = _mm512_sub_ps(_mm512_set1_ps(1.0f), b);
    w00_ = _mm512_mul_ps(ia, ib);
    w01_ = _mm512_mul_ps(a, ib);
    w10_ = _mm512_mul_ps(ia, b);
    w11_ = _mm512_mul_ps(a, b);
    // xa <= xb and y0 <= y1 in every lane.
    column_ = lanes16::least(xa_);
    row_ = lanes16::least(y0_);
    columns_ = lanes16::greatest(xb_) - column_ + 1;
    rows_ = lanes16::greatest(y1_) - row_ + 1;
    if (columns_ > 32 || rows_ > 3) return;
    xa_ = _mm512_sub_epi32(xa_, _mm512_set1_epi32(column_));
    xb_ = _mm512_sub_epi32(xb_, _mm512_set1_epi32(column_));
    for (int r = 0; r < rows_; ++r) {
      on0_[r] = _mm512_cmpeq_epi32_mask(y0_, _mm512_set1_epi32(row_ + r));
      on1_[r] = _mm512_cmpeq_epi32_mask(y1_, _mm512_set1_epi32(row_ + r));
    }
  }

  __m512 sample(const float* plane) const {
    __m512 v00, v01, v10, v11;  // rows y0 and y1, columns xa and xb
    if (columns_ <= 32 && rows_ <= 3) {
      const __mmask16 lo = lanes16::first(columns_), hi = lanes16::first(columns_ - 16);
      v00 = v01 = v10 = v11 = _mm512_setzero_ps();
      for (int r = 0; r < rows_; ++r) {
        const float* p = plane + static_cast<size_t>(row_ + r) * pitch_ + column_;
        const __m512 w0 = _mm512_maskz_loadu_ps(lo, p), w1 = _mm512_maskz_loadu_ps(hi, p + 16);
        const __m512 ra = _mm512_permutex2var_ps(w0, xa_, w1), rb = _mm512_permutex2var_ps(w0, xb_, w1);
        v00 = _mm512_mask_mov_ps(v00, on0_[r], ra);
        v01 = _mm512_mask_mov_ps(v01, on0_[r], rb);
        v10 = _mm512_mask_mov_ps(v10, on1_[r], ra);
        v11 = _mm512_mask_mov_ps(v11, on1_[r], rb);
      }
    } else {
      using lanes16::gather;
      const __m512i p = _mm512_set1_epi32(pitch_);
      const __m512i r0 = _mm512_mullo_epi32(y0_, p), r1 = _mm512_mullo_epi32(y1_, p);
      v00 = gather(plane, _mm512_add_epi32(r0, xa_));
      v01 = gather(plane, _mm512_add_epi32(r0, xb_));
      v10 = gather(plane, _mm512_add_epi32(r1, xa_));
      v11 = gather(plane, _mm512_add_epi32(r1, xb_));
    }
    __m512 s = _mm512_mul_ps(w00_, v00);
    s = _mm512_add_ps(s, _mm512_mul_ps(w01_, v01));
    s = _mm512_add_ps(s, _mm512_mul_ps(w10_, v10));
    return _mm512_add_ps(s, _mm512_mul_ps(w11_, v11));
  }

private:
  // limitedIndex of every lane: not-a-number and values below -1 give -1, values above n give n.
  static __m512i limited(__m512 f, int n) {
    const __m512 lo = _mm512_set1_ps(-1.0f), hi = _mm512_set1_ps(static_cast<float>(n));
    const __m512 low = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(f, lo, _CMP_GE_OQ), lo, f);
    const __m512 limited = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(low, hi, _CMP_LE_OQ), hi, low);
    return _mm512_maskz_cvttps_epi32(lanes16::kAll, limited);
  }
  // clampToPlane of every lane (n >= 1).
  static __m512i clamp(__m512i i, int n) {
    using lanes16::kAll;
    return _mm512_maskz_max_epi32(kAll, _mm512_setzero_si512(),
                                  _mm512_maskz_min_epi32(kAll, i, _mm512_set1_epi32(n - 1)));
  }

  int pitch_;
  __m512i xa_, xb_;                    // columns i0 and i0 + 1, clamped (relative to column_ in windows)
  __m512i y0_, y1_;                    // rows j0 and j0 + 1, clamped
  __m512 w00_, w01_, w10_, w11_;       // the weights ia * ib, a * ib, ia * b, a * b of the four reads
  int column_, columns_, row_, rows_;  // the columns and rows the reads fall in
  __mmask16 on0_[3], on1_[3];          // in windows: the lanes whose row y0 (y1) is row_ + r
};
#endif
