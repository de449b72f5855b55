// Helpers of the host forms that hold sixteen floats in the lanes of an AVX-512 vector. In a file compiled once per
// vector level (VectorLevel.h), include it inside the copy's region.
#pragma once

#include "gpu/device/host/VectorLevel.h"

#if defined(TZ_AVX512)
#include <immintrin.h>

// The intrinsics used with a mask of all lanes (kAll) stand for their plain forms, which make GCC 12 warn about
// an uninitialised value inside its own header.
namespace lanes16 {
constexpr __mmask16 kAll = 0xffff;
// The first n of sixteen lanes: none for n <= 0, all for n >= 16.
inline __mmask16 first(int n) { return n <= 0 ? 0 : n < 16 ? static_cast<__mmask16>((1u << n) - 1) : kAll; }
// The column numbers x0 .. x0 + 15 as floats.
inline __m512 columns(int x0) {
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm512_maskz_cvtepi32_ps(kAll, _mm512_add_epi32(_mm512_set1_epi32(x0), iota));
}
inline __m512 gather(const float* plane, __m512i offsets) {
  return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll, offsets, plane, 4);
}
// op applied across the lanes of v (op(a, b) lane by lane, associative): the result in lane 0.
template <class Op>
inline int acrossLanes(__m512i v, const Op& op) {
  v = op(v, _mm512_maskz_shuffle_i32x4(kAll, v, v, 0x4E));
  v = op(v, _mm512_maskz_shuffle_i32x4(kAll, v, v, 0xB1));
  v = op(v, _mm512_maskz_shuffle_epi32(kAll, v, _MM_PERM_BADC));
  v = op(v, _mm512_maskz_shuffle_epi32(kAll, v, _MM_PERM_CDAB));
  return _mm512_cvtsi512_si32(v);
}
// The least and the greatest lane of v. The operations are classes rather than lambdas: a lambda's conversion to
// a function pointer would be compiled outside the target of a per-level copy.
struct LaneMin {
  __m512i operator()(__m512i a, __m512i b) const { return _mm512_maskz_min_epi32(kAll, a, b); }
};
struct LaneMax {
  __m512i operator()(__m512i a, __m512i b) const { return _mm512_maskz_max_epi32(kAll, a, b); }
};
inline int least(__m512i v) { return acrossLanes(v, LaneMin{}); }
inline int greatest(__m512i v) { return acrossLanes(v, LaneMax{}); }
}  // namespace lanes16
#endif
