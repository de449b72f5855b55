// Host backend: device memory is 64-byte aligned host memory. Allocations are registered so that copies and
// clears outside an allocation fail with an error status, as they would on a device.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "gpu/device/Ops.h"
#include "gpu/device/Tables.h"
#include "gpu/device/host/BlockArena.h"
#include "gpu/device/host/HostDot.h"
#include "gpu/device/host/ThreadPool.h"

namespace device {

float hostFilt[kFiltSize];
float hostFilter[kFilterSize];

namespace {

enum HostError : Status {
  kInvalidValue = 1,
  kMemoryAllocation = 2,
  kInvalidPitch = 3,
  kInvalidDevicePointer = 4,
  kOutsideAllocation = 5,
  kTableOverflow = 6,
};

constexpr size_t kAlign = host::BlockArena::kAlign;

std::mutex g_mutex;
std::map<uintptr_t, size_t> g_allocations;  // start address -> size in bytes
Status g_lastError = kSuccess;

Status fail(Status s) {
  g_lastError = s;
  return s;
}

// True when [p, p + bytes) lies inside one allocation.
bool inside(const void* p, size_t bytes) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_allocations.upper_bound(a);
  if (it == g_allocations.begin()) return false;
  --it;
  return a - it->first <= it->second && bytes <= it->second - (a - it->first);
}

// Like a device, the host backend cannot hand out more memory than it has: larger requests fail at once instead
// of being promised by the operating system and failing later.
size_t physicalMemory() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

// The address space reserved for large blocks: as much as the memory. None under an address-space limit, which
// the reservation would use up (and which the memory check of a frame pair weighs against what the process maps),
// and none under AddressSanitizer: every block then comes from the C library, whose blocks it guards.
size_t arenaBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return 0;
  return physicalMemory();
#endif
}

// Large blocks stay in the process for the next computation. Made by the first allocation (under g_mutex) and
// never destroyed, so that buffers freed by other objects' destructors at exit still find it.
host::BlockArena* g_arena = nullptr;
host::BlockArena& arena() {
  if (!g_arena) g_arena = new host::BlockArena(arenaBytes());
  return *g_arena;
}

size_t wholeUnits(size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

Status hostInit() { return kSuccess; }

Status hostMalloc(void** ptr, size_t bytes) {
  if (!ptr) return fail(kInvalidValue);
  *ptr = nullptr;
  if (bytes == 0) return kSuccess;
  if (bytes > physicalMemory() || bytes > SIZE_MAX - kAlign) return fail(kMemoryAllocation);
  std::lock_guard<std::mutex> lock(g_mutex);
  void* p = arena().allocate(wholeUnits(bytes), host::poolThreads());
  if (!p) return fail(kMemoryAllocation);
  g_allocations[reinterpret_cast<uintptr_t>(p)] = bytes;
  *ptr = p;
  return kSuccess;
}

Status hostMallocPitch(void** ptr, size_t* pitchBytes, size_t widthBytes, size_t height) {
  if (!ptr || !pitchBytes) return fail(kInvalidValue);
  *ptr = nullptr;
  if (widthBytes > SIZE_MAX - kAlign) return fail(kMemoryAllocation);
  // Rows start on 64-byte boundaries; an odd number of 64-byte units per row keeps planes of a stack, and rows
  // of a plane, from falling on the same cache sets when the width is a multiple of a power of two.
  size_t pitch = wholeUnits(widthBytes);
  if ((pitch / kAlign) % 2 == 0) pitch += kAlign;
  if (height != 0 && pitch > SIZE_MAX / height) return fail(kMemoryAllocation);
  *pitchBytes = pitch;
  return hostMalloc(ptr, pitch * height);
}

Status hostFree(void* ptr) {
  if (!ptr) return kSuccess;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == g_allocations.end()) return fail(kInvalidDevicePointer);
  arena().release(ptr, wholeUnits(it->second));
  g_allocations.erase(it);
  return kSuccess;
}

// Large copies and clears are split across the threads, like kernels: a single thread would pay alone for
// taking over the cache lines that the previous kernel's threads hold.
constexpr size_t kParallelBytes = size_t(1) << 18;
constexpr size_t kCopyPieceBytes = size_t(1) << 16;  // the unit of work of a split copy or clear

// Threads for a copy or clear of `bytes`.
int copyThreads(size_t bytes) { return bytes >= kParallelBytes ? host::poolThreads() : 1; }

bool disjoint(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x + aBytes <= y || y + bBytes <= x;
}

Status hostMemset(void* ptr, int value, size_t bytes) {
  if (bytes == 0) return kSuccess;
  if (!inside(ptr, bytes)) return fail(kOutsideAllocation);
  auto* p = static_cast<unsigned char*>(ptr);
  const long pieces = static_cast<long>((bytes + kCopyPieceBytes - 1) / kCopyPieceBytes);
  host::parallelFor(pieces, copyThreads(bytes), [&](long i0, long i1) {
    const size_t begin = i0 * kCopyPieceBytes, end = std::min(bytes, i1 * kCopyPieceBytes);
    std::memset(p + begin, value, end - begin);
  });
  return kSuccess;
}

// Checks both sides of a copy: a device side must lie inside one allocation over its span of bytes, a host side
// must at least be a pointer.
Status copyFits(void* dst, size_t dstSpan, const void* src, size_t srcSpan, CopyKind kind) {
  if (!dst || !src) return kInvalidValue;
  const bool dstOk = kind == CopyKind::DeviceToHost || inside(dst, dstSpan);
  const bool srcOk = kind == CopyKind::HostToDevice || inside(src, srcSpan);
  return dstOk && srcOk ? kSuccess : kOutsideAllocation;
}

Status hostMemcpy(void* dst, const void* src, size_t bytes, CopyKind kind) {
  if (bytes == 0) return kSuccess;
  if (Status s = copyFits(dst, bytes, src, bytes, kind)) return fail(s);
  if (bytes < kParallelBytes || !disjoint(dst, bytes, src, bytes)) {
    std::memmove(dst, src, bytes);
    return kSuccess;
  }
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  const long pieces = static_cast<long>((bytes + kCopyPieceBytes - 1) / kCopyPieceBytes);
  host::parallelFor(pieces, copyThreads(bytes), [&](long i0, long i1) {
    const size_t begin = i0 * kCopyPieceBytes, end = std::min(bytes, i1 * kCopyPieceBytes);
    std::memcpy(d + begin, s + begin, end - begin);
  });
  return kSuccess;
}

Status hostMemcpy2D(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t widthBytes, size_t height,
                    CopyKind kind) {
  if (widthBytes > dstPitch || widthBytes > srcPitch) return fail(kInvalidPitch);
  if (widthBytes == 0 || height == 0) return kSuccess;
  if (height - 1 > (SIZE_MAX - widthBytes) / std::max(dstPitch, srcPitch)) return fail(kOutsideAllocation);
  const size_t dstSpan = dstPitch * (height - 1) + widthBytes;
  const size_t srcSpan = srcPitch * (height - 1) + widthBytes;
  if (Status s = copyFits(dst, dstSpan, src, srcSpan, kind)) return fail(s);
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  auto rows = [&](long r0, long r1) {
    for (long r = r0; r < r1; ++r) std::memmove(d + r * dstPitch, s + r * srcPitch, widthBytes);
  };
  // Overlapping copies run in order, row by row.
  if (widthBytes * height < kParallelBytes || !disjoint(dst, dstSpan, src, srcSpan))
    rows(0, static_cast<long>(height));
  else
    host::parallelFor(static_cast<long>(height), host::poolThreads(), rows);
  return kSuccess;
}

Status hostCopyToTable(Table table, const float* values, size_t count) {
  const size_t capacity = table == Table::Filt ? kFiltSize : kFilterSize;
  if (count > capacity) return fail(kTableOverflow);
  if (count > 0 && !values) return fail(kInvalidValue);
  std::copy(values, values + count, table == Table::Filt ? hostFilt : hostFilter);
  return kSuccess;
}

Status hostSynchronize() { return kSuccess; }

Status hostGetLastError() {
  Status s = g_lastError;
  g_lastError = kSuccess;
  return s;
}

const char* hostErrorString(Status s) {
  switch (s) {
    case kSuccess:
      return "no error";
    case kInvalidValue:
      return "invalid argument (null pointer)";
    case kMemoryAllocation:
      return "out of memory";
    case kInvalidPitch:
      return "invalid pitch argument (row wider than its pitch)";
    case kInvalidDevicePointer:
      return "invalid device pointer (not the start of an allocation)";
    case kOutsideAllocation:
      return "invalid argument (reaches outside a device allocation)";
    case kTableOverflow:
      return "invalid argument (more values than the constant table holds)";
    default:
      return "unknown error";
  }
}

// Dot product with the fixed blocking of gpu/device/host/HostDot.h; the result does not depend on the thread count.
// Vectors that are not device memory end the process with the runtime-error report, as a failed cuBLAS call
// does on the CUDA backend.
float hostDot(int n, const float* x, const float* y) {
  if (n <= 0) return 0.0f;
  const size_t bytes = sizeof(float) * static_cast<size_t>(n);
  if (!inside(x, bytes) || !inside(y, bytes)) reportRuntimeError("HostOps", __LINE__, fail(kOutsideAllocation));
  using host::kDotBlock;
  const int blocks = n / kDotBlock + (n % kDotBlock != 0);
  static thread_local std::vector<float> sums;  // grows to the largest call, then is reused
  if (sums.size() < static_cast<size_t>(blocks)) sums.resize(blocks);
  float* blockSums = sums.data();
  host::parallelFor(blocks, blocks >= 8 ? host::poolThreads() : 1, [&](long b0, long b1) {
    for (long b = b0; b < b1; ++b) blockSums[b] = host::blockDot(x, y, static_cast<size_t>(n), b);
  });
  float total = 0.0f;
  for (int b = 0; b < blocks; ++b) total += blockSums[b];
  return total;
}

}  // namespace

const Ops& hostOps() {
  static const Ops ops = {"host",           hostInit,        hostMallocPitch, hostMalloc,      hostFree,
                          hostMemset,       hostMemcpy,      hostMemcpy2D,    hostCopyToTable, hostSynchronize,
                          hostGetLastError, hostErrorString, hostDot};
  return ops;
}

size_t keptHostBytes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_arena ? g_arena->spareBytes() : 0;
}

size_t hostBytesAhead() { return arenaBytes() > 0 ? host::BlockArena::aheadBytes(host::poolThreads()) : 0; }

}  // namespace device
