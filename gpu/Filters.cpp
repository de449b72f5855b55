/*
 * Correlates image planes on the device with a one-dimensional mask along rows or columns, and
 * builds the normalised Gaussian and Gaussian-derivative masks for it. A mask is first uploaded to
 * the shared Filt table, which the kernels read through filtTable(), so each upload must come
 * before the launch that uses it. Samples beyond the border repeat the edge sample. Pitches count
 * floats, not bytes. Where the output may overwrite the input, the kernels read from a dense
 * temporary copy instead.
 */
#include "gpu/Filters.h"

#include <cmath>
#include <memory>
#include <type_traits>

#include "core/Exceptions.h"
#include "gpu/Launch.h"
#include "gpu/Tables.h"

namespace {

constexpr const char* kUnit = "Filters";

TZ_HD inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

// One output element of the correlation along rows: taps from devfilt, fused multiply-adds in tap order.
struct ConvolveRowsKernel {
  float* out;
  const float* in;
  int width, outPitch, inPitch, length;
  TZ_HD void operator()(int x, int y) const {
    const float* taps = device::filtTable();
    const float* row = in + static_cast<size_t>(y) * inPitch;
    // The window starts length / 2 before x: with length 5 and x = 0 the indices -2..2 clamp to 0,
    // 0, 0, 1, 2. An even length reaches one sample further to the left than to the right.
    const int h = length / 2;
    float acc = 0.0f;
    for (int k = 0; k < length; ++k) acc = fmaf(taps[k], row[clampIndex(x - h + k, width)], acc);
    out[static_cast<size_t>(y) * outPitch + x] = acc;
  }
};

// Column counterpart: only the row index is clamped, against height, and successive taps step
// through memory by inPitch.
struct ConvolveColumnsKernel {
  float* out;
  const float* in;
  int height, outPitch, inPitch, length;
  TZ_HD void operator()(int x, int y) const {
    const float* taps = device::filtTable();
    const int h = length / 2;
    float acc = 0.0f;
    for (int k = 0; k < length; ++k)
      acc = fmaf(taps[k], in[static_cast<size_t>(clampIndex(y - h + k, height)) * inPitch + x], acc);
    out[static_cast<size_t>(y) * outPitch + x] = acc;
  }
};

// A dense device copy of a plane, for filtering in place (the read copy stays unchanged while out is written).
class PlaneCopy {
public:
  PlaneCopy(const float* in, int height, int width, int pitch) {
    TZ_SAFE_CALL(kUnit, device::malloc(reinterpret_cast<void**>(&data_), sizeof(float) * width * height));
    copyFrom(in, height, width, pitch);
  }
  ~PlaneCopy() { TZ_SAFE_CALL(kUnit, device::free(data_)); }
  void copyFrom(const float* in, int height, int width, int pitch) {
    TZ_SAFE_CALL(kUnit, device::memcpy2D(data_, sizeof(float) * width, in, sizeof(float) * pitch,
                                         sizeof(float) * width, height, device::CopyKind::DeviceToDevice));
  }
  const float* data() const { return data_; }

private:
  float* data_ = nullptr;
};

template <class Kernel>
void convolve(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength,
              const char* beginTag, const char* tag) {
  if (width <= 0 || height <= 0) return;
  // A negative length uploads nothing; the kernel's tap loop then never runs and the output
  // becomes 0.
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filt, filter, filterLength < 0 ? 0 : filterLength));
  // The extent to clamp against, passed as the kernel's third member: width for rows, height for
  // columns.
  const int lateral = std::is_same<Kernel, ConvolveRowsKernel>::value ? width : height;
  // Reading straight from `in` works only when `out` is a different plane; in place, later outputs
  // would read samples already replaced.
  if (filterLength < 8 && out != in) {
    TZ_CHECK_ERROR(kUnit, beginTag);
    device::launch2D(width, height, Kernel{out, in, lateral, pitch, pitch, filterLength});
    TZ_CHECK_ERROR(kUnit, tag);
    return;
  }
  PlaneCopy source(in, height, width, pitch);
  device::launch2D(width, height, Kernel{out, source.data(), lateral, pitch, width, filterLength});
  // Waits for the kernel before `source` goes out of scope and frees the memory it reads.
  device::synchronize();
}

}  // namespace

// Leaves out the constant 1 / sqrt(2 pi), which cancels when GaussianFilterCreate divides by the
// sum.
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
int tapCount(float sigma) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(sigma > 0.0f) || !std::isfinite(sigma))
    throw EInvalidArgument("Gaussian mask: the standard deviation must be a positive number");
  // About three sigmas on each side, made odd so that a centre tap exists: sigma 1 gives 6, then
  // 7; sigma 1.5 gives 9.
  int length = static_cast<int>(sigma * 6.0f);
  if (length % 2 == 0) ++length;
  return length;
}
}  // namespace

// Returns an array from new[] that the caller must release with delete[]; `length` is output only.
// The taps sum to 1 up to rounding, so flat areas keep their value.
float* GaussianFilterCreate(float sigma, int& length) {
  length = tapCount(sigma);
  float* taps = new float[length];
  float sum = 0.0f;
  for (int i = 0; i < length; ++i) {
    taps[i] = gauss(static_cast<float>(i - length / 2), sigma);
    sum += taps[i];
  }
  for (int i = 0; i < length; ++i) taps[i] = taps[i] / sum;
  return taps;
}

float* GaussianDerivativeFilterCreate(float sigma, int& length) {
  length = tapCount(sigma);
  float* taps = new float[length];
  float sum = 0.0f;
  for (int i = 0; i < length; ++i) {
    // The argument runs from positive to negative, so taps before the centre are negative and a
    // rising signal gives a positive response. Sigma 0.5 gives the taps -0.5, 0, 0.5.
    taps[i] = gauss_derivative(static_cast<float>(length / 2 - i), sigma);
    // The signed taps cancel, hence the sum of magnitudes as divisor.
    sum += std::fabs(taps[i]);
  }
  for (int i = 0; i < length; ++i) taps[i] = taps[i] / sum;
  return taps;
}

void gConvolveX(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength) {
  convolve<ConvolveRowsKernel>(out, in, height, width, pitch, filter, filterLength, "small x conv begin",
                               "small x conv");
}

void gConvolveY(float* out, float* in, int height, int width, int pitch, float* filter, int filterLength) {
  convolve<ConvolveColumnsKernel>(out, in, height, width, pitch, filter, filterLength, "small y conv begin",
                                  "small y conv");
}

void gGaussianFilter(float* out, float* in, int height, int width, int pitch, float sigma) {
  int length = 0;
  // Built before the size check, so an invalid sigma throws even for an empty image.
  std::unique_ptr<float[]> taps(GaussianFilterCreate(sigma, length));
  if (width <= 0 || height <= 0) return;
  PlaneCopy source(in, height, width, pitch);
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filt, taps.get(), length));
  device::launch2D(width, height, ConvolveRowsKernel{out, source.data(), width, pitch, width, length});
  // The row result becomes the source of the column pass, which can then overwrite `out`; the mask
  // in the table serves both passes.
  source.copyFrom(out, height, width, pitch);
  device::launch2D(width, height, ConvolveColumnsKernel{out, source.data(), height, pitch, width, length});
  device::synchronize();
  TZ_CHECK_ERROR(kUnit, "Gaussian convolution over");
}
