// Kernel launches. A kernel is a functor whose TZ_HD operator() computes one output element: (x, y) for a
// 2-D launch over width x height elements, (i) for a 1-D launch over n elements. It touches only its own
// output and uses nothing a GPU cannot run. One-line element-wise kernels are TZ_HD lambdas given to
// launchElements. Block kernels, which share scratch memory between the threads of a block, are written on the
// team of gpu/device/Team.h and run by launchTeams.
#pragma once

#include <cstddef>

#include "gpu/device/Device.h"
#include "gpu/device/host/HostLaunch.h"
#if defined(__CUDACC__)
#include "gpu/device/cuda/CudaLaunch.cuh"
#endif

namespace device {

// Sources that nvcc does not compile can run kernels only on the host backend: with the CUDA backend active, a
// launch from them would touch device memory from the host, so it ends with the runtime-error report instead.
inline void requireHostBackend() {
#if defined(TEZMAR_WITH_CUDA)
  if (backend() == Backend::Cuda)
    reportRuntimeError("Launch", __LINE__, "kernel launched from a source not compiled by nvcc");
#endif
}

template <class K>
void launch2D(int width, int height, const K& kernel) {
#if defined(__CUDACC__)
  if (backend() == Backend::Cuda) return cuda::launch2D(width, height, kernel);
#else
  requireHostBackend();
#endif
  host::launch2D(width, height, kernel);
}

// A 2-D launch of a kernel that also has a host form for whole rows, `void row(int y, int width) const`, giving
// for every x < width the same bits as operator()(x, y): the host backend runs the row form (vectorised loops,
// borders apart), the CUDA backend the per-element body.
template <class K>
void launchRows(int width, int height, const K& kernel) {
#if defined(__CUDACC__)
  if (backend() == Backend::Cuda) return cuda::launch2D(width, height, kernel);
#else
  requireHostBackend();
#endif
  host::launchRows(width, height, kernel);
}

template <class K>
void launch1D(int n, const K& kernel) {
#if defined(__CUDACC__)
  if (backend() == Backend::Cuda) return cuda::launch1D(n, kernel);
#else
  requireHostBackend();
#endif
  host::launch1D(n, kernel);
}

// Runs a block kernel (gpu/device/Team.h) for the blocks 0 .. blocks-1.
template <class K>
void launchTeams(int blocks, const K& kernel) {
#if defined(__CUDACC__)
  if (backend() == Backend::Cuda) return cuda::launchTeams(blocks, kernel);
#else
  requireHostBackend();
#endif
  host::launchTeams(blocks, kernel);
}

// Calls f(i) for the element index i = y * pitch + x of every element of a height x width plane whose rows lie
// pitch elements apart, as a 2-D launch. f is a lambda marked TZ_HD, capturing by value, that computes element i
// of its output from element i of its inputs, for example
//   device::launchElements(height, width, pitch, [=] TZ_HD(size_t i) { acc[i] = acc[i] + b[i]; });
template <class F>
struct ElementKernel {
  F f;
  int pitch;
  TZ_HD void operator()(int x, int y) const { f(static_cast<size_t>(y) * pitch + x); }
};

template <class F>
void launchElements(int height, int width, int pitch, const F& f) {
  launch2D(width, height, ElementKernel<F>{f, pitch});
}

}  // namespace device
