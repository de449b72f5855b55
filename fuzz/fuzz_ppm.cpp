// libFuzzer target of the PPM reader. Any bytes either give a frame or raise one of the reader's exceptions with
// the container left as it was; anything else (a crash, a sanitizer finding, another exception) is a fault. Inputs
// with the plain header "P6\n<width> <height>\n<maximum>\n" are also parsed here independently and the two
// frames compared sample by sample.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "fuzz/FuzzInput.h"

namespace {

struct Plain {
  long width, height, maxValue;
  std::size_t start;  // offset of the first sample
};

// Reads a decimal number of 1 to 7 digits at `at`, followed by `end`.
std::optional<long> number(const std::uint8_t* data, std::size_t size, std::size_t& at, char end) {
  long value = 0;
  std::size_t digits = 0;
  for (; at < size && data[at] >= '0' && data[at] <= '9' && digits < 8; ++at, ++digits)
    value = value * 10 + data[at] - '0';
  if (digits == 0 || digits > 7 || at >= size || data[at] != end) return std::nullopt;
  ++at;
  return value;
}

std::optional<Plain> plainHeader(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || std::memcmp(data, "P6\n", 3) != 0) return std::nullopt;
  std::size_t at = 3;
  auto w = number(data, size, at, ' ');
  auto h = w ? number(data, size, at, '\n') : std::nullopt;
  auto m = h ? number(data, size, at, '\n') : std::nullopt;
  if (!m || *w < 1 || *h < 1 || *w > (1 << 20) || *h > (1 << 20) || *m < 1 || *m > 65535) return std::nullopt;
  return Plain{*w, *h, *m, at};
}

// The frame the plain header and its samples describe, or nothing when fewer than half of the samples are there.
std::optional<CTensor<float>> expected(const Plain& p, const std::uint8_t* data, std::size_t size) {
  const std::size_t bytes = p.maxValue > 255 ? 2 : 1;
  const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height, wanted = 3 * pixels;
  const std::size_t held = std::min(wanted, (size - p.start) / bytes);
  if (held < wanted / 2) return std::nullopt;
  CTensor<float> frame(p.width, p.height, 3);
  for (std::size_t i = 0; i < wanted; ++i) {
    const std::uint8_t* s = data + p.start + bytes * i;
    float value = -1.0f;
    if (i < held) value = bytes == 1 ? s[0] : static_cast<float>((s[0] * 256.0 + s[1]) * 255.0 / p.maxValue);
    frame.data[(i % 3) * pixels + i / 3] = value;
  }
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzInput input;
  const char* name = input.file(data, size);
  CTensor<float> frame(1, 1, 1, 5.0f);
  const bool read = readsFrame(frame, [&] { frame.readFromPPM(name); });
  if (read && (frame.xSize < 1 || frame.ySize < 1 || frame.zSize != 3 || frame.data == nullptr)) std::abort();

  if (auto plain = plainHeader(data, size)) {
    auto want = expected(*plain, data, size);
    if (read != want.has_value()) std::abort();
    if (read && (frame.xSize != want->xSize || frame.ySize != want->ySize ||
                 std::memcmp(frame.data, want->data, frame.count() * sizeof(float)) != 0))
      std::abort();
  }
  return 0;
}
