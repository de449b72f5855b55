// Window printing and the grey-level dump of host planes.
#include "flow/PlanePrint.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/ValueRange.h"

namespace {

// Refuses a window that starts at a negative index or reaches past the row stride, and a null plane.
void checkWindow(const char* op, const float* plane, int x0, int x1, int y0, int y1, int stride) {
  // An empty window passes before the other tests, so it is accepted even with a null plane.
  if (y0 >= y1 || x0 >= x1) return;
  // x1 is exclusive and may equal the stride: with stride 8, columns [4, 8) pass and [4, 9) are
  // refused. The plane's height is not known here, so the caller must keep y1 within it.
  if (x0 < 0 || y0 < 0 || x1 > stride)
    throw EInvalidArgument(std::string(op) + ": the window of columns [" + std::to_string(x0) + ", " +
                           std::to_string(x1) + ") and rows [" + std::to_string(y0) + ", " + std::to_string(y1) +
                           ") starts at a negative index or reaches past the row stride " + std::to_string(stride));
  if (!plane) throw EInvalidArgument(std::string(op) + ": the plane pointer is null");
}

void printWindow(const float* plane, int x0, int x1, int y0, int y1, int stride) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) std::printf("%f ", plane[static_cast<size_t>(y) * stride + x]);
    std::printf("\n");
  }
}

// (value - min) / range * 255 truncated; values outside [0, 255] (a value that is not a number, or a range that
// is not positive) give 0 and 255 at the ends.
unsigned char greyLevel(float value, float min, float range) {
  // The negated comparison catches a NaN range together with zero and negative ones, before the
  // division.
  if (!(range > 0.0f)) return 0;
  const float scaled = (value - min) / range * 255.0f;
  if (!(scaled >= 0.0f)) return 0;
  // Converting a float beyond the byte range is undefined, hence the bound first. With min 2 and
  // range 4, the value 3 scales to 63.75 and gives 63.
  return scaled < 255.0f ? static_cast<unsigned char>(scaled) : 255;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void print_slice(float* plane, int x0, int x1, int y0, int y1, int pitch) {
  checkWindow("print_slice", plane, x0, x1, y0, y1, pitch);
  std::printf("[\n");
  printWindow(plane, x0, x1, y0, y1, pitch);
  std::printf("]\n");
}

void slice_image(float* image, int, int stride, int x0, int y0, int x1, int y1) {
  checkWindow("slice_image", image, x0, x1, y0, y1, stride);
  printWindow(image, x0, x1, y0, y1, stride);
}

void print_image_cpu(float* image, char const* name, int height, int width) {
  // Tested before the conversion to size_t, which would turn a negative size into a huge count.
  if (height < 0 || width < 0)
    throw EInvalidArgument("print_image_cpu: negative image size " + std::to_string(width) + " x " +
                           std::to_string(height));
  const size_t n = static_cast<size_t>(width) * height;
  if (n > 0 && !image) throw EInvalidArgument("print_image_cpu: the image pointer is null");
  if (!name) throw EInvalidArgument("print_image_cpu: the file name is null");
  const ValueRange range = valueRange(image, n);
  std::printf("%s, range = %f\n", name, range.max - range.min);

  // Opening truncates an existing file, so the arguments are checked before this point.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name, "wb"));
  if (!file) throw EFileNotOpened(stderr, std::string("Could not open ") + name);
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = greyLevel(image[i], range.min, range.max - range.min);
  const bool written = std::fprintf(file.get(), "P5\n%d\n%d\n255\n", width, height) > 0 &&
                       (n == 0 || std::fwrite(bytes.data(), 1, n, file.get()) == n);
  // Buffered bytes may reach the file only at fclose, so its result counts too. release() gives up
  // ownership so that the handle is closed once; after a failed write the short circuit leaves the
  // closing to FileCloser.
  if (!written || std::fclose(file.release()) != 0)
    throw EFileNotOpened(stderr, std::string("Could not write ") + name);
}
