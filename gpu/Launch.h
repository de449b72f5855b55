// Kernel launches. A kernel is a functor whose TZ_HD operator() computes one output element: (x, y) for a
// 2-D launch over width x height elements, (i) for a 1-D launch over n elements. It touches only its own
// output and uses nothing a GPU cannot run.
#pragma once

#include "gpu/Device.h"
#include "gpu/host/HostLaunch.h"
#if defined(__CUDACC__)
#include "gpu/cuda/CudaLaunch.cuh"
#endif

namespace device {

template <class K>
void launch2D(int width, int height, const K& kernel) {
#if defined(__CUDACC__)
  if (backend() == Backend::Cuda) return cuda::launch2D(width, height, kernel);
#endif
  host::launch2D(width, height, kernel);
}

template <class K>
void launch1D(int n, const K& kernel) {
#if defined(__CUDACC__)
  if (backend() == Backend::Cuda) return cuda::launch1D(n, kernel);
#endif
  host::launch1D(n, kernel);
}

}  // namespace device
