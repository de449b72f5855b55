#include "gpu/device/host/VectorLevel.h"

#include <algorithm>
#include <atomic>

namespace device {
namespace host {

namespace {

// The widest level with copies in this build: the levels are GCC's names (portable builds are GCC builds only).
VectorLevel machineLevel() {
#if defined(TEZMAR_HOST_CLONES)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return VectorLevel::Avx512;
  if (__builtin_cpu_supports("x86-64-v3")) return VectorLevel::Avx2;
#endif
  return VectorLevel::Base;
}

const VectorLevel g_machine = machineLevel();
std::atomic<VectorLevel> g_level{g_machine};

}  // namespace

VectorLevel vectorLevel() { return g_level.load(std::memory_order_relaxed); }

VectorLevel machineVectorLevel() { return g_machine; }

void setVectorLevel(VectorLevel level) { g_level.store(std::min(level, g_machine)); }

}  // namespace host
}  // namespace device
