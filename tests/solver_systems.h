// Linear systems of the fixed-point layout (12 matrix planes, 2 right-hand-side planes) on a padded grid, shared by
// the solver suites.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "device_buffers.h"

namespace testutil {

// A system on a grid: 12 matrix planes and 2 right-hand-side planes (host layout of the device planes).
struct System {
  std::vector<float> M, b;
};

// The 12 matrix planes of a weighted graph Laplacian on both components (edge weights edgeX(x, y) to the east
// and edgeY(x, y) to the south) plus the 2x2 block [a, c; c, d] per pixel, block(x, y, sum) giving {a, c, d}
// from the sum of the pixel's edge weights. The padding and the unused planes hold NaN.
template <class EdgeX, class EdgeY, class Block>
inline std::vector<float> laplacianMatrix(const Grid& g, const EdgeX& edgeX, const EdgeY& edgeY, const Block& block) {
  return g.planes(12, [&](int x, int y, int k) {
    const float north = y > 0 ? edgeY(x, y - 1) : 0.0f, west = x > 0 ? edgeX(x - 1, y) : 0.0f;
    const float east = x < g.w - 1 ? edgeX(x, y) : 0.0f, south = y < g.h - 1 ? edgeY(x, y) : 0.0f;
    const float sum = north + west + east + south;
    const std::array<float, 3> acd = block(x, y, sum);
    switch (k) {
      case 0:
        return acd[0];
      case 1:
      case 2:
        return acd[1];
      case 3:
        return acd[2];
      case 4:
        return -north;
      case 6:
        return -west;
      case 8:
        return -east;
      case 10:
        return -south;
      default:
        return kNaN;  // unused planes
    }
  });
}

// Symmetric positive definite: a weighted graph Laplacian on both components plus a regular 2x2 block per
// pixel. The padding of every plane holds NaN.
inline System wellPosed(const Grid& g) {
  auto edgeX = [](int x, int y) { return 0.5f + 0.1f * ((x * 3 + y * 5) % 11); };
  auto edgeY = [](int x, int y) { return 0.7f + 0.05f * ((x * 7 + y * 2) % 13); };
  System s;
  s.M = laplacianMatrix(g, edgeX, edgeY, [](int x, int y, float sum) {
    return std::array<float, 3>{sum + 1.0f + 0.01f * x, 0.3f, sum + 2.0f - 0.01f * y};
  });
  s.b = g.planes(2, [](int x, int y, int k) { return std::sin(0.3f * x + k) + 0.5f * std::cos(0.2f * y); });
  return s;
}

}  // namespace testutil
