/*
 * Converts between interleaved 16-bit PNG samples and a flow of stacked float planes, leaving the
 * file work to readPng and writePng. Reading inverts the scaling that writing applies. Each
 * direction checks before it changes its target: the reader resizes the flow only after accepting
 * the raster, and the writer calls writePng only once every pixel has been converted, so a refused
 * component writes nothing.
 */
#include "io/KittiFlow.h"

#include <cmath>
#include <cstdint>

#include "core/Exceptions.h"
#include "flow/KnownFlow.h"
#include "io/ImageFile.h"

namespace {

constexpr double kScale = 64.0;
constexpr double kZero = 32768.0;

}  // namespace

namespace COpticFlow {

void readKitti(const std::string& path, CTensor<float>& flow) {
  const Raster r = readPng(path);
  if (r.channels != 3 || r.maxValue != 65535) throw EInvalidFileContent(path, "a KITTI flow file is a 16-bit RGB PNG");
  const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
  flow.setSize(r.width, r.height, 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Any non-zero flag counts as valid, not only the 1 that writeKitti stores.
    const bool valid = r.samples[3 * i + 2] != 0;
    flow.data[i] = valid ? static_cast<float>((r.samples[3 * i] - kZero) / kScale) : kUnknownFlow;
    flow.data[n + i] = valid ? static_cast<float>((r.samples[3 * i + 1] - kZero) / kScale) : kUnknownFlow;
  }
}

void writeKitti(const std::string& path, const CTensor<float>& flow) {
  if (flow.zSize < 2 || flow.planeSize() == 0)
    throw EInvalidArgument("writeKitti needs a flow of two planes with pixels, for " + path);
  const std::size_t n = flow.planeSize();
  Raster r;
  r.width = flow.xSize;
  r.height = flow.ySize;
  r.channels = 3;
  r.maxValue = 65535;
  // The zero fill is what marks skipped pixels as invalid, since the loop leaves them untouched.
  r.samples.assign(3 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const float u = flow.data[i], v = flow.data[n + i];
    if (!isKnownFlow(u, v)) continue;
    for (int c = 0; c < 2; ++c) {
      const double value = std::round((c == 0 ? u : v) * kScale + kZero);
      // Tested after rounding and before the cast, which is undefined for a value out of range.
      // 511.984375 gives 65535 and fits; 512 gives 65536 and is refused.
      if (value < 0.0 || value > 65535.0)
        throw EInvalidArgument(path + ": the flow component " + std::to_string(c == 0 ? u : v) + " at (" +
                               std::to_string(i % r.width) + ", " + std::to_string(i / r.width) +
                               ") is outside what a KITTI flow file holds (-512 to 512 px)");
      r.samples[3 * i + c] = static_cast<std::uint16_t>(value);
    }
    r.samples[3 * i + 2] = 1;
  }
  writePng(path, r);
}

}  // namespace COpticFlow
