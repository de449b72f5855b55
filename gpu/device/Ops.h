// The table of operations a backend provides; gpu/device/Device.cpp dispatches the device interface through it.
#pragma once

#include "gpu/device/Device.h"

namespace device {

struct Ops {
  const char* name;
  Status (*init)();
  Status (*mallocPitch)(void** ptr, size_t* pitchBytes, size_t widthBytes, size_t height);
  Status (*malloc)(void** ptr, size_t bytes);
  Status (*free)(void* ptr);
  Status (*memset)(void* ptr, int value, size_t bytes);
  Status (*memcpy)(void* dst, const void* src, size_t bytes, CopyKind kind);
  Status (*memcpy2D)(void* dst, size_t dstPitchBytes, const void* src, size_t srcPitchBytes, size_t widthBytes,
                     size_t height, CopyKind kind);
  Status (*copyToTable)(Table table, const float* values, size_t count);
  Status (*synchronize)();
  Status (*getLastError)();
  const char* (*errorString)(Status s);
  float (*dot)(int n, const float* x, const float* y);
};

const Ops& hostOps();
// The CUDA backend's operations, or null when the build has no CUDA backend or no GPU is present.
const Ops* cudaOps();

}  // namespace device
