/*
 * Turns flow fields into colour pictures and draws the matching legend. largestFlow supplies a
 * length for full scale, flowPicture colours each pixel relative to it, and drawLegend sends a
 * synthetic disc of vectors through flowPicture. Picture and legend agree only if both get the
 * same coding and maxFlow.
 */
#include "driver/tools/Picture.h"

#include <algorithm>
#include <cmath>

#include "driver/tools/CommandLine.h"
#include "flow/ColorWheel.h"
#include "flow/FlowColor.h"
#include "flow/KnownFlow.h"

Coding codingNamed(const std::string& name) {
  if (name == "wheel") return Coding::Wheel;
  if (name == "system") return Coding::System;
  throw UsageError{"--coding is wheel or system, not \"" + name + "\""};
}

float largestFlow(const CTensor<float>& flow) {
  const std::size_t n = flow.planeSize();
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float u = flow.data[i], v = flow.data[n + i];
    if (COpticFlow::isKnownFlow(u, v)) largest = std::max(largest, std::hypot(double(u), double(v)));
  }
  // A flow that is zero everywhere or has no known pixel gives 1, so that flowPicture can divide
  // by the result.
  return largest > 0.0 && std::isfinite(largest) ? static_cast<float>(largest) : 1.0f;
}

void flowPicture(const CTensor<float>& flow, Coding coding, float maxFlow, CTensor<float>& picture) {
  const std::size_t n = flow.planeSize();
  if (coding == Coding::System) {
    // flowToImage shows length 2 * sqrt(2) * factor at full saturation.
    CTensor<float> copy(flow);
    // The factor is solved from that relation: maxFlow 10 gives about 3.54. The copy is passed so
    // that the caller's flow stays as it is.
    COpticFlow::flowToImage(copy, picture, static_cast<float>(maxFlow / (2.0 * std::sqrt(2.0))));
  } else {
    picture.setSize(flow.xSize, flow.ySize, 3);
    for (std::size_t i = 0; i < n; ++i)
      COpticFlow::wheelColour(flow.data[i] / maxFlow, flow.data[n + i] / maxFlow, picture.data[i], picture.data[n + i],
                              picture.data[2 * n + i]);
  }
  // Done after either coding, because a colour computed from an unknown vector means nothing; such
  // pixels end up black.
  for (std::size_t i = 0; i < n; ++i)
    if (!COpticFlow::isKnownFlow(flow.data[i], flow.data[n + i]))
      picture.data[i] = picture.data[n + i] = picture.data[2 * n + i] = 0.0f;
}

void drawLegend(Coding coding, float maxFlow, CTensor<float>& picture) {
  // A quarter of the shorter side, at least 16: a 1024x436 picture gets 109. The 4 below is a
  // margin of 2 pixels on both sides, and a picture too small for that stays without a legend.
  const int side = std::max(16, std::min(picture.xSize, picture.ySize) / 4);
  if (side + 4 > picture.xSize || side + 4 > picture.ySize) return;
  const double radius = side / 2.0;
  CTensor<float> disc(side, side, 2), colours;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Vectors are taken at pixel centres: with side 16 the first column stands for -7.5 / 8 =
      // -0.9375 of maxFlow and the last for +0.9375.
      disc(x, y, 0) = static_cast<float>((x + 0.5 - radius) / radius * maxFlow);
      disc(x, y, 1) = static_cast<float>((y + 0.5 - radius) / radius * maxFlow);
    }
  flowPicture(disc, coding, maxFlow, colours);
  const int left = picture.xSize - side - 2, top = picture.ySize - side - 2;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Outside the circle the picture's own pixels stay visible.
      if (std::hypot(x + 0.5 - radius, y + 0.5 - radius) > radius) continue;
      for (int c = 0; c < 3; ++c) picture(left + x, top + y, c) = colours(x, y, c);
    }
}
