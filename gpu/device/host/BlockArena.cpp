#include "gpu/device/host/BlockArena.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <sys/mman.h>
#include <unistd.h>

#include "gpu/device/host/ThreadPool.h"

namespace device {
namespace host {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;

#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

// Faults in the pages of [begin, end), a stretch the range has just made usable, on up to `threads` threads. A
// first touch costs a page clear and, on a virtual machine whose host has taken the memory back, the host's own
// faults: 4 ms per 2 MB page here, up to 190 ms for the 96 MB of a 640x480 computation. Left to the passes, those
// faults fall one after the other into whichever code touches a page first, serial code included; here they run
// side by side, and the contents stay the zeros of fresh memory.
void populate(char* begin, char* end, int threads) {
  const long pages = static_cast<long>((end - begin + kHugePage - 1) / kHugePage);
  // No more threads than pages: each thread woken for nothing would cost the caller a wake-up.
  parallelFor(pages, static_cast<int>(std::min<long>(threads, pages)), [&](long i0, long i1) {
    char* const from = begin + i0 * kHugePage;
    char* const to = std::min(end, begin + i1 * kHugePage);
    // Out of memory the pages are left to their first touch, as without this.
    if (madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
    // Kernels before 5.14: a write of the zero each page holds.
    const long page = sysconf(_SC_PAGESIZE);
    for (volatile char* q = from; q < to; q += page) *q = 0;
  });
}
}  // namespace

BlockArena::BlockArena(size_t reserveBytes) {
  reserveBytes = reserveBytes / kHugePage * kHugePage;
  if (reserveBytes == 0) return;
  // Address space only: the range becomes memory (and counts against the system's commit limit) as the blocks
  // reach into it (commitUpTo).
  void* p = mmap(nullptr, reserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  // The blocks are planes streamed whole by every pass: on 2 MB pages their first touch faults 512 times less
  // often and the passes miss the TLB less.
  madvise(p, reserveBytes, MADV_HUGEPAGE);
  base_ = static_cast<char*>(p);
  size_ = reserveBytes;
  free_[0] = size_;
}

size_t BlockArena::aheadBytes(int faultThreads) {
  return kHugePage * static_cast<size_t>(std::clamp(faultThreads, 1, kMaxAheadPages));
}

bool BlockArena::commitUpTo(size_t end, int faultThreads) {
  if (end <= committed_) return true;
  const size_t needed = std::min(size_, (end + kHugePage - 1) / kHugePage * kHugePage);
  const size_t stride = aheadBytes(faultThreads);
  size_t newEnd = std::min(size_, std::max(needed, committed_ + stride));
  if (mprotect(base_ + committed_, newEnd - committed_, PROT_READ | PROT_WRITE) != 0) {
    newEnd = needed;  // the stride may be more than the system grants: what the block needs
    if (mprotect(base_ + committed_, newEnd - committed_, PROT_READ | PROT_WRITE) != 0) return false;
  }
  populate(base_ + committed_, base_ + newEnd, faultThreads);
  committed_ = newEnd;
  return true;
}

BlockArena::~BlockArena() {
  if (base_) munmap(base_, size_);
}

bool BlockArena::holds(const void* block) const {
  const char* p = static_cast<const char*>(block);
  return base_ && p >= base_ && p < base_ + size_;
}

void* BlockArena::allocate(size_t bytes, int faultThreads) {
  if (bytes >= kMinBytes)
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->second >= bytes) {
        const size_t offset = it->first, rest = it->second - bytes;
        if (!commitUpTo(offset + bytes, faultThreads)) break;
        free_.erase(it);
        if (rest != 0) free_[offset + bytes] = rest;
        used_ += bytes;
        return base_ + offset;
      }
  return std::aligned_alloc(kAlign, bytes);
}

void BlockArena::release(void* block, size_t bytes) {
  if (!holds(block)) {
    std::free(block);
    return;
  }
  used_ -= bytes;
  size_t offset = static_cast<size_t>(static_cast<char*>(block) - base_), length = bytes;
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && next->first == offset + length) {
    length += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    const auto before = std::prev(next);
    if (before->first + before->second == offset) {
      offset = before->first;
      length += before->second;
      free_.erase(before);
    }
  }
  free_[offset] = length;
}

}  // namespace host
}  // namespace device
