// Two-dimensional correlation, the short row correlation and the Gaussian(-derivative) filters of dense images:
// argument checks, tap uploads and launches of the unit's kernels, host images through dense device copies.
#include "gpu/filters/ImageFilters.h"

#include <cstddef>
#include <memory>
#include <string>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/filters/FilterSteps.h"
#include "gpu/filters/Filters.h"
#include "gpu/filters/Filters_kernel.h"

using filters::kUnit;

namespace {

std::string sizeText(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Compares the start addresses only, so planes that merely overlap pass; keeping those apart is up
// to the caller.
void requireDistinctPlanes(const char* op, const float* out, const float* in) {
  if (out == in)
    throw EInvalidArgument(std::string(op) +
                           ": the output plane must not be the input plane (outputs would overwrite samples that "
                           "other outputs still read)");
}

// A two-dimensional mask needs at least one tap in each direction.
void requireMaskSides(const char* op, int filterHeight, int filterWidth) {
  if (filterHeight < 1 || filterWidth < 1)
    throw EInvalidArgument(std::string(op) + ": a mask needs at least one row and one column of taps, got " +
                           sizeText(filterWidth, filterHeight));
}

// The kernels take their taps from the devfilt table, not from an argument, so this has to run
// before the launch that uses the mask. The count is formed in size_t: two sides of 65536 give
// 2^32 taps, which an int product could not hold.
void uploadTaps(const float* taps, int filterHeight, int filterWidth) {
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filt, taps,
                                          static_cast<size_t>(filterHeight) * static_cast<size_t>(filterWidth)));
}

// Returns whether the host images hold any pixel; refuses sizes that differ (the output would be read or written
// beyond one of them), negative sizes and null images.
bool checkHostImages(const char* op, const float* out, int outHeight, int outWidth, const float* in, int inHeight,
                     int inWidth) {
  // Runs before any copy, because the callers go on with the input size alone and use it for the
  // output as well.
  if (outHeight != inHeight || outWidth != inWidth)
    throw EInvalidArgument(std::string(op) + ": the output image of " + sizeText(outWidth, outHeight) +
                           " pixels differs in size from the input image of " + sizeText(inWidth, inHeight));
  // Host images are dense, so the width is passed as the pitch too.
  return checkPlaneArgs(op, inHeight, inWidth, inWidth, {out, in});
}

// The dense device result written back into the host image.
void download(float* out, const DeviceBuffer& result, int height, int width) {
  // One linear copy is enough because the rows of result lie exactly width floats apart; a buffer
  // with padded rows would need a 2D copy.
  TZ_SAFE_CALL(kUnit, device::memcpy(out, result.get(), sizeof(float) * static_cast<size_t>(width) * height,
                                     device::CopyKind::DeviceToHost));
}

}  // namespace

// The half-side limit keeps each mirrored index inside the line. With width 4 and 7 taps, position
// -3 reads 3 and position 6 reads 2 * 4 - 2 - 6 = 0; with 9 taps position -4 would read sample 4,
// one past the end.
void gConvolve(float* gout, float* gin, int height, int width, int pitch, float* filter, int filterHeight,
               int filterWidth) {
  // Checked ahead of the empty-plane return, so a bad mask is refused even when there is nothing
  // to filter.
  requireMaskSides("gConvolve", filterHeight, filterWidth);
  if (!checkPlaneArgs("gConvolve", height, width, pitch, {gout, gin})) return;
  requireDistinctPlanes("gConvolve", gout, gin);
  // The mirror image of a line reaches width - 1 samples beyond each end.
  if (filterWidth / 2 >= width || filterHeight / 2 >= height)
    throw EInvalidArgument("gConvolve: a mask of " + sizeText(filterWidth, filterHeight) +
                           " taps reaches beyond the mirrored border of a plane of " + sizeText(width, height) +
                           " (half of each mask side must be less than the plane's side)");
  uploadTaps(filter, filterHeight, filterWidth);
  TZ_CHECK_ERROR(kUnit, "small xy conv begin");
  device::launch2D(width, height,
                   filters::convolveXYsmall_kernel{gout, gin, height, width, pitch, pitch, filterHeight, filterWidth});
  TZ_CHECK_ERROR(kUnit, "small xy conv");
}

// The short route of gConvolveX whatever the length, up to the 16 apron samples per side of its device form.
void smallconvx(float* gout, float* gin, int height, int width, int pitch, float* filter, int filterLength) {
  // 33 taps are the centre plus 16 on either side: length / 2 is 16, so offsets run from -16 to
  // 16. A 34th tap would start at offset -17.
  if (filterLength < 1 || filterLength > 33)
    throw EInvalidArgument("smallconvx: a mask of " + std::to_string(filterLength) +
                           " taps does not fit the 16 samples beside each block (1 to 33 taps)");
  if (!checkPlaneArgs("smallconvx", height, width, pitch, {gout, gin})) return;
  // gConvolveX takes a dense copy of the input for in-place calls; here the kernel reads gin
  // directly, so in-place use has to be refused.
  requireDistinctPlanes("smallconvx", gout, gin);
  uploadTaps(filter, 1, filterLength);
  TZ_CHECK_ERROR(kUnit, "small x conv begin");
  device::launchRows(width, height, filters::ConvolveRowsKernel{gout, gin, width, pitch, pitch, filterLength});
  TZ_CHECK_ERROR(kUnit, "small x conv");
}

// The mask is built before the planes are looked at, so an unusable sigma is refused for an empty
// image too. In-place calls work because the convolution reads a copy of the input whenever out
// equals in.
void gGaussianDerivativeFilter(float* out, float* in, int height, int width, float sigma, char direction) {
  int length = 0;
  // The factory returns a new[] array; the array form of unique_ptr releases it with delete[],
  // also when a later check throws.
  const std::unique_ptr<float[]> taps(GaussianDerivativeFilterCreate(sigma, length));
  if (!checkPlaneArgs("gGaussianDerivativeFilter", height, width, width, {out, in})) return;
  (direction == 'x' ? gConvolveX : gConvolveY)(out, in, height, width, width, taps.get(), length);
  // Masks under 8 taps on separate planes are launched without waiting (sigma 1 gives 7 taps), so
  // this call is what makes the function wait on that route as well.
  TZ_SAFE_CALL(kUnit, device::synchronize());
}

extern "C" {

// The input is copied to the device and the result built in a buffer of its own, so the host
// output is written only at the end and may be the input.
void Convolve2d(float* out, int out_height, int out_width, float* in, int in_height, int in_width, float* filt,
                int filt_height, int filt_width) {
  requireMaskSides("Convolve2d", filt_height, filt_width);
  if (!checkHostImages("Convolve2d", out, out_height, out_width, in, in_height, in_width)) return;
  const int height = in_height, width = in_width;
  const DeviceBuffer image = filters::denseCopy(in, height, width, width, device::CopyKind::HostToDevice);
  const DeviceBuffer result = DeviceBuffer::withPitch(kUnit, width, height);
  // A one-column mask means a separable filter: 5 rows by 1 column acts as the 5 x 5 product of
  // the taps with themselves, not as a filter along y alone.
  if (filt_width == 1) {
    filters::correlateRowsThenColumns(result.get(), width, image.get(), width, height, width, filt, filt_height);
  } else {
    // Needed on this branch only, as correlateRowsThenColumns uploads its taps itself.
    uploadTaps(filt, filt_height, filt_width);
    device::launch2D(
        width, height,
        filters::Convolve2d_kernel{result.get(), image.get(), height, width, width, width, filt_height, filt_width});
  }
  download(out, result, height, width);
}

void GaussianFilter(float* out, int out_height, int out_width, float* in, int in_height, int in_width, float sigma) {
  // The result is ignored on purpose of order: empty images still have sigma checked by the mask
  // creation, and Convolve2d then returns early for them. Refusals found here carry this
  // function's name.
  checkHostImages("GaussianFilter", out, out_height, out_width, in, in_height, in_width);
  int length = 0;
  const std::unique_ptr<float[]> taps(GaussianFilterCreate(sigma, length));
  // Passing length rows and 1 column selects the separable route of Convolve2d.
  Convolve2d(out, out_height, out_width, in, in_height, in_width, taps.get(), length, 1);
}

void GaussianDerivativeFilter(float* out, int out_height, int out_width, float* in, int in_height, int in_width,
                              char direction, float sigma) {
  // Empty images return here, before the mask is built, so their sigma is not examined.
  if (!checkHostImages("GaussianDerivativeFilter", out, out_height, out_width, in, in_height, in_width)) return;
  const int height = in_height, width = in_width;
  const DeviceBuffer image = filters::denseCopy(in, height, width, width, device::CopyKind::HostToDevice);
  // Filters in place, so one device buffer serves as both the upload and the result.
  gGaussianDerivativeFilter(image.get(), image.get(), height, width, sigma, direction);
  download(out, image, height, width);
}

}  // extern "C"
