/*
 * Tests each pixel by a round trip through both flows. The mask starts at 0 and every failed check
 * moves on to the next pixel, so a 1 is written only after all of them pass.
 */
#include "flow/FlowConsistency.h"

#include <cmath>

#include "flow/FlowError.h"
#include "flow/KnownFlow.h"

namespace COpticFlow {

void consistencyMask(const CTensor<float>& forward, const CTensor<float>& backward, CTensor<float>& mask) {
  requireComparableFlows("consistencyMask", forward, backward);
  const int w = forward.xSize, h = forward.ySize;
  mask.setSize(w, h, 1);
  mask.fill(0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = forward(x, y, 0), v = forward(x, y, 1);
      if (!isKnownFlow(u, v)) continue;
      const double tx = x + double(u), ty = y + double(v);
      if (!(tx >= 0.0 && ty >= 0.0 && tx <= w - 1 && ty <= h - 1)) continue;
      const int x0 = static_cast<int>(tx), y0 = static_cast<int>(ty);
      // Landing exactly on the last column or row is allowed; the missing neighbour is then
      // replaced by the pixel itself.
      const int x1 = x0 + 1 < w ? x0 + 1 : x0, y1 = y0 + 1 < h ? y0 + 1 : y0;
      const double fx = tx - x0, fy = ty - y0;
      double back[2];
      bool known = true;
      for (int c = 0; c < 2; ++c) {
        const double a = backward(x0, y0, c), b = backward(x1, y0, c);
        const double d = backward(x0, y1, c), e = backward(x1, y1, c);
        // Written as <= so that NaN counts as unknown. All four neighbours must be known, even one
        // whose weight is 0.
        known = known && std::fabs(a) <= 1e9 && std::fabs(b) <= 1e9 && std::fabs(d) <= 1e9 && std::fabs(e) <= 1e9;
        back[c] = (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * d + fx * e);
      }
      if (!known) continue;
      const double sumU = u + back[0], sumV = v + back[1];
      const double lengths = double(u) * u + double(v) * v + back[0] * back[0] + back[1] * back[1];
      // Forward (10, 0) with backward (-9, 0) passes, 1 < 2.31; with (-8, 0) it fails, as 4 is not
      // below 2.14.
      if (sumU * sumU + sumV * sumV < 0.01 * lengths + 0.5) mask(x, y, 0) = 1.0f;
    }
}

}  // namespace COpticFlow
