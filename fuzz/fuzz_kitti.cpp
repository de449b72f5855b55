// libFuzzer target of the KITTI flow reader. Any bytes either give a flow or raise the reader's exception with
// the container left as it was. A flow that is read must come from a PNG, have a size within the reader's limits,
// hold at every pixel either the unknown mark in both components or two multiples of 1/64 px within -512..512,
// and read back bit for bit after the project's writer rewrote it.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/KnownFlow.h"
#include "fuzz/FuzzInput.h"
#include "io/ImageLimits.h"
#include "io/KittiFlow.h"

namespace {

// A private folder for the rewritten flow (the writer replaces files by a rename), removed at exit.
class Scratch {
public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tezmar-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(folder_); }
  std::string file() const { return folder_ + "/rewritten.png"; }

private:
  std::string folder_;
};

bool component(float value) {
  const float steps = value * 64.0f;
  return value >= -512.0f && value < 512.0f && steps == std::floor(steps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzInput input;
  static Scratch scratch;
  CTensor<float> flow(1, 1, 1, 5.0f);
  try {
    COpticFlow::readKitti(input.file(data, size), flow);
  } catch (const EInvalidFileContent&) {
    if (flow.count() != 1 || flow.data[0] != 5.0f) std::abort();  // a refusal changed the container
    return 0;
  }
  if (size < 8 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0 || !plausibleImageSize(flow.xSize, flow.ySize) ||
      flow.zSize != 2)
    std::abort();
  const std::size_t n = flow.planeSize();
  for (std::size_t i = 0; i < n; ++i) {
    const float u = flow.data[i], v = flow.data[n + i];
    const bool unknown = u == COpticFlow::kUnknownFlow && v == COpticFlow::kUnknownFlow;
    if (!unknown && !(component(u) && component(v))) std::abort();
  }

  COpticFlow::writeKitti(scratch.file(), flow);
  CTensor<float> again;
  COpticFlow::readKitti(scratch.file(), again);
  if (again.xSize != flow.xSize || again.ySize != flow.ySize || again.zSize != 2 ||
      std::memcmp(again.data, flow.data, flow.count() * sizeof(float)) != 0)
    std::abort();
  return 0;
}
