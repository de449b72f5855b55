// Motion tensors of a level: derivatives of the frames and their products, normalised.
#include "gpu/variational/MotionTensor.h"

#include <math.h>

#include <cstddef>
#include <vector>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/filters/Filters.h"
#include "gpu/filters/Filters_kernel.h"

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";

// One channel's brightness-constancy entries of element i (six planes P apart), weighted by conf and normalised
// by the gradient magnitude of the first frame. Add false: the entries are added to 0 instead of to what the
// planes hold (the first channel into planes not cleared).
template <bool Add>
TZ_HD inline void addBrightnessTensor(float* ST, size_t i, size_t P, float ix, float iy, float iz, float conf) {
  const float g = fmaf(ix, ix, iy * iy);
  const float w = static_cast<float>(static_cast<double>(conf) / sqrt(static_cast<double>(g) + 1e-6));
  const float a = w * ix, b = w * iy;
  ST[i] = fmaf(ix, a, Add ? ST[i] : 0.0f);
  ST[i + P] = fmaf(iy, b, Add ? ST[i + P] : 0.0f);
  ST[i + 2 * P] = fmaf(iz, w * iz, Add ? ST[i + 2 * P] : 0.0f);
  ST[i + 3 * P] = fmaf(iy, a, Add ? ST[i + 3 * P] : 0.0f);
  ST[i + 4 * P] = fmaf(iz, a, Add ? ST[i + 4 * P] : 0.0f);
  ST[i + 5 * P] = fmaf(iz, b, Add ? ST[i + 5 * P] : 0.0f);
}

// One channel's gradient-constancy entries of element i: the brightness-constancy tensors of the x and the y
// derivative, each normalised by its own gradient magnitude. Add as in addBrightnessTensor.
template <bool Add>
TZ_HD inline void addGradientTensor(float* ST2, size_t i, size_t P, float xx, float xy, float yy, float xz, float yz,
                                    float conf) {
  const float wy = static_cast<float>(1.0 / sqrt(static_cast<double>(fmaf(xy, xy, yy * yy)) + 1e-6));
  const float wx = static_cast<float>(1.0 / sqrt(static_cast<double>(fmaf(xx, xx, xy * xy)) + 1e-6));
  const float e[6] = {fmaf(xx, wx * xx, (wy * xy) * xy), fmaf(xy, wx * xy, (wy * yy) * yy),
                      fmaf(xz, wx * xz, (wy * yz) * yz), xy * fmaf(xx, wx, wy * yy),
                      fmaf(xx, wx * xz, (wy * xy) * yz), fmaf(xy, wx * xz, (wy * yz) * yy)};
  for (int k = 0; k < 6; ++k) ST2[i + k * P] = fmaf(conf, e[k], Add ? ST2[i + k * P] : 0.0f);
}

// Adds one channel's brightness-constancy entries to ST.
struct MakeSTKernel {
  float* ST;
  const float* Ix;
  const float* Iy;
  const float* Iz;
  const float* Conf;
  int height, pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    addBrightnessTensor<true>(ST, i, static_cast<size_t>(pitch) * height, Ix[i], Iy[i], Iz[i], Conf[i]);
  }
};

// Adds one channel's gradient-constancy entries to ST2.
struct MakeST2Kernel {
  float* ST2;
  const float* Ixx;
  const float* Ixy;
  const float* Iyy;
  const float* Ixz;
  const float* Iyz;
  const float* Conf;
  int height, pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    addGradientTensor<true>(ST2, i, static_cast<size_t>(pitch) * height, Ixx[i], Ixy[i], Iyy[i], Ixz[i], Iyz[i],
                            Conf[i]);
  }
};

// The 5-tap central difference [1, -8, 0, 8, -1] / 12, clamp-to-edge.
constexpr int kTaps = 5;

// The first derivatives of one channel: plane 0 of `d` gets the x derivative of I1, plane 1 its y derivative,
// plane 2 the temporal difference I2 - I1.
struct FirstDerivatives {
  const float* I1;
  const float* I2;
  float* d;
  int height, width, pitch;

  TZ_HD size_t plane() const { return static_cast<size_t>(pitch) * height; }
  TZ_HD filters::ConvolveRowsKernel dx() const { return {d, I1, width, pitch, pitch, kTaps}; }
  TZ_HD filters::ConvolveColumnsKernel dy() const { return {d + plane(), I1, height, pitch, pitch, kTaps}; }
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    dx()(x, y);
    dy()(x, y);
    d[2 * plane() + i] = I2[i] - I1[i];
  }
  void row(int y, int) const {
    const size_t row = static_cast<size_t>(y) * pitch;
    dx().row(y, width);
    dy().row(y, width);
    const float* a = I1 + row;
    const float* b = I2 + row;
    float* dz = d + 2 * plane() + row;
#pragma omp simd
    for (int x = 0; x < width; ++x) dz[x] = b[x] - a[x];
  }
};

// One channel's tensor entries from its first derivatives (FirstDerivatives), with the second derivatives formed
// pixel by pixel (on the host a row at a time): the x and y derivatives of Ix, the y derivative of Iy and both of
// Iz. Add as in addBrightnessTensor.
template <bool Add>
struct ChannelTensors {
  float* ST;
  float* ST2;
  const float* d;
  const float* Conf;
  int height, width, pitch;

  TZ_HD size_t plane() const { return static_cast<size_t>(pitch) * height; }
  // The x and the y derivative of plane f, into the row at `out` for the host's row form.
  TZ_HD filters::ConvolveRowsKernel alongX(const float* f, float* out = nullptr) const {
    return {out, f, width, 0, pitch, kTaps};
  }
  TZ_HD filters::ConvolveColumnsKernel alongY(const float* f, float* out = nullptr) const {
    return {out, f, height, 0, pitch, kTaps};
  }
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x, P = plane();
    const float* Ix = d;
    const float* Iy = d + P;
    const float* Iz = d + 2 * P;
    addBrightnessTensor<Add>(ST, i, P, Ix[i], Iy[i], Iz[i], Conf[i]);
    addGradientTensor<Add>(ST2, i, P, alongX(Ix).at(x, y), alongY(Ix).at(x, y), alongY(Iy).at(x, y),
                           alongX(Iz).at(x, y), alongY(Iz).at(x, y), Conf[i]);
  }
  void row(int y, int) const {
    // The five second derivatives of the row, kept by each thread from one row to the next.
    thread_local std::vector<float> second;
    if (second.size() < 5 * static_cast<size_t>(width)) second.resize(5 * static_cast<size_t>(width));
    float* const xx = second.data();
    float* const xy = xx + width;
    float* const yy = xy + width;
    float* const xz = yy + width;
    float* const yz = xz + width;
    const size_t row = static_cast<size_t>(y) * pitch, P = plane();
    const float* Ix = d;
    const float* Iy = d + P;
    const float* Iz = d + 2 * P;
    alongX(Ix, xx).row(y, width);
    alongY(Ix, xy).row(y, width);
    alongY(Iy, yy).row(y, width);
    alongX(Iz, xz).row(y, width);
    alongY(Iz, yz).row(y, width);
#pragma omp simd
    for (int x = 0; x < width; ++x) {
      const size_t i = row + x;
      addBrightnessTensor<Add>(ST, i, P, Ix[i], Iy[i], Iz[i], Conf[i]);
      addGradientTensor<Add>(ST2, i, P, xx[x], xy[x], yy[x], xz[x], yz[x], Conf[i]);
    }
  }
};

}  // namespace

// Each element depends only on its own index, so c may be a or b; gObjectiveValue subtracts in
// place and passes three channels as one plane of triple height.
void Diff_kernel(float* c, float* a, float* b, int height, int width, int pitch) {
  if (!checkPlaneArgs("Diff_kernel", height, width, pitch, {c, a, b})) return;
  device::launchElements(height, width, pitch, [=] TZ_HD(size_t i) { c[i] = a[i] - b[i]; });
}

// With all three pointers equal this squares a plane in place, as gObjectiveValue does.
void Mult_kernel(float* c, float* a, float* b, int height, int width, int pitch) {
  if (!checkPlaneArgs("Mult_kernel", height, width, pitch, {c, a, b})) return;
  device::launchElements(height, width, pitch, [=] TZ_HD(size_t i) { c[i] = a[i] * b[i]; });
}

void makeST_kernel(float* ST, float* Ix, float* Iy, float* Iz, float* Conf, int height, int width, int pitch) {
  if (!checkPlaneArgs("makeST_kernel", height, width, pitch, {ST, Ix, Iy, Iz, Conf})) return;
  device::launch2D(width, height, MakeSTKernel{ST, Ix, Iy, Iz, Conf, height, pitch});
}

void makeST2_kernel(float* ST2, float* Ixx, float* Ixy, float* Iyy, float* Ixz, float* Iyz, float* Conf, int height,
                    int width, int pitch) {
  if (!checkPlaneArgs("makeST2_kernel", height, width, pitch, {ST2, Ixx, Ixy, Iyy, Ixz, Iyz, Conf})) return;
  device::launch2D(width, height, MakeST2Kernel{ST2, Ixx, Ixy, Iyy, Ixz, Iyz, Conf, height, pitch});
}

namespace {

// MakeST with the first derivatives of each channel in turn in `scratch` (three planes); with `add` false the
// first channel's entries are added to 0, not to the planes' contents. A channel at a time: for three channels
// at once the planes of a 640x480 pass outgrew the last-level cache on one thread (a tenth longer), and the
// launches saved were worth less on 8 threads.
void tensors(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan,
             bool add, float* scratch) {
  const float mask[kTaps] = {0.083333336f, -0.6666667f, 0.0f, 0.6666667f, -0.083333336f};
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filt, mask, kTaps));
  const size_t P = static_cast<size_t>(pitch) * height;
  for (int c = 0; c < nChan; ++c) {
    device::launchRows(width, height, FirstDerivatives{I1 + c * P, I2 + c * P, scratch, height, width, pitch});
    if (add || c > 0)
      device::launchRows(width, height, ChannelTensors<true>{ST, ST2, scratch, Conf, height, width, pitch});
    else
      device::launchRows(width, height, ChannelTensors<false>{ST, ST2, scratch, Conf, height, width, pitch});
  }
  TZ_CHECK_ERROR(kUnit, "tensors");
}

}  // namespace

void MakeST(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan) {
  if (nChan < 0) throw EInvalidArgument("MakeST: negative channel count");
  if (!checkPlaneArgs("MakeST", height, width, pitch, {I1, I2, ST, ST2, Conf}) || nChan == 0) return;
  DeviceBuffer scratch = DeviceBuffer::withPitch(kUnit, pitch, 3 * static_cast<size_t>(height));
  tensors(I1, I2, ST, ST2, Conf, height, width, pitch, nChan, true, scratch.get());
}

void makeTensors(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan,
                 float* scratch) {
  if (nChan < 0) throw EInvalidArgument("makeTensors: negative channel count");
  if (!checkPlaneArgs("makeTensors", height, width, pitch, {I1, I2, ST, ST2, Conf, scratch})) return;
  // The channel loop would not run and the planes would keep old contents, so they are cleared
  // here.
  if (nChan == 0) {
    // Six whole planes including row padding: pitch 64 and height 10 give 6 * 640 * 4 = 15360
    // bytes.
    const size_t bytes = 6 * static_cast<size_t>(pitch) * height * sizeof(float);
    TZ_SAFE_CALL(kUnit, device::memset(ST, 0, bytes));
    TZ_SAFE_CALL(kUnit, device::memset(ST2, 0, bytes));
    return;
  }
  tensors(I1, I2, ST, ST2, Conf, height, width, pitch, nChan, false, scratch);
}
