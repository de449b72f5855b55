// The host backend's range of large blocks: reuse of freed blocks at other sizes, merging of free neighbours, the
// memory it keeps, and the blocks it leaves to the C library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "gpu/device/host/BlockArena.h"

namespace {

using device::host::BlockArena;
constexpr size_t kMB = size_t(1) << 20;

char* take(BlockArena& arena, size_t bytes) {
  char* p = static_cast<char*>(arena.allocate(bytes));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % BlockArena::kAlign, 0u);
  if (p) std::memset(p, 1, bytes);  // the block is writable over its whole size
  return p;
}

TEST(BlockArena, FreedBlocksServeLaterRequestsOfOtherSizes) {
  BlockArena arena(16 * kMB);
  char* a = take(arena, 2 * kMB);
  char* b = take(arena, 3 * kMB);
  char* c = take(arena, 4 * kMB);
  ASSERT_TRUE(arena.holds(a) && arena.holds(b) && arena.holds(c));
  EXPECT_EQ(b, a + 2 * kMB);  // first fit from the lowest addresses
  EXPECT_EQ(c, b + 3 * kMB);
  EXPECT_EQ(arena.spareBytes(), kMB);  // the range is made usable in whole 2 MB pages

  arena.release(a, 2 * kMB);
  EXPECT_EQ(arena.spareBytes(), 3 * kMB);
  EXPECT_EQ(take(arena, kMB), a);  // two smaller blocks in the freed one
  EXPECT_EQ(take(arena, kMB), a + kMB);
  arena.release(a, kMB);
  arena.release(a + kMB, kMB);

  // a and b merge on either side of their release: a block of both sizes fits where a began.
  arena.release(b, 3 * kMB);
  EXPECT_EQ(take(arena, 5 * kMB), a);
  arena.release(a, 5 * kMB);
  arena.release(c, 4 * kMB);
  EXPECT_EQ(take(arena, 16 * kMB), a);  // everything merged back into one stretch
  arena.release(a, 16 * kMB);
  EXPECT_EQ(arena.spareBytes(), 16 * kMB);
}

TEST(BlockArena, SmallOverlargeAndOverflowingBlocksComeFromTheCLibrary) {
  BlockArena arena(8 * kMB);
  struct Case {
    const char* name;
    size_t bytes;
  } cases[] = {{"below the smallest kept size", BlockArena::kMinBytes - 64}, {"larger than the range", 9 * kMB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* p = take(arena, c.bytes);
    EXPECT_FALSE(arena.holds(p));
    arena.release(p, c.bytes);
  }
  char* full = take(arena, 6 * kMB);
  char* over = take(arena, 3 * kMB);  // only 2 MB are left in the range
  EXPECT_TRUE(arena.holds(full));
  EXPECT_FALSE(arena.holds(over));
  arena.release(over, 3 * kMB);
  arena.release(full, 6 * kMB);

  BlockArena none(0);  // no range: every block from the C library
  char* p = take(none, 2 * kMB);
  EXPECT_FALSE(none.holds(p));
  none.release(p, 2 * kMB);
}

// Memory that a block reaches makes usable, and faults in, one 2 MB page per thread at least (no more than 16, nor
// than the range holds): resident and zero before anything writes it.
TEST(BlockArena, ABlockBeyondTheUsableMemoryFaultsInAPagePerThread) {
  const struct Case {
    const char* name;
    size_t range;
    int threads;
    size_t usable;
  } cases[] = {{"one thread: the block's page", 64 * kMB, 1, 2 * kMB},
               {"four threads: four pages", 64 * kMB, 4, 8 * kMB},
               {"more pages than the range holds", 4 * kMB, 8, 4 * kMB},
               {"more threads than pages made usable at once", 64 * kMB, 40, 32 * kMB}};
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockArena arena(c.range);
    char* p = static_cast<char*>(arena.allocate(kMB, c.threads));
    ASSERT_TRUE(arena.holds(p));
    EXPECT_EQ(arena.spareBytes(), c.usable - kMB);
    std::vector<unsigned char> resident(c.usable / page);
    ASSERT_EQ(mincore(p, c.usable, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; }), 0);
    EXPECT_EQ(std::count(p, p + c.usable, 0), static_cast<long>(c.usable));
    char* next = take(arena, kMB);  // the pages in place serve the next block
    EXPECT_EQ(next, p + kMB);
    EXPECT_EQ(arena.spareBytes(), c.usable - 2 * kMB);
  }
}

}  // namespace
