#include "gpu/device/host/BlockArena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <sys/mman.h>

namespace device {
namespace host {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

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

bool BlockArena::commitUpTo(size_t end) {
  if (end <= committed_) return true;
  const size_t newEnd = std::min(size_, (end + kHugePage - 1) / kHugePage * kHugePage);
  if (mprotect(base_ + committed_, newEnd - committed_, PROT_READ | PROT_WRITE) != 0) return false;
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

void* BlockArena::allocate(size_t bytes) {
  if (bytes >= kMinBytes)
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->second >= bytes) {
        const size_t offset = it->first, rest = it->second - bytes;
        if (!commitUpTo(offset + bytes)) break;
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
