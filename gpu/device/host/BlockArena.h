// The host backend's large blocks, carved from one reserved range of address space. A flow computation allocates
// the same blocks on every call for frames of one size, and the C library hands large blocks back to the
// operating system when they are freed, which then clears fresh pages for the next call: 5 to 10 % of a
// computation's time. Blocks of the range are taken first fit from its lowest addresses and merge with their free
// neighbours when freed, so a later call (or a later stage of the same call) reuses pages already in place, and
// the process holds at most what the largest computation needed (spareBytes of it between computations). Blocks
// below kMinBytes, which the C library reuses itself, and any the range cannot hold go to the C library. Fresh
// pages are faulted in as they become usable, several threads at once. Not thread-safe: the caller locks.
#pragma once

#include <cstddef>
#include <map>

namespace device {
namespace host {

class BlockArena {
public:
  static constexpr size_t kMinBytes = size_t(1) << 20;
  static constexpr size_t kAlign = 64;
  // The most 2 MB pages a growth makes usable at once, one per fault thread: faulting 48 fresh pages took 60, 33
  // and 23 ms on 4, 8 and 15 threads here, and 16 pages (32 MB) bound what a growth leaves unused.
  static constexpr int kMaxAheadPages = 16;
  // Bytes that growths for `faultThreads` threads may make usable beyond what the blocks hold.
  static size_t aheadBytes(int faultThreads);

  // Reserves `reserveBytes` (rounded down to whole 2 MB pages) of address space; with 0, or when the reservation
  // fails, every block comes from the C library.
  explicit BlockArena(size_t reserveBytes);
  ~BlockArena();
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  // A kAlign-aligned block of `bytes` (a multiple of kAlign), or null when memory is out. Where the block reaches
  // beyond the usable memory, at least `faultThreads` more 2 MB pages (at most kMaxAheadPages) become usable and are
  // faulted in at once on up to `faultThreads` threads: the next blocks then find their pages in place.
  void* allocate(size_t bytes, int faultThreads = 1);
  // Gives back a block of allocate with its size.
  void release(void* block, size_t bytes);
  // Whether the block lies in the reserved range.
  bool holds(const void* block) const;
  // Memory of the range that is the process's and in no block: kept for later blocks.
  size_t spareBytes() const { return committed_ - used_; }

private:
  // Makes the range usable up to `end` (whole huge pages, at least faultThreads of them up to kMaxAheadPages) and
  // faults it in; false when the system refuses.
  bool commitUpTo(size_t end, int faultThreads);

  char* base_ = nullptr;
  size_t size_ = 0, committed_ = 0, used_ = 0;  // reserved, usable, and in blocks
  std::map<size_t, size_t> free_;  // offset -> length of each free stretch, none adjacent to another
};

}  // namespace host
}  // namespace device
