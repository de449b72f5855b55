// What the flow computation of one frame pair needs in memory, what this process can still have, and the refusal
// of pairs that cannot fit, made before anything of the pair is allocated.
#pragma once

#include <cstddef>
#include <string>

// Bytes one flow computation (runFlowGPU) of a width x height pair of frames with `channels` planes holds at its
// peak, on the host (the frames and the flow) and on the device (the planes of the variational stage, whose
// scratch is the largest part), a tenth added. Each saturates at SIZE_MAX. The address space that threads reserve
// beyond what they use (stacks, allocator arenas) belongs to memoryRoom.
struct PairMemory {
  std::size_t host, device;
  // What the process itself holds: both on the host backend, where device memory is host memory; else the host's.
  std::size_t processBytes() const;
};
PairMemory pairMemory(int width, int height, int channels);

// The memory this process can still obtain and the limit that sets it.
struct MemoryRoom {
  std::size_t bytes;
  std::string limit;  // "its address-space limit RLIMIT_AS", ...; empty when nothing limits it
};

// The tightest of: the address-space and data limits (RLIMIT_AS, RLIMIT_DATA) less what the process already
// maps and what the host backend's threads still to be started will map, the memory limits of its control group and of
// the groups above it (cgroup v2 memory.max, v1 memory.limit_in_bytes) less their usage, and the machine's available
// memory and free swap; each with the memory that the host backend keeps for later computations added back.
MemoryRoom memoryRoom();

// "the 640 x 480 frame pair needs about 104 MB" (processBytes, in units of 2^20 bytes)
std::string pairMemoryText(int width, int height, int channels);

// Refuses (EOutOfMemory with both figures) a pair whose processBytes exceed what `room` holds.
void checkPairMemory(int width, int height, int channels, const MemoryRoom& room);
