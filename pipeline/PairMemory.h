// What the flow computation of one frame pair needs in memory, what this process can still have, and the refusal
// of pairs that cannot fit, made before anything of the pair is allocated.
#pragma once

#include <cstddef>
#include <string>

// Bytes one flow computation (runFlowGPU) of a width x height pair of frames with `channels` planes holds at its
// peak: the host frames and flow and the device planes of the variational stage, whose scratch is the largest
// part (device memory is host memory on the host backend, so both are counted together). Saturates at SIZE_MAX.
std::size_t pairMemoryBytes(int width, int height, int channels);

// The memory this process can still obtain and the limit that sets it.
struct MemoryRoom {
  std::size_t bytes;
  std::string limit;  // "its address-space limit RLIMIT_AS", ...; empty when nothing limits it
};

// The tightest of: the address-space and data limits (RLIMIT_AS, RLIMIT_DATA) less what the process already
// maps, the memory limits of its control group and of the groups above it (cgroup v2 memory.max, v1
// memory.limit_in_bytes) less their usage, and the machine's available memory and free swap.
MemoryRoom memoryRoom();

// "the 640 x 480 frame pair needs about 105 MB"
std::string pairMemoryText(int width, int height, int channels);

// Refuses (EInvalidArgument with both figures) a pair that needs more than `room` holds.
void checkPairMemory(int width, int height, int channels, const MemoryRoom& room);
