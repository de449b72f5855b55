// Motion tensors of a level: derivatives of the frames and their products, normalised.
#include "gpu/variational/MotionTensor.h"

#include <math.h>

#include <cstddef>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/filters/Filters.h"

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";

// Adds one channel's brightness-constancy tensor, normalised by the gradient magnitude of the first frame. Add
// false: the entries are added to 0 instead of to what the planes hold (the first channel into planes not cleared).
template <bool Add>
struct MakeSTKernel {
  float* ST;
  const float* Ix;
  const float* Iy;
  const float* Iz;
  const float* Conf;
  // The height only sets the plane step P = pitch * height. The loop bounds come from the launch,
  // so padding columns beyond the width are not written.
  int height, pitch;
  TZ_HD void operator()(int x, int y) const {
    const size_t i = static_cast<size_t>(y) * pitch + x;
    const size_t P = static_cast<size_t>(pitch) * height;
    const float ix = Ix[i], iy = Iy[i], iz = Iz[i];
    // The 1e-6 keeps the weight finite in flat areas: with ix = iy = 0 it is about 1000 * Conf.
    // With ix = 3, iy = 4, iz = 5 and Conf = 1, g = 25 and w is about 0.2, so the six planes gain
    // about 1.8, 3.2, 5, 2.4, 3 and 4.
    const float g = fmaf(ix, ix, iy * iy);
    const float w = static_cast<float>(static_cast<double>(Conf[i]) / sqrt(static_cast<double>(g) + 1e-6));
    const float a = w * ix, b = w * iy;
    // Add is a compile-time constant, so with false the plane is not read and stale contents, even
    // a NaN, cannot reach the result. The plane order must match tensorResidual and MakeMatrix,
    // which index the same six planes.
    ST[i] = fmaf(ix, a, Add ? ST[i] : 0.0f);
    ST[i + P] = fmaf(iy, b, Add ? ST[i + P] : 0.0f);
    ST[i + 2 * P] = fmaf(iz, w * iz, Add ? ST[i + 2 * P] : 0.0f);
    ST[i + 3 * P] = fmaf(iy, a, Add ? ST[i + 3 * P] : 0.0f);
    ST[i + 4 * P] = fmaf(iz, a, Add ? ST[i + 4 * P] : 0.0f);
    ST[i + 5 * P] = fmaf(iz, b, Add ? ST[i + 5 * P] : 0.0f);
  }
};

// Adds one channel's gradient-constancy tensor: the brightness-constancy tensors of the x and the y derivative,
// each normalised by its own gradient magnitude. Add as in MakeSTKernel.
template <bool Add>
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
    const size_t P = static_cast<size_t>(pitch) * height;
    const float xx = Ixx[i], xy = Ixy[i], yy = Iyy[i], xz = Ixz[i], yz = Iyz[i], conf = Conf[i];
    // wy normalises the y derivative's tensor (xy, yy, yz), wx the x derivative's (xx, xy, xz).
    // Conf is left out here and enters once, when the entries are stored.
    const float wy = static_cast<float>(1.0 / sqrt(static_cast<double>(fmaf(xy, xy, yy * yy)) + 1e-6));
    const float wx = static_cast<float>(1.0 / sqrt(static_cast<double>(fmaf(xx, xx, xy * xy)) + 1e-6));
    // Each entry is the x-derivative product plus the y-derivative product, in the plane order of
    // ST. Entry 3 takes out the shared factor xy: for xx = 3, xy = 4, yy = 3 both weights are
    // about 0.2, giving 4 * (0.6 + 0.6) = 4.8.
    const float e[6] = {fmaf(xx, wx * xx, (wy * xy) * xy), fmaf(xy, wx * xy, (wy * yy) * yy),
                        fmaf(xz, wx * xz, (wy * yz) * yz), xy * fmaf(xx, wx, wy * yy),
                        fmaf(xx, wx * xz, (wy * xy) * yz), fmaf(xy, wx * xz, (wy * yz) * yy)};
    for (int k = 0; k < 6; ++k) ST2[i + k * P] = fmaf(conf, e[k], Add ? ST2[i + k * P] : 0.0f);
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

// Reads ST before writing it, so the planes must already hold zeros or the sum of earlier
// channels.
void makeST_kernel(float* ST, float* Ix, float* Iy, float* Iz, float* Conf, int height, int width, int pitch) {
  if (!checkPlaneArgs("makeST_kernel", height, width, pitch, {ST, Ix, Iy, Iz, Conf})) return;
  device::launch2D(width, height, MakeSTKernel<true>{ST, Ix, Iy, Iz, Conf, height, pitch});
}

void makeST2_kernel(float* ST2, float* Ixx, float* Ixy, float* Iyy, float* Ixz, float* Iyz, float* Conf, int height,
                    int width, int pitch) {
  if (!checkPlaneArgs("makeST2_kernel", height, width, pitch, {ST2, Ixx, Ixy, Iyy, Ixz, Iyz, Conf})) return;
  device::launch2D(width, height, MakeST2Kernel<true>{ST2, Ixx, Ixy, Iyy, Ixz, Iyz, Conf, height, pitch});
}

namespace {

// MakeST with the derivatives in `scratch` (eight planes); with `add` false the first channel's entries are added
// to 0, not to the planes' contents.
void tensors(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan,
             bool add, float* scratch) {
  // The 5-tap central difference [1, -8, 0, 8, -1] / 12.
  float mask[5] = {0.083333336f, -0.6666667f, 0.0f, 0.6666667f, -0.083333336f};
  const size_t P = static_cast<size_t>(pitch) * height;
  // The eight planes are overwritten for each channel; only ST and ST2 carry results from one
  // channel to the next.
  float* Ix = scratch;
  float* Iy = Ix + P;
  float* Iz = Iy + P;
  float* Ixx = Iz + P;
  float* Ixy = Ixx + P;
  float* Iyy = Ixy + P;
  float* Ixz = Iyy + P;
  float* Iyz = Ixz + P;
  for (int c = 0; c < nChan; ++c) {
    float* I1c = I1 + c * P;
    float* I2c = I2 + c * P;
    // Ix, Iy and Iz must be complete before the second derivatives, which are convolved from them.
    gConvolveX(Ix, I1c, height, width, pitch, mask, 5);
    gConvolveY(Iy, I1c, height, width, pitch, mask, 5);
    Diff_kernel(Iz, I2c, I1c, height, width, pitch);
    gConvolveX(Ixx, Ix, height, width, pitch, mask, 5);
    // One mixed derivative serves both roles in MakeST2Kernel: the y derivative of Ix and the x
    // derivative of Iy.
    gConvolveY(Ixy, Ix, height, width, pitch, mask, 5);
    gConvolveY(Iyy, Iy, height, width, pitch, mask, 5);
    gConvolveX(Ixz, Iz, height, width, pitch, mask, 5);
    gConvolveY(Iyz, Iz, height, width, pitch, mask, 5);
    // With add false and three channels, the first overwrites and the other two accumulate.
    if (add || c > 0) {
      makeST_kernel(ST, Ix, Iy, Iz, Conf, height, width, pitch);
      makeST2_kernel(ST2, Ixx, Ixy, Iyy, Ixz, Iyz, Conf, height, width, pitch);
    } else {
      device::launch2D(width, height, MakeSTKernel<false>{ST, Ix, Iy, Iz, Conf, height, pitch});
      device::launch2D(width, height, MakeST2Kernel<false>{ST2, Ixx, Ixy, Iyy, Ixz, Iyz, Conf, height, pitch});
    }
  }
}

}  // namespace

void MakeST(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan) {
  if (nChan < 0) throw EInvalidArgument("MakeST: negative channel count");
  // With no channel the sums gain nothing, so ST and ST2 stay as they were, unlike in makeTensors.
  if (!checkPlaneArgs("MakeST", height, width, pitch, {I1, I2, ST, ST2, Conf}) || nChan == 0) return;
  // The scratch uses the caller's pitch because tensors() applies one plane step P to frames,
  // tensors and derivatives alike.
  DeviceBuffer scratch = DeviceBuffer::withPitch(kUnit, pitch, 8 * static_cast<size_t>(height));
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
