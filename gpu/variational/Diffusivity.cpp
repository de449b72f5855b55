// Smoothness diffusivity: the edge weights diffX, diffY from the flow and its increment.
#include "gpu/variational/Diffusivity.h"

#include <cstddef>

#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/device/StencilLaunch.h"

namespace {

// The mask [-0.5, 0, 0.5] correlated with three samples, fused multiply-adds in tap order from 0, exactly as the
// device convolution computes it.
TZ_HD inline float centralDifference(float before, float at, float after) {
  float acc = fmaf(-0.5f, before, 0.0f);
  acc = fmaf(0.0f, at, acc);
  return fmaf(0.5f, after, acc);
}

// Squared gradient on a horizontal edge from the channel values c0, c1 of its two pixels and their central
// differences g0, g1 across the edge; edgeTermY is the same for a vertical edge.
TZ_HD inline float edgeTermX(float c0, float c1, float g0, float g1) {
  const float fx = c1 - c0;
  const float g = static_cast<float>(static_cast<double>(g0 + g1) * 0.5);
  return fmaf(fx, fx, g * g);
}

TZ_HD inline float edgeTermY(float c0, float c1, float g0, float g1) {
  const float g = static_cast<float>(static_cast<double>(g0 + g1) * 0.5);
  const float fy = c1 - c0;
  return fmaf(g, g, fy * fy);
}

TZ_HD inline float inverseRoot(float s) { return static_cast<float>(1.0 / sqrt(static_cast<double>(s) + 1e-6)); }

// Both edge weights of a pixel. The total flow is read on the 3 x 3 neighbourhood the central differences need,
// with clamp-to-edge indices; the edge sums are those of the stepwise form (clear, add the u terms, add the v terms,
// normalise), so the result is the same to the bit. Interior pixels (neither in the first or last column nor in
// the last row) need no clamping, which lets the compiler vectorise their loop.
template <bool Interior>
struct DiffusivityKernel {
  const float* u;
  const float* v;
  const float* du;
  const float* dv;
  float* diffX;
  float* diffY;
  int height, width, pitch;

  struct Edges {
    float x, y;
  };

  TZ_HD Edges edges(const float* w, const float* dw, int x, int y) const {
    const int xl = Interior || x > 0 ? x - 1 : 0, xr = Interior || x < width - 1 ? x + 1 : width - 1;
    const size_t rowUp = static_cast<size_t>(y > 0 ? y - 1 : 0) * pitch;
    const size_t row = static_cast<size_t>(y) * pitch;
    const size_t rowDown = static_cast<size_t>(Interior || y < height - 1 ? y + 1 : height - 1) * pitch;
    const float up = w[rowUp + x] + dw[rowUp + x], upRight = w[rowUp + xr] + dw[rowUp + xr];
    const float left = w[row + xl] + dw[row + xl], at = w[row + x] + dw[row + x];
    const float right = w[row + xr] + dw[row + xr];
    const float downLeft = w[rowDown + xl] + dw[rowDown + xl], down = w[rowDown + x] + dw[rowDown + x];
    const float downRight = w[rowDown + xr] + dw[rowDown + xr];
    const float gy = centralDifference(up, at, down), gyRight = centralDifference(upRight, right, downRight);
    const float gx = centralDifference(left, at, right), gxDown = centralDifference(downLeft, down, downRight);
    const Edges e = {edgeTermX(at, right, gy, gyRight), edgeTermY(at, down, gx, gxDown)};
    return e;
  }

  TZ_HD void pixel(int x, int y) const {
    const Edges eu = edges(u, du, x, y), ev = edges(v, dv, x, y);
    const size_t i = static_cast<size_t>(y) * pitch + x;
    if (Interior) {
      diffX[i] = inverseRoot(eu.x + ev.x);
      diffY[i] = inverseRoot(eu.y + ev.y);
    } else {  // no edge to the right of the last column, nor below the last row
      diffX[i] = inverseRoot(x < width - 1 ? eu.x + ev.x : 0.0f);
      diffY[i] = inverseRoot(y < height - 1 ? eu.y + ev.y : 0.0f);
    }
  }

  // The interior pixels of a row as innerColumns runs them: (x, y) is pixel (x + 1, y).
  TZ_HD void operator()(int x, int y) const { pixel(x + 1, y); }
};

// Both kernels as one launch over the pixels: the interior ones (neither in the first or the last column nor in
// the last row) by DiffusivityKernel<true>, the others by DiffusivityKernel<false>. On the host a row runs its
// interior pixels vectorised and its border pixels apart, so that the borders are split across the threads with
// their rows.
struct DiffusivityRows {
  DiffusivityKernel<true> interior;
  DiffusivityKernel<false> border;
  int height, width;

  TZ_HD void operator()(int x, int y) const {
    if (y < height - 1 && x > 0 && x < width - 1)
      interior.pixel(x, y);
    else
      border.pixel(x, y);
  }
  void row(int y, int) const {
    if (y == height - 1) {
      for (int x = 0; x < width; ++x) border.pixel(x, y);
      return;
    }
    if (width > 2) innerColumns(interior, y, width - 2);
    border.pixel(0, y);
    if (width > 1) border.pixel(width - 1, y);
  }
};

}  // namespace

void gDiffusivity(float* u, float* v, float* du, float* dv, float* diffX, float* diffY, int height, int width,
                  int pitch) {
  if (!checkPlaneArgs("gDiffusivity", height, width, pitch, {u, v, du, dv, diffX, diffY})) return;
  device::launchRows(width, height,
                     DiffusivityRows{{u, v, du, dv, diffX, diffY, height, width, pitch},
                                     {u, v, du, dv, diffX, diffY, height, width, pitch},
                                     height,
                                     width});
}

void Add_kernel(float* acc, float* b, int height, int width, int pitch) {
  if (!checkPlaneArgs("Add_kernel", height, width, pitch, {acc, b})) return;
  device::launchElements(height, width, pitch, [=] TZ_HD(size_t i) { acc[i] = acc[i] + b[i]; });
}

void gradientX_kernel(float* diffX, float* grad, float* channel, int height, int width, int pitch) {
  if (!checkPlaneArgs("gradientX_kernel", height, width, pitch, {diffX, grad, channel})) return;
  device::launchElements(height, width - 1, pitch, [=] TZ_HD(size_t i) {
    diffX[i] = diffX[i] + edgeTermX(channel[i], channel[i + 1], grad[i], grad[i + 1]);
  });
}

void gradientY_kernel(float* diffY, float* grad, float* channel, int height, int width, int pitch) {
  if (!checkPlaneArgs("gradientY_kernel", height, width, pitch, {diffY, grad, channel})) return;
  device::launchElements(height - 1, width, pitch, [=] TZ_HD(size_t i) {
    diffY[i] = diffY[i] + edgeTermY(channel[i], channel[i + pitch], grad[i], grad[i + pitch]);
  });
}

void normalize_kernel(float* x, int height, int width, int pitch) {
  if (!checkPlaneArgs("normalize_kernel", height, width, pitch, {x})) return;
  device::launchElements(height, width, pitch, [=] TZ_HD(size_t i) { x[i] = inverseRoot(x[i]); });
}

void Psi_kernel(float* x, int height, int width, int pitch) {
  if (!checkPlaneArgs("Psi_kernel", height, width, pitch, {x})) return;
  device::launchElements(height, width, pitch,
                         [=] TZ_HD(size_t i) { x[i] = static_cast<float>(sqrt(static_cast<double>(x[i]) + 1e-6)); });
}
