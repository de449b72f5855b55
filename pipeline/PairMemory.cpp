#include "pipeline/PairMemory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/Exceptions.h"
#include "gpu/device/Device.h"

namespace {

// A device plane's row stride in floats as the host backend chooses it (64-byte rows, an odd number of them).
std::size_t pitchOf(int width) { return (static_cast<std::size_t>(width) + 15) / 16 * 16 + 16; }

// Saturating product and sum.
std::size_t times(std::size_t a, std::size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }
std::size_t plus(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

std::size_t megabytes(std::size_t bytes) { return (bytes + (1u << 19)) >> 20; }

// Field `key` (in kB) of a /proc file of "Key: value kB" lines, in bytes; SIZE_MAX when it is missing.
std::size_t procField(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return times(std::stoull(line.substr(key.size() + 1)), 1024);
  return SIZE_MAX;
}

// The first number of a file ("max" or a missing file: SIZE_MAX).
std::size_t fileNumber(const std::string& path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  return in >> value ? static_cast<std::size_t>(value) : SIZE_MAX;
}

void tighten(MemoryRoom& room, std::size_t limit, std::size_t used, const std::string& name) {
  if (limit == SIZE_MAX) return;
  const std::size_t left = used == SIZE_MAX ? limit : (limit > used ? limit - used : 0);
  if (room.limit.empty() || left < room.bytes) room = {left, name};
}

// Address space that the host backend's threads still to be started will map: a stack and a glibc allocator
// arena (64 MB) each. Its workers start at the first parallel launch, one fewer than its thread count.
struct ThreadReserve {
  long threads;
  std::size_t bytes;
};
ThreadReserve threadReserve() {
  if (device::backend() != device::Backend::Host) return {0, 0};
  std::ifstream status("/proc/self/status");
  long running = 1;
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 8, "Threads:") == 0) running = std::stol(line.substr(8));
  const long toStart = std::max(0L, static_cast<long>(device::hostThreads()) - running);
  rlimit stack{};
  const std::size_t stackBytes = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                                     ? static_cast<std::size_t>(stack.rlim_cur)
                                     : std::size_t(8) << 20;
  return {toStart, times(static_cast<std::size_t>(toStart), stackBytes + (std::size_t(64) << 20))};
}

// A limit on what the process maps (address space or data) less what it maps already and what its threads to
// come will map.
void resourceLimit(MemoryRoom& room, int resource, const char* field, std::string name) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return;
  const std::size_t mapped = procField("/proc/self/status", field);
  const ThreadReserve reserve = threadReserve();
  if (reserve.bytes > 0)
    name += ", once the " + std::to_string(reserve.threads) + (reserve.threads == 1 ? " thread" : " threads") +
            " still to start have mapped about " + std::to_string(megabytes(reserve.bytes)) +
            " MB (fewer threads need less)";
  tighten(room, static_cast<std::size_t>(r.rlim_cur),
          mapped == SIZE_MAX || mapped > SIZE_MAX - reserve.bytes ? SIZE_MAX : mapped + reserve.bytes, name);
}

// The memory limits of the process's control group and of every group above it.
void groupLimits(MemoryRoom& room) {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // "0::/path" (v2) or "N:memory:/path" (v1, possibly among other controllers).
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    std::stringstream list(controllers);
    bool memory = false;
    for (std::string c; std::getline(list, c, ',');) memory = memory || c == "memory";
    if (!v2 && !memory) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    for (;;) {
      const std::string dir = root + (path == "/" ? "" : path);
      if (v2)
        tighten(room, fileNumber(dir + "/memory.max"), fileNumber(dir + "/memory.current"),
                "the memory.max of its control group");
      else
        tighten(room, fileNumber(dir + "/memory.limit_in_bytes"), fileNumber(dir + "/memory.usage_in_bytes"),
                "the memory.limit_in_bytes of its control group");
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
}

}  // namespace

PairMemory pairMemory(int width, int height, int channels) {
  if (width <= 0 || height <= 0 || channels <= 0) return {0, 0};
  const std::size_t c = static_cast<std::size_t>(channels), level = std::max<std::size_t>(c, 3);
  // Device planes at the peak, in the variational stage: both frames, the match planes, the level frames and the
  // warped frame with its confidence, the level match planes, the flow of this level and of the one before, the
  // fixed-point scratch (35 planes) and the solver scratch (10 planes). The matching stage needs fewer.
  const std::size_t devicePlanes = 2 * c + 3 + 2 * level + c + 1 + 3 + 4 + 35 + 10;
  // Host planes: both frames and the flow.
  const std::size_t hostPlanes = 2 * c + 2;
  const std::size_t h = static_cast<std::size_t>(height);
  // The resident peak measured at 640 x 480 and 2000 x 2000 is 1.07 times these planes (smaller buffers beside
  // them, allocator rounding): a tenth more is counted.
  auto withRoom = [](std::size_t bytes) { return bytes > SIZE_MAX / 11 * 10 ? SIZE_MAX : bytes / 10 * 11; };
  return {withRoom(times(times(hostPlanes, static_cast<std::size_t>(width)), times(h, sizeof(float)))),
          withRoom(times(times(devicePlanes, pitchOf(width)), times(h, sizeof(float))))};
}

std::size_t PairMemory::processBytes() const {
  // On the host backend device memory is the process's own, with the pages it makes usable ahead of its blocks.
  if (device::backend() != device::Backend::Host) return host;
  return plus(plus(device, host), device::hostBytesAhead());
}

MemoryRoom memoryRoom() {
  MemoryRoom room{SIZE_MAX, ""};
  resourceLimit(room, RLIMIT_AS, "VmSize", "its address-space limit RLIMIT_AS");
  resourceLimit(room, RLIMIT_DATA, "VmData", "its data limit RLIMIT_DATA");
  groupLimits(room);
  const std::size_t available = procField("/proc/meminfo", "MemAvailable"),
                    swap = procField("/proc/meminfo", "SwapFree");
  if (available != SIZE_MAX)
    tighten(room, swap == SIZE_MAX || available > SIZE_MAX - swap ? available : available + swap, 0,
            "the machine's available memory and free swap");
  // The memory that the host backend keeps from earlier computations counts as used above, but serves this one.
  const std::size_t kept = device::keptHostBytes();
  room.bytes = room.bytes > SIZE_MAX - kept ? SIZE_MAX : room.bytes + kept;
  return room;
}

std::string pairMemoryText(int width, int height, int channels) {
  return "the " + std::to_string(width) + " x " + std::to_string(height) + " frame pair needs about " +
         std::to_string(megabytes(pairMemory(width, height, channels).processBytes())) + " MB";
}

void checkPairMemory(int width, int height, int channels, const MemoryRoom& room) {
  if (room.limit.empty() || pairMemory(width, height, channels).processBytes() <= room.bytes) return;
  throw EOutOfMemory(pairMemoryText(width, height, channels) + ", but this process can have only " +
                     std::to_string(megabytes(room.bytes)) + " MB more, by " + room.limit);
}
