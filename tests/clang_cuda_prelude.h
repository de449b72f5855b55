// Forced include of the clang CUDA syntax check (tests/CMakeLists.txt): clang 14 cannot read the CUDA 12 and
// later runtime headers, so the check runs without them (-nocudainc) and this prelude declares what the device
// code and the launches use, from clang's own CUDA support headers: the execution-space keywords, the built-in
// thread and block indices, the device maths functions, dim3 and the launch configuration call.
#pragma once

#define __host__ __attribute__((host))
#define __device__ __attribute__((device))
#define __global__ __attribute__((global))
#define __shared__ __attribute__((shared))
#define __constant__ __attribute__((constant))
#define __forceinline__ __inline__ __attribute__((always_inline))
#define CUDA_VERSION 11050  // the newest release clang 14 knows; selects its device function set

#include <__clang_cuda_math_forward_declares.h>
#define __CUDACC__  // as clang's runtime wrapper: keeps libstdc++ from __float128
#include <climits>
#include <cmath>
#include <cstdlib>
#undef __CUDACC__
#include <__clang_cuda_builtin_vars.h>
#include <__clang_cuda_libdevice_declares.h>
#include <__clang_cuda_device_functions.h>
#include <__clang_cuda_math.h>
#include <__clang_cuda_cmath.h>
#define __CUDACC__  // the project's sources take their CUDA branches

struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};
typedef struct CUstream_st* cudaStream_t;
extern "C" int cudaConfigureCall(dim3 grid, dim3 block, size_t shared = 0, cudaStream_t stream = 0);
extern "C" unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared = 0, cudaStream_t stream = 0);
