// Pyramid resampling: area-average downsampling of frames and match planes, bilinear upsampling of the flow.
#include "gpu/variational/Pyramid.h"

#include <cmath>
#include <string>

#include "core/Exceptions.h"
#include "gpu/variational/Bilinear.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"

namespace {

constexpr const char* kUnit = "OpticalFlowGPU";

// Area average of the source footprint [x0, x1) x [y0, y1) of target element (x, y). Partly covered first and
// last rows and columns are weighted by their covered fraction; with Weighted, every source element is further
// weighted by its confidence, and elements whose confidence is not positive are left out.
template <bool Weighted>
struct downsample_kernel {
  const float* arr;
  int height, width, pitch;
  float* out;
  int newheight, newwidth, newpitch;
  const float* conf;

  TZ_HD void operator()(int x, int y) const {
    const float sy = static_cast<float>(height) / static_cast<float>(newheight);
    const float sx = static_cast<float>(width) / static_cast<float>(newwidth);
    const float y0 = sy * static_cast<float>(y), y1 = sy * static_cast<float>(y + 1);
    const float x0 = sx * static_cast<float>(x), x1 = sx * static_cast<float>(x + 1);
    const int ys = static_cast<int>(floorf(y0)), ye = static_cast<int>(floorf(y1));
    const int xs = static_cast<int>(floorf(x0)), xe = static_cast<int>(floorf(x1));
    float sum = 0.0f, wsum = 0.0f;
    for (int j = ys; j <= ye && j < height; ++j) {
      const size_t row = static_cast<size_t>(j) * pitch;
      for (int i = xs; i <= xe && i < width; ++i) {
        float c = 0.0f;
        if constexpr (Weighted) {
          c = conf[row + i];
          if (!(c > 0.0f)) continue;
        }
        float w = 1.0f;
        if (y0 > static_cast<float>(j)) w = static_cast<float>(j) + (1.0f - y0);
        if (x0 > static_cast<float>(i)) w = (static_cast<float>(i) + (1.0f - x0)) * w;
        if (j == ye) w = w * (y1 - static_cast<float>(ye));
        if (i == xe) w = w * (x1 - static_cast<float>(xe));
        if constexpr (Weighted) {
          sum = fmaf(arr[row + i], c * w, sum);
          wsum = fmaf(c, w, wsum);
        } else {
          sum = fmaf(arr[row + i], w, sum);
        }
      }
    }
    out[static_cast<size_t>(y) * newpitch + x] = Weighted ? sum / wsum : sum / (sy * sx);
  }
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
};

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

void downsample(float* arr, int height, int width, int pitch, float* out, int newheight, int newwidth,
                int newpitch, float* conf) {
  if (!checkPlaneArgs("downsample", newheight, newwidth, newpitch, {out})) return;
  if (!checkPlaneArgs("downsample", height, width, pitch, {arr}))
    throw EInvalidArgument("downsample: the source plane is empty");
  if (newheight > height || newwidth > width)
    throw EInvalidArgument("downsample: the target " + std::to_string(newwidth) + " x " +
                           std::to_string(newheight) + " is larger than the source " + std::to_string(width) +
                           " x " + std::to_string(height));
  if (out == arr || out == conf) throw EInvalidArgument("downsample: the target must be a plane of its own");
  if (conf)
    device::launch2D(newwidth, newheight,
                     downsample_kernel<true>{arr, height, width, pitch, out, newheight, newwidth, newpitch, conf});
  else
    device::launch2D(newwidth, newheight, downsample_kernel<false>{arr, height, width, pitch, out, newheight,
                                                                   newwidth, newpitch, nullptr});
}

void gInterpolate(float* outarray, int oheight, int owidth, int opitch, float* in, int height, int width,
                  int pitch, float scaleFactor) {
  if (!checkPlaneArgs("gInterpolate", oheight, owidth, opitch, {outarray})) return;
  if (!checkPlaneArgs("gInterpolate", height, width, pitch, {in}))
    throw EInvalidArgument("gInterpolate: the source plane is empty");
  if (!(scaleFactor > 0.0f) || !std::isfinite(scaleFactor))
    throw EInvalidArgument("gInterpolate: the scale factor must be a positive number");
  if (outarray == in) throw EInvalidArgument("gInterpolate: the target must be a plane of its own");
  device::launch2D(owidth, oheight, interpolate_kernel{outarray, opitch, in, height, width, pitch, scaleFactor});
  device::synchronize();
  TZ_CHECK_ERROR(kUnit, "Inteprolation");
}

void Scale_kernel(float* arr, int height, int width, int pitch, float scale) {
  if (!checkPlaneArgs("Scale_kernel", height, width, pitch, {arr})) return;
  device::launch2D(width, height, ScaleKernel{arr, pitch, scale});
}

void setValue_kernel(float* a, int height, int width, int pitch, float val) {
  if (!checkPlaneArgs("setValue_kernel", height, width, pitch, {a})) return;
  device::launch2D(width, height, SetValueKernel{a, pitch, val});
}
