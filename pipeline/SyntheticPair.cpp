/*
 * Builds two three-channel frames with exactly known motion: a textured square moving over a
 * textured background, each by its own whole-pixel offset. Every pixel is computed from its
 * coordinates and a per-channel seed, so equal parameters give equal frames. The second frame
 * samples the same textures at shifted coordinates, and the truth holds the motion of each
 * first-frame pixel, or a marker where that pixel is not visible in the second.
 */
#include "pipeline/SyntheticPair.h"

#include <cmath>
#include <cstdint>

#include "core/Exceptions.h"

namespace {

constexpr float kUnknown = 1e10f;

float hashNoise(int x, int y, uint32_t seed) {
  // Unsigned arithmetic wraps, so negative coordinates are fine. The low 16 bits divided by 65535
  // give 0 to 1 inclusive.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<float>((h ^ (h >> 16)) & 0xffffu) / 65535.0f;
}

// Multi-octave value noise at integer coordinates, 0..1; the same point always gives the same value, so a
// translated copy of the texture is exact.
float texture(int x, int y, uint32_t seed) {
  float sum = 0.0f, weight = 0.0f, amplitude = 1.0f;
  // Cells of 32, 16, 8, 4 and 2 pixels weigh 1, 0.6, 0.36, 0.216 and 0.1296; dividing by their
  // sum, 2.3056, keeps the result in 0..1.
  for (int cell = 32; cell >= 2; cell /= 2, amplitude *= 0.6f) {
    // Shifted coordinates can be negative, so floor is needed: x = -1 with cell 32 gives cx = -1
    // and fx = 31/32, where integer division would give cell 0.
    const int cx = static_cast<int>(std::floor(static_cast<float>(x) / cell));
    const int cy = static_cast<int>(std::floor(static_cast<float>(y) / cell));
    const float fx = static_cast<float>(x - cx * cell) / cell, fy = static_cast<float>(y - cy * cell) / cell;
    const float top = hashNoise(cx, cy, seed) * (1 - fx) + hashNoise(cx + 1, cy, seed) * fx;
    const float bottom = hashNoise(cx, cy + 1, seed) * (1 - fx) + hashNoise(cx + 1, cy + 1, seed) * fx;
    sum += amplitude * (top * (1 - fy) + bottom * fy);
    weight += amplitude;
    seed = seed * 747796405u + 2891336453u;
  }
  return sum / weight;
}

bool insideSquare(int x, int y, int left, int top, int size) {
  return x >= left && x < left + size && y >= top && y < top + size;
}

}  // namespace

void makeSyntheticPair(const SyntheticMotion& m, CTensor<float>& frame1, CTensor<float>& frame2,
                       CTensor<float>& truth) {
  if (m.width <= 0 || m.height <= 0) throw EInvalidArgument("synthetic pair: width and height must be positive");
  frame1.setSize(m.width, m.height, 3);
  frame2.setSize(m.width, m.height, 3);
  truth.setSize(m.width, m.height, 2);
  const int left2 = m.objectX + m.objectU, top2 = m.objectY + m.objectV;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const bool object1 = insideSquare(x, y, m.objectX, m.objectY, m.objectSize);
      const bool object2 = insideSquare(x, y, left2, top2, m.objectSize);
      for (int c = 0; c < 3; ++c) {
        const uint32_t bgSeed = 11u + c, fgSeed = 101u + c;
        const float v1 = object1 ? texture(x - m.objectX, y - m.objectY, fgSeed) : texture(x, y, bgSeed);
        const float v2 =
            object2 ? texture(x - left2, y - top2, fgSeed) : texture(x - m.backgroundU, y - m.backgroundV, bgSeed);
        frame1(x, y, c) = std::round(255.0f * v1);
        frame2(x, y, c) = std::round(255.0f * v2);
      }
      // The motion belongs to the first frame's pixel, so object1 decides it, not object2.
      const int u = object1 ? m.objectU : m.backgroundU, v = object1 ? m.objectV : m.backgroundV;
      const int tx = x + u, ty = y + v;
      // Hidden in the second frame: out of the image, or background that the moved square covers.
      const bool hidden = tx < 0 || ty < 0 || tx >= m.width || ty >= m.height ||
                          (!object1 && insideSquare(tx, ty, left2, top2, m.objectSize));
      truth(x, y, 0) = hidden ? kUnknown : static_cast<float>(u);
      truth(x, y, 1) = hidden ? kUnknown : static_cast<float>(v);
    }
}
