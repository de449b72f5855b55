// libFuzzer target of the .flo reader. Every input is also parsed here independently (tag, two 32-bit sizes,
// interleaved floats): the reader must give exactly that flow, with missing elements 0, or refuse the file with
// its exception and leave the container as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowFile.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzInput input;
  const char* name = input.file(data, size);
  CTensor<float> flow(1, 1, 2, 5.0f);
  bool read = true;
  try {
    COpticFlow::readMiddlebury(name, flow);
  } catch (const EInvalidFileContent&) {
    read = false;
  }

  // The independent parse: which files are accepted and what they hold.
  std::int32_t width = 0, height = 0;
  if (size >= 12) {
    std::memcpy(&width, data + 4, 4);
    std::memcpy(&height, data + 8, 4);
  }
  const bool empty = size >= 12 && width == 0 && height == 0;
  const std::size_t n = width > 0 && height > 0 ? std::size_t(width) * std::size_t(height) : 0;
  const std::size_t held = size >= 12 ? (size - 12) / 4 : 0;
  const bool accepted = empty || (n > 0 && held >= n);
  if (read != accepted) std::abort();
  if (!read) {
    if (flow.count() != 2 || flow.data[0] != 5.0f || flow.data[1] != 5.0f) std::abort();
    return 0;
  }
  if (empty) {
    if (flow.xSize != 0 || flow.ySize != 0 || flow.zSize != 0 || flow.data != nullptr) std::abort();
    return 0;
  }
  if (flow.xSize != width || flow.ySize != height || flow.zSize != 2) std::abort();
  for (std::size_t k = 0; k < 2 * n; ++k) {
    float value = 0.0f;
    if (k < held) std::memcpy(&value, data + 12 + 4 * k, 4);
    if (std::memcmp(&value, &flow.data[(k % 2) * n + k / 2], 4) != 0) std::abort();
  }
  return 0;
}
