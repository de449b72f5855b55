// Host HOG planes, cornerness and edge strength of the reference pipeline.
#include "pipeline/HostDescriptors.h"

#include <cmath>
#include <string>

#include "core/Exceptions.h"
#include "core/Filter.h"
#include "core/NMath.h"
#include "core/RecursiveSmooth.h"
#include "gpu/matching/HOGMatch_kernel.h"

namespace {

// Each bin spans 24 degrees of signed direction, so opposite gradients land in different bins:
// gradient (1, 0) goes to bin 7, (-1, 0) to bin 0.
constexpr int kBins = 15;

void requirePixels(const char* op, const CTensor<float>& image) {
  // Without a pixel, edgeStrength would divide by a plane size of 0. The callers run this test
  // first, so a refused call leaves their output untouched.
  if (image.xSize < 1 || image.ySize < 1 || image.zSize < 1)
    throw EInvalidArgument(std::string(op) + ": the frame is " + std::to_string(image.xSize) + " x " +
                           std::to_string(image.ySize) + " x " + std::to_string(image.zSize) +
                           "; it needs at least one pixel and one plane");
}

// Horizontal and vertical derivatives of every plane with the 3-tap central difference.
void derivatives(const CTensor<float>& image, CTensor<float>& ix, CTensor<float>& iy) {
  const CDerivative<float> d(3);
  ix.setSize(image.xSize, image.ySize, image.zSize);
  iy.setSize(image.xSize, image.ySize, image.zSize);
  // The filter is separable, one mask per axis: the derivative runs along one image axis and the
  // 1s leave the other two unfiltered, so planes never mix.
  NFilter::filter(image, ix, d, 1, 1);
  NFilter::filter(image, iy, 1, d, 1);
}

// Orientation bin of a non-zero gradient: (atan2 + pi) * 15 / (2 pi), truncated; the direction pi wraps to 0.
int binOf(float gx, float gy) {
  const double pi = NMath::Pi;
  const float angle = static_cast<float>(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) + pi);
  const float scale = static_cast<float>(kBins / (2.0 * pi));
  const int bin = hogmatch::truncateToInt(angle * scale);
  // For gradient (0, 1) the angle is 1.5 pi, which scales to 11.25 and gives bin 11. Exactly 2 pi
  // scales to 15, one past the last bin, and the range test keeps it from indexing outside the
  // planes.
  return bin >= 0 && bin < kBins ? bin : 0;
}

}  // namespace

void computeHOG(const CTensor<float>& image, CTensor<float>& hog) {
  requirePixels("computeHOG", image);
  const int w = image.xSize, h = image.ySize;
  CTensor<float> ix, iy;
  derivatives(image, ix, iy);
  CTensor<float> bins(w, h, kBins, 0.0f);
  for (int c = 0; c < image.zSize; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float gx = ix(x, y, c), gy = iy(x, y, c);
        // A zero gradient has no direction and would add a magnitude of 0 anyway.
        if (gx == 0.0f && gy == 0.0f) continue;
        float& cell = bins(x, y, binOf(gx, gy));
        cell = cell + std::sqrt(gx * gx + gy * gy);
      }

  // Smoothing across the bins mirrors at the first and last bin; the orientation axis is circular, so those
  // two then take their neighbour across the wrap instead of their mirrored self.
  const CSmooth<float> mask(0.8f, 1.0f);
  CTensor<float> smoothed(w, h, kBins);
  NFilter::filter(bins, smoothed, 1, 1, mask);
  const float before = mask.data[mask.offset - 1], after = mask.data[mask.offset + 1];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Both end bins are read before either is written; otherwise the last bin would blend in an
      // already corrected first bin.
      const float first = smoothed(x, y, 0), last = smoothed(x, y, kBins - 1);
      smoothed(x, y, 0) = before * last + (1.0f - before) * first;
      smoothed(x, y, kBins - 1) = first * after + (1.0f - before) * last;
    }

  hog.setSize(w, h, kBins);
  // The 7 x 7 mean is split into a row pass and a column pass. The raw histogram is no longer
  // needed, so `bins` serves as the buffer between them.
  NFilter::boxFilterX(smoothed, bins, 7);
  NFilter::boxFilterY(bins, hog, 7);
}

// The radicand is t * t minus the determinant, so t - root is the smaller eigenvalue. For jxx = 5,
// jxy = 2, jyy = 2, t is 3.5, the radicand 6.25 and the root 2.5, leaving 1, which is then scaled
// by mag. A straight edge (jxy = jyy = 0) yields 0.
float cornernessOf(float jxx, float jxy, float jyy, float mag) {
  const float t = (jxx + jyy) * 0.5f;
  const float radicand = t * t + jxy * jxy - jxx * jyy;
  // Without the clamp, a radicand rounded below 0 would turn the pixel's cornerness into NaN.
  const double root = std::sqrt(static_cast<double>(radicand < 0.0f ? 0.0f : radicand));
  return static_cast<float>((static_cast<double>(t) - root) * static_cast<double>(mag));
}

void computeConfidence(const CTensor<float>& image, const CTensor<float>& /*unused*/, CMatrix<float>& conf) {
  requirePixels("computeConfidence", image);
  const int w = image.xSize, h = image.ySize;
  CTensor<float> ix, iy;
  derivatives(image, ix, iy);
  CMatrix<float> jxx(w, h, 0.0f), jyy(w, h, 0.0f), jxy(w, h, 0.0f), mag(w, h);
  for (int c = 0; c < image.zSize; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float gx = ix(x, y, c), gy = iy(x, y, c);
        jxx(x, y) = jxx(x, y) + gx * gx;
        jyy(x, y) = jyy(x, y) + gy * gy;
        jxy(x, y) = jxy(x, y) + gx * gy;
      }
  // Must come before the smoothing below, which overwrites jxx and jyy in place: the magnitude is
  // that of the pixel itself, joined over all channels.
  for (size_t i = 0; i < mag.count(); ++i) mag.data[i] = std::sqrt(jxx.data[i] + jyy.data[i]);
  for (CMatrix<float>* j : {&jxx, &jyy, &jxy}) {
    NFilter::recursiveSmoothX(*j, 4.0f);
    NFilter::recursiveSmoothY(*j, 4.0f);
  }
  conf.setSize(w, h);
  for (size_t i = 0; i < conf.count(); ++i)
    conf.data[i] = cornernessOf(jxx.data[i], jxy.data[i], jyy.data[i], mag.data[i]);
}

float edgeStrength(const CTensor<float>& image) {
  requirePixels("edgeStrength", image);
  CTensor<float> ix, iy;
  derivatives(image, ix, iy);
  const size_t n = ix.planeSize();
  float sum = 0.0f, largest = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float squares = 0.0f;
    for (int c = 0; c < image.zSize; ++c) {
      const float gx = ix.data[c * n + i], gy = iy.data[c * n + i];
      squares = squares + (gx * gx + gy * gy);
    }
    // One magnitude per pixel over all channels, unlike computeHOG, where each channel adds its
    // own.
    const float m = std::sqrt(squares);
    sum = sum + m;
    if (m > largest) largest = m;
  }
  const float mean = sum / static_cast<float>(n);
  // A mean of 10 and a largest magnitude of 100 give (3 + 70) / 100 = 0.73, returned squared as
  // about 0.533.
  const float e = static_cast<float>((static_cast<double>(mean) * 0.3 + static_cast<double>(largest) * 0.7) / 100.0);
  return e * e;
}
