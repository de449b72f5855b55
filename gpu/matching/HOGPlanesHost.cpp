// The HOG planes on the host backend, one image row at a time: the row's binned magnitudes are rebuilt from the
// channels' bins and magnitudes, smoothed across the orientations and box-filtered along x into a ring holding
// the last seven such rows of every orientation, from which the box filter along y writes each output row once.
// A thread's rows stay in its caches, where the device sequence streams fifteen planes through memory per pass.
// Each element gets the operations of that sequence in the same order.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "gpu/device/host/Clones.h"
#include "gpu/device/host/HostLaunch.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/matching/HOGMatch_kernel.h"

namespace {

constexpr int kBoxTaps = 7, kBoxHalf = kBoxTaps / 2;

int rowStride(int width) { return (width + 15) / 16 * 16; }

// One thread's rows: the nOri binned rows of an image row, one smoothed row between its clamped ends, and the
// ring of box-x rows, seven per orientation.
struct RowBuffers {
  float* binned;
  float* padded;
  float* ring;
  int stride;
  // The ring row of image row r (from -kBoxHalf on) in orientation o.
  float* ringRow(int o, int r) const {
    return ring + (static_cast<size_t>(o) * kBoxTaps + (r + kBoxTaps) % kBoxTaps) * stride;
  }
};

// Orientation smoothing and box filter along x of image row clamp(r), into the ring rows of r.
void boxRowX(const HOGPlanesArgs& a, const RowBuffers& b, int r) {
  const int y = r < 0 ? 0 : (r > a.height - 1 ? a.height - 1 : r);
  const int width = a.width;
  const size_t plane = static_cast<size_t>(a.pitch) * a.height, at = static_cast<size_t>(y) * a.pitch;
  // Plane o of the binned magnitudes: 0, plus in channel order the magnitude of each channel binned to o.
  for (int o = 0; o < a.nOri; ++o) {
    float* out = b.binned + static_cast<size_t>(o) * b.stride;
#pragma omp simd
    for (int x = 0; x < width; ++x) out[x] = 0.0f;
    for (int c = 0; c < a.nChan; ++c) {
      const uint8_t* bins = a.bins + c * plane + at;
      const float* mags = a.mags + c * plane + at;
#pragma omp simd
      for (int x = 0; x < width; ++x) out[x] = bins[x] == o ? out[x] + mags[x] : out[x];
    }
  }
  const float f0 = a.orientationTaps[0], f1 = a.orientationTaps[1], f2 = a.orientationTaps[2];
  float taps[kBoxTaps];  // a local copy, which the loops below keep in registers
  for (int k = 0; k < kBoxTaps; ++k) taps[k] = a.boxTaps[k];
  float* z = b.padded + kBoxHalf;
  for (int o = 0; o < a.nOri; ++o) {
    const float* below = b.binned + static_cast<size_t>(o > 0 ? o - 1 : a.nOri - 1) * b.stride;
    const float* centre = b.binned + static_cast<size_t>(o) * b.stride;
    const float* above = b.binned + static_cast<size_t>(o + 1 < a.nOri ? o + 1 : 0) * b.stride;
#pragma omp simd
    for (int x = 0; x < width; ++x) z[x] = fmaf(f2, above[x], fmaf(f0, below[x], centre[x] * f1));
    for (int k = 1; k <= kBoxHalf; ++k) {
      z[-k] = z[0];
      z[width - 1 + k] = z[width - 1];
    }
    float* out = b.ringRow(o, r);
#pragma omp simd
    for (int x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < kBoxTaps; ++k) acc = fmaf(taps[k], b.padded[x + k], acc);
      out[x] = acc;
    }
  }
}

// Box filter along y of the ring rows y - 3 .. y + 3 into row y of every HOG plane, and 0 into its padding.
void boxRowY(const HOGPlanesArgs& a, const RowBuffers& b, int y) {
  const size_t plane = static_cast<size_t>(a.pitch) * a.height;
  float taps[kBoxTaps];
  for (int k = 0; k < kBoxTaps; ++k) taps[k] = a.boxTaps[k];
  for (int o = 0; o < a.nOri; ++o) {
    const float* in[kBoxTaps];
    for (int k = 0; k < kBoxTaps; ++k) in[k] = b.ringRow(o, y - kBoxHalf + k);
    float* out = a.hog + o * plane + static_cast<size_t>(y) * a.pitch;
#pragma omp simd
    for (int x = 0; x < a.width; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < kBoxTaps; ++k) acc = fmaf(taps[k], in[k][x], acc);
      out[x] = acc;
    }
    for (int x = a.width; x < a.pitch; ++x) out[x] = 0.0f;
  }
}

// Output rows [y0, y1): the ring first takes the rows above y0 and below it up to y0 + 2.
TZ_HOST_CLONES void planeRows(const HOGPlanesArgs& a, const RowBuffers& b, int y0, int y1) {
  for (int r = y0 - kBoxHalf; r < y0 + kBoxHalf; ++r) boxRowX(a, b, r);
  for (int y = y0; y < y1; ++y) {
    boxRowX(a, b, y + kBoxHalf);
    boxRowY(a, b, y);
  }
}

size_t threadFloats(int nOri, int width) {
  const size_t stride = rowStride(width);
  return (static_cast<size_t>(nOri) * (kBoxTaps + 1) + 1) * stride + 16;
}

}  // namespace

size_t hostHOGPlanesScratch(int nOri, int width, int threads) { return threads * threadFloats(nOri, width); }

void hostHOGPlanes(const HOGPlanesArgs& a, float* scratch, int threads) {
  using namespace device::host;
  const long elements = static_cast<long>(a.width) * a.height * a.nOri;
  const int used = hogmatch::imin(launchThreads(a.height, elements), threads);
  const size_t floats = threadFloats(a.nOri, a.width);
  const int stride = rowStride(a.width);
  parallelFor(a.height, used, [&](long y0, long y1) {
    float* mine = scratch + static_cast<size_t>(memberIndex() % used) * floats;
    const RowBuffers b{mine, mine + static_cast<size_t>(a.nOri) * stride,
                       mine + static_cast<size_t>(a.nOri + 1) * stride + 16, stride};
    planeRows(a, b, static_cast<int>(y0), static_cast<int>(y1));
  });
}
