// The host match re-check: a plain candidate-by-candidate search built on the matching stage's per-candidate
// rules (energy and colour tests, descriptor distance, ratio confidence), so that a printed disagreement comes
// from the search itself and not from rounding.
#include "pipeline/HostMatchCheck.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Exceptions.h"
#include "gpu/matching/HOGMatch_kernel.h"

namespace {

using namespace hogmatch;

constexpr int kForwardMargin = kBorder;  // the forward window keeps 12 from the border
constexpr int kBackwardMargin = 4;       // the backward window only 4
constexpr int kShownPixels = 10;

// One frame's planes as the search reads them (dense rows).
struct Side {
  const float* image;
  const float* hog;
  const float* energy;
};

// Best and second-best candidate; positions stay (0, 0) while no candidate passed the tests.
struct Found {
  float best = kNoMatch, second = kNoMatch;
  int bx = 0, by = 0, sx = 0, sy = 0;
  bool any() const { return bx != 0; }
};

// Inclusive window bounds around c along an axis of `size` samples, `margin` from both ends.
int windowStart(int c, int margin) { return c - kRadius > margin ? c - kRadius : margin; }
int windowEnd(int c, int margin, int size) { return c + kRadius < size - margin ? c + kRadius : size - margin - 1; }

// Searches the candidates of `into` around (x, y), row by row, for the descriptor of (x, y) in `from`;
// strictly smaller distances win, so the first of equal candidates keeps the place.
Found search(const Side& from, const Side& into, int x, int y, int margin, int width, int height) {
  const size_t plane = static_cast<size_t>(width) * height;
  float descriptor[kDescriptorSize];
  for (int o = 0; o < kOri; ++o) loadDescriptor(from.hog, height, width, x, y, o, descriptor);
  const size_t p = static_cast<size_t>(y) * width + x;
  const float energy = from.energy[p];
  Found r;
  for (int cy = windowStart(y, margin); cy <= windowEnd(y, margin, height); ++cy)
    for (int cx = windowStart(x, margin); cx <= windowEnd(x, margin, width); ++cx) {
      const size_t q = static_cast<size_t>(cy) * width + cx;
      if (!energyAdmissible(energy, into.energy[q])) continue;
      const float colour = colourDistance(from.image[p] - into.image[q], from.image[plane + p] - into.image[plane + q],
                                          from.image[2 * plane + p] - into.image[2 * plane + q]);
      if (colour > kMaxColourDistance) continue;
      const float dist = descriptorDistance(descriptor, into.hog + q, plane, width);
      if (dist < r.best) {
        r.second = r.best;
        r.sx = r.bx;
        r.sy = r.by;
        r.best = dist;
        r.bx = cx;
        r.by = cy;
      } else if (dist < r.second) {
        r.second = dist;
        r.sx = cx;
        r.sy = cy;
      }
    }
  return r;
}

template <class C>
bool sized(const C& c, int w, int h) {
  return c.xSize == w && c.ySize == h;
}

}  // namespace

void checkMatchesOnHost(const CTensor<float>& image1, const CTensor<float>& image2, const CTensor<float>& hog1,
                        const CTensor<float>& hog2, const CMatrix<float>& E1, const CMatrix<float>& E2,
                        const CMatrix<float>& conf, float avg, const CTensor<float>& matchX,
                        const CTensor<float>& matchY, const CTensor<float>& matchConf) {
  const int w = image1.xSize, h = image1.ySize;
  const bool sameSizes = sized(image2, w, h) && sized(hog1, w, h) && sized(hog2, w, h) && sized(E1, w, h) &&
                         sized(E2, w, h) && sized(conf, w, h) && sized(matchX, w, h) && sized(matchY, w, h) &&
                         sized(matchConf, w, h);
  if (!sameSizes || image1.zSize < 3 || image2.zSize < 3 || hog1.zSize != kOri || hog2.zSize != kOri)
    throw EInvalidArgument(
        "checkMatchesOnHost: frames of three colour planes, 15 HOG planes and one plane for "
        "every other input, all of one size, are needed");
  const Side side1{image1.data, hog1.data, E1.data}, side2{image2.data, hog2.data, E2.data};
  int checked = 0;
  for (int y = kBorder; y < h - kBorder; y += kCellStep)
    for (int x = kBorder; x < w - kBorder; x += kCellStep) {
      if (conf(x, y) < avg * 0.125f) continue;
      const Found f = search(side1, side2, x, y, kForwardMargin, w, h);
      if (checked < kShownPixels)
        std::printf("%d : %d %d -> %d %d %f %f \n", checked, x, y, f.bx, f.by, f.best, f.second);
      ++checked;
      if (!f.any()) continue;  // nothing to search back from
      const Found b = search(side2, side1, f.bx, f.by, kBackwardMargin, w, h);
      if (std::abs(b.bx - x) > 1 || std::abs(b.by - y) > 1) continue;
      const float u = matchX(x, y, 0), v = matchY(x, y, 0), stored = matchConf(x, y, 0);
      if (u != static_cast<float>(f.bx - x))
        std::printf("Error U %d %d : %d %d %d %d %f %d %d\n", x, y, f.bx, x, b.bx, f.bx - x, u, f.sx, f.sy);
      if (v != static_cast<float>(f.by - y)) std::printf("Error V %d %d : %d %d %d %f\n", x, y, f.by, y, f.by - y, v);
      const float c = ratioConfidence(f.best, f.second);
      if (std::fabs(static_cast<double>(stored) - static_cast<double>(c)) > 0.001)
        std::printf("Error C %d %d : %f %f %f %f - %f %f \n", x, y, stored, c, f.best, f.second, b.best, conf(x, y));
    }
}
