// libFuzzer target of the image reader (PPM/PGM, PNG, JPEG, recognised by content). Any bytes either give a frame
// or raise one of the reader's exceptions with the container left as it was. A frame that is read must come from
// a recognised signature, have a size within the reader's limits and samples in 0..255, and equal the decoded
// samples (read again through readRaster) scaled by 255 / maxValue.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "fuzz/FuzzInput.h"
#include "io/ImageFile.h"
#include "io/ImageLimits.h"

namespace {

bool recognised(const std::uint8_t* data, std::size_t size) {
  auto starts = [&](const char* prefix, std::size_t length) {
    return size >= length && std::memcmp(data, prefix, length) == 0;
  };
  return starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) || starts("P5", 2) || starts("P6", 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzInput input;
  const char* name = input.file(data, size);
  CTensor<float> frame(1, 1, 1, 5.0f);
  const bool read = readsFrame(frame, [&] { readFrame(name, frame); });
  if (read) {
    if (!recognised(data, size) || !plausibleImageSize(frame.xSize, frame.ySize) || frame.zSize != 3) std::abort();
    for (std::size_t i = 0; i < frame.count(); ++i)
      if (!(frame.data[i] >= 0.0f && frame.data[i] <= 255.0f)) std::abort();
  }

  Raster r;
  try {
    r = readRaster(name);
  } catch (const EInvalidFileContent&) {
    if (read) std::abort();
    return 0;
  }
  if (!read) std::abort();
  const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
  if (r.width != frame.xSize || r.height != frame.ySize || (r.channels != 1 && r.channels != 3) || r.maxValue < 1 ||
      r.maxValue > 65535 || r.samples.size() != n * r.channels)
    std::abort();
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const std::uint16_t s = r.samples[i * r.channels + (r.channels == 3 ? c : 0)];
      if (s > r.maxValue || frame.data[c * n + i] != static_cast<float>(s * 255.0 / r.maxValue)) std::abort();
    }
  return 0;
}
