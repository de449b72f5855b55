// Host and device descriptor stages printed side by side.
#include "pipeline/DescriptorChecks.h"

#include <cstddef>
#include <cstdio>
#include <vector>

#include "core/CMatrix.h"
#include "gpu/matching/HOGMatch.h"
#include "pipeline/HostDescriptors.h"

namespace {

// Prints the values of `plane` (dense rows of `width`) at rows and columns first .. last, "%f " each, one line per
// row.
void printWindow(const float* plane, int width, int first, int last) {
  // Both bounds are inclusive and unchecked: the caller must know that the plane holds row and
  // column `last`.
  for (int y = first; y <= last; ++y) {
    for (int x = first; x <= last; ++x) std::printf("%f ", plane[static_cast<size_t>(y) * width + x]);
    std::printf("\n");
  }
}

// The single-precision sum of the window of printWindow.
float windowSum(const float* plane, int width, int first, int last) {
  float sum = 0.0f;
  for (int y = first; y <= last; ++y)
    for (int x = first; x <= last; ++x) sum += plane[static_cast<size_t>(y) * width + x];
  return sum;
}

// Both maps are added in the same index order and precision, so a difference between the sums does
// not come from the order of addition.
float planeSum(const float* plane, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += plane[i];
  return sum;
}

// Only the upper bounds are tested; the callers pass fixed, non-negative positions.
bool holds(const CTensor<float>& image, int x, int y) { return x < image.xSize && y < image.ySize; }

}  // namespace

void confCheck(CTensor<float> image) {
  const int w = image.xSize, h = image.ySize;
  CMatrix<float> host;
  computeConfidence(image, image, host);
  std::vector<float> device(static_cast<size_t>(w) * h);
  // Height comes before width here, while ComputeHOGGPU below takes width first. Both are ints, so
  // a swap would compile.
  computeConfidenceGPU(image.data, nullptr, device.data(), h, w, image.zSize);
  if (holds(image, 106, 106)) {
    printWindow(host.data, w, 100, 106);
    std::printf("\n");
    printWindow(device.data(), w, 100, 106);
  }
  // The host sum runs over device.size() values, so it relies on computeConfidence having sized
  // host to w * h.
  const float hostSum = planeSum(host.data, device.size()), deviceSum = planeSum(device.data(), device.size());
  const float n = static_cast<float>(device.size());
  std::printf("sums (cpu,gpu) = %f %f avg = %f %f \n", hostSum, deviceSum, hostSum / n, deviceSum / n);
}

void HOGCheck(CTensor<float> image) {
  constexpr int kBins = 15, kBin = 5, kFirst = 150, kLast = 158;
  const int w = image.xSize, h = image.ySize;
  const size_t P = static_cast<size_t>(w) * h;
  CTensor<float> host;
  computeHOG(image, host);
  // One plane of P values per bin, stacked: bin b starts at b * P. In a 200 x 150 frame, bin 2 at
  // pixel (108, 108) is element 60000 + 21600 + 108 = 81708.
  std::vector<float> device(kBins * P);
  ComputeHOGGPU(image.data, device.data(), image.zSize, w, h);
  if (holds(image, 108, 108))
    for (int b = 0; b < kBins; ++b)
      std::printf("%d %d %d %f %f\n", 108, 108, b, host(108, 108, b), device[b * P + 108 * w + 108]);
  // A frame of 120 x 120 has printed its 15 bin lines by now and stops here.
  if (!holds(image, kLast, kLast)) return;
  std::printf("%d %d %d\n", 108, 108, kBin);
  const float count = static_cast<float>((kLast - kFirst + 1) * (kLast - kFirst + 1));
  // Both pointers start at plane kBin, so the window functions can treat it as a single plane; the
  // host block is printed first.
  for (const float* plane : {host.data + kBin * P, device.data() + kBin * P}) {
    printWindow(plane, w, kFirst, kLast);
    std::printf("\n");
    const float sum = windowSum(plane, w, kFirst, kLast);
    std::printf("sum = %f avg=%f\n", sum, sum / count);
  }
}
