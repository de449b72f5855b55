// Backward warping of the second frame by the flow, with the inside-image confidence.
#include "gpu/variational/Warp.h"

#include <cstddef>

#include "core/Exceptions.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/variational/Bilinear.h"
#include "gpu/variational/BilinearLanes.h"

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";

// Backward warping of one pixel: every channel of the second frame sampled bilinearly at (x + u, y + v) when that
// position lies inside the image (borders included), else the first frame's value; the confidence marks which.
// Channels is the channel count, or 0 to take it from nChan. Each channel is sampled within its own plane, so
// the rows of neighbouring channels never mix.
template <int Channels>
struct WarpKernel {
  float* outarray;
  const float* First;
  float* confidence;
  int height, width, pitch;
  const float* u;
  const float* v;
  const float* frame2;
  int nChan;

  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    const size_t P = static_cast<size_t>(pitch) * height;
    const int channels = Channels > 0 ? Channels : nChan;
    const float px = static_cast<float>(x) + u[i], py = static_cast<float>(y) + v[i];
    // Written as the inside test so that a position that is not a number counts as outside.
    const bool inside =
        px >= 0.0f && px <= static_cast<float>(width - 1) && py >= 0.0f && py <= static_cast<float>(height - 1);
    confidence[i] = inside ? 1.0f : 0.0f;
    for (int c = 0; c < channels; ++c) {
      const float sample = bilinearSample(frame2 + c * P, pitch, width, height, px, py);
      outarray[i + c * P] = inside ? sample : First[i + c * P];
    }
  }

  // The host form of row y: sixteen pixels at a time with the per-pixel operations in every lane.
  void row(int y, int n) const {
    int x = 0;
#if defined(__AVX512F__)
    if (BilinearLanes::fits(pitch, height))
      for (; x < n; x += 16) lanes(x, y, lanes16::first(n - x));
#endif
    for (; x < n; ++x) (*this)(x, y);
  }

#if defined(__AVX512F__)
  // Pixels x0 .. x0 + 15 of row y, those of `valid` read and written (the others sample the plane's first pixel).
  void lanes(int x0, int y, __mmask16 valid) const {
    const size_t i = static_cast<size_t>(y) * pitch + x0;
    const size_t P = static_cast<size_t>(pitch) * height;
    const int channels = Channels > 0 ? Channels : nChan;
    const __m512 px = _mm512_add_ps(lanes16::columns(x0), _mm512_maskz_loadu_ps(valid, u + i));
    const __m512 py = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(y)), _mm512_maskz_loadu_ps(valid, v + i));
    const __m512 zero = _mm512_setzero_ps();
    const __mmask16 inside = _mm512_cmp_ps_mask(px, zero, _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(px, _mm512_set1_ps(static_cast<float>(width - 1)), _CMP_LE_OQ) &
                             _mm512_cmp_ps_mask(py, zero, _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(py, _mm512_set1_ps(static_cast<float>(height - 1)), _CMP_LE_OQ);
    _mm512_mask_storeu_ps(confidence + i, valid, _mm512_maskz_mov_ps(inside, _mm512_set1_ps(1.0f)));
    const BilinearLanes bl(pitch, width, height, px, py);
    for (int c = 0; c < channels; ++c) {
      const size_t k = i + c * P;
      const __m512 out =
          _mm512_mask_blend_ps(inside, _mm512_maskz_loadu_ps(valid, First + k), bl.sample(frame2 + c * P));
      _mm512_mask_storeu_ps(outarray + k, valid, out);
    }
  }
#endif
};

using warp_motion_kernel = WarpKernel<3>;
using warp_motion_1chan_kernel = WarpKernel<1>;

template <class Kernel>
void warp(float* outarray, float* u, float* v, float* frame2, float* First, int nChan, float* confidence, int height,
          int width, int pitch) {
  device::launchRows(width, height, Kernel{outarray, First, confidence, height, width, pitch, u, v, frame2, nChan});
}

}  // namespace

void gWarpMotion(float* outarray, float* u, float* v, float* frame2, float* First, int nChan, float* confidence,
                 int height, int width, int pitch) {
  if (nChan < 0) throw EInvalidArgument("gWarpMotion: negative channel count");
  if (!checkPlaneArgs("gWarpMotion", height, width, pitch, {u, v, confidence})) return;
  if (nChan > 0 && (!outarray || !frame2 || !First)) throw EInvalidArgument("gWarpMotion: a frame pointer is null");
  if (nChan > 0 && outarray == frame2)
    throw EInvalidArgument("gWarpMotion: the warped frame must not be the second frame");
  if (nChan == 3)
    warp<warp_motion_kernel>(outarray, u, v, frame2, First, nChan, confidence, height, width, pitch);
  else if (nChan == 1)
    warp<warp_motion_1chan_kernel>(outarray, u, v, frame2, First, nChan, confidence, height, width, pitch);
  else
    warp<WarpKernel<0>>(outarray, u, v, frame2, First, nChan, confidence, height, width, pitch);
  device::synchronize();
  TZ_CHECK_ERROR(kUnit, "warp over");
}
