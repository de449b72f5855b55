#include "flow/ColorWheel.h"

#include <cmath>

namespace {

constexpr int kColours = 55;

struct Wheel {
  double rgb[kColours][3];

  // Each segment blends from one primary or secondary colour into the next in equal steps.
  Wheel() {
    const struct {
      int count, channel;  // the channel that changes
      bool rising;         // from 0 up to 255, or from 255 down
      double base[3];
    } segments[] = {{15, 1, true, {255, 0, 0}},    {6, 0, false, {255, 255, 0}}, {4, 2, true, {0, 255, 0}},
                    {11, 1, false, {0, 255, 255}}, {13, 0, true, {0, 0, 255}},   {6, 2, false, {255, 0, 255}}};
    int k = 0;
    for (const auto& s : segments)
      for (int i = 0; i < s.count; ++i, ++k) {
        for (int c = 0; c < 3; ++c) rgb[k][c] = s.base[c];
        const double step = std::floor(255.0 * i / s.count);
        rgb[k][s.channel] = s.rising ? step : 255.0 - step;
      }
  }
};

const Wheel kWheel;

}  // namespace

namespace COpticFlow {

void wheelColour(float u, float v, float& red, float& green, float& blue) {
  if (std::isnan(u) || std::isnan(v)) {
    red = green = blue = 0.0f;
    return;
  }
  const double radius = std::sqrt(double(u) * u + double(v) * v);
  const double angle = std::atan2(-double(v), -double(u)) / M_PI;  // -1 .. 1, starting at red on the right
  const double position = (angle + 1.0) / 2.0 * (kColours - 1);
  const int k0 = static_cast<int>(std::floor(position));
  const int k1 = k0 + 1 == kColours ? 0 : k0 + 1;
  const double f = position - k0;
  float* out[3] = {&red, &green, &blue};
  for (int c = 0; c < 3; ++c) {
    double col = ((1.0 - f) * kWheel.rgb[k0][c] + f * kWheel.rgb[k1][c]) / 255.0;
    col = radius <= 1.0 ? 1.0 - radius * (1.0 - col) : col * 0.75;
    *out[c] = static_cast<float>(std::floor(255.0 * col));
  }
}

}  // namespace COpticFlow
