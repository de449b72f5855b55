// Separable device convolution: tap upload, row and column launches, Gaussian filtering of planes and images.
#include "gpu/filters/Filters.h"

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/filters/FilterSteps.h"
#include "gpu/filters/Filters_kernel.h"

using filters::ConvolveColumnsKernel;
using filters::ConvolveRowsKernel;
using filters::kUnit;

namespace filters {

DeviceBuffer denseCopy(const float* plane, int height, int width, int pitch, device::CopyKind kind) {
  DeviceBuffer copy = DeviceBuffer::withPitch(kUnit, width, height);
  TZ_SAFE_CALL(kUnit, device::memcpy2D(copy.get(), sizeof(float) * width, plane, sizeof(float) * pitch,
                                       sizeof(float) * width, height, kind));
  return copy;
}

// Rows first into a dense scratch plane, then columns from it into out: the column pass reads the row pass
// result as stored, and in may be out since each pass reads a plane it does not write.
void correlateRowsThenColumns(float* out, int outPitch, const float* in, int inPitch, int height, int width,
                              const float* taps, int length) {
  const DeviceBuffer rows = DeviceBuffer::withPitch(kUnit, width, height);
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filt, taps, length));
  device::launchRows(width, height, ConvolveRowsKernel{rows.get(), in, width, width, inPitch, length});
  device::launchRows(width, height, ConvolveColumnsKernel{out, rows.get(), height, outPitch, width, length});
  device::synchronize();
}

}  // namespace filters

namespace {

using filters::denseCopy;

// Refuses plane sizes that cannot describe a plane; empty planes are accepted and left as they are.
void checkPlane(const char* op, int height, int width, int pitch) {
  if (height < 0 || width < 0 || pitch < width)
    throw EInvalidArgument(std::string(op) + ": a plane of height " + std::to_string(height) + ", width " +
                           std::to_string(width) + " and pitch " + std::to_string(pitch) +
                           " is not valid (sizes must not be negative, the pitch must be at least the width)");
}

// Short masks on a separate output are applied straight from the input; long masks and in-place calls read a
// dense copy of the input, so that no output is written over a sample another output still needs.
template <class Kernel>
void convolve(const char* op, float* out, float* in, int height, int width, int pitch, float* filter, int filterLength,
              const char* beginTag, const char* tag) {
  checkPlane(op, height, width, pitch);
  if (filterLength < 1)
    throw EInvalidArgument(std::string(op) + ": a mask needs at least one tap, got " + std::to_string(filterLength));
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filt, filter, filterLength));
  if (width == 0 || height == 0) return;
  const int lateral = std::is_same<Kernel, ConvolveRowsKernel>::value ? width : height;
  if (filterLength < 8 && out != in) {
    TZ_CHECK_ERROR(kUnit, beginTag);
    device::launchRows(width, height, Kernel{out, in, lateral, pitch, pitch, filterLength});
    TZ_CHECK_ERROR(kUnit, tag);
    return;
  }
  const DeviceBuffer source = denseCopy(in, height, width, pitch);
  device::launchRows(width, height, Kernel{out, source.get(), lateral, pitch, width, filterLength});
  device::synchronize();
}

}  // namespace

TZ_HD float gauss(float x, float sigma) {
  const float q = (-x * x) / ((sigma + sigma) * sigma);
  const float e = expf(q);
  return static_cast<float>((1.0 / static_cast<double>(sigma)) * static_cast<double>(e));
}

TZ_HD float gauss_derivative(float x, float sigma) {
  const float q = (-x * x) / ((sigma + sigma) * sigma);
  return (-x) * expf(q);
}

namespace {

// sigma * 6 truncated, made odd. Refuses what cannot give a mask: a standard deviation that is not a positive
// number, or one whose tap count does not fit an int.
int tapCount(const char* op, float sigma) {
  if (!(sigma > 0.0f) || !(sigma * 6.0f < 2147483648.0f))
    throw EInvalidArgument(std::string(op) + ": the standard deviation must be a positive number giving at most " +
                           "2^31 - 1 taps, got " + std::to_string(sigma));
  int length = static_cast<int>(sigma * 6.0f);
  if (length % 2 == 0) ++length;
  return length;
}

}  // namespace

float* GaussianFilterCreate(float sigma, int& length) {
  length = tapCount("GaussianFilterCreate", sigma);
  float* taps = new float[length];
  float sum = 0.0f;
  for (int i = 0; i < length; ++i) {
    taps[i] = gauss(static_cast<float>(i - length / 2), sigma);
    sum += taps[i];
  }
  for (int i = 0; i < length; ++i) taps[i] = taps[i] / sum;
  return taps;
}

// A single tap (sigma below 1/3) has no neighbours to differentiate with; it is refused rather than normalised
// by a zero sum.
float* GaussianDerivativeFilterCreate(float sigma, int& length) {
  const int count = tapCount("GaussianDerivativeFilterCreate", sigma);
  if (count < 3)
    throw EInvalidArgument("GaussianDerivativeFilterCreate: a standard deviation of " + std::to_string(sigma) +
                           " gives a single tap, which has no derivative (at least 1/3 is needed)");
  length = count;
  float* taps = new float[length];
  float sum = 0.0f;
  for (int i = 0; i < length; ++i) {
    taps[i] = gauss_derivative(static_cast<float>(length / 2 - i), sigma);
    sum += std::fabs(taps[i]);
  }
  for (int i = 0; i < length; ++i) taps[i] = taps[i] / sum;
  return taps;
}

void gConvolveX(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength) {
  convolve<ConvolveRowsKernel>("gConvolveX", out, in, height, width, pitch, filter, filterLength, "small x conv begin",
                               "small x conv");
}

void gConvolveY(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength) {
  convolve<ConvolveColumnsKernel>("gConvolveY", out, in, height, width, pitch, filter, filterLength,
                                  "small y conv begin", "small y conv");
}

void gGaussianFilter(float* out, float* in, int height, int width, int pitch, float sigma) {
  checkPlane("gGaussianFilter", height, width, pitch);
  int length = 0;
  std::unique_ptr<float[]> taps(GaussianFilterCreate(sigma, length));
  filters::correlateRowsThenColumns(out, pitch, in, pitch, height, width, taps.get(), length);
  TZ_CHECK_ERROR(kUnit, "Gaussian convolution over");
}
