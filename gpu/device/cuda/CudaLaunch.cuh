// CUDA backend launches: one generic __global__ template per launch shape calls the kernel functor's TZ_HD
// operator() for its element. 2-D launches use 16 x 16 blocks over ceil(width/16) x ceil(height/16); 1-D
// launches use blocks of 256 threads. Launches are asynchronous on the default stream; errors surface through
// device::getLastError.
#pragma once

namespace device {
namespace cuda {

constexpr int kBlock2D = 16;
constexpr int kBlock1D = 256;

template <class K>
__global__ void kernel2D(K kernel, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height) kernel(x, y);
}

template <class K>
__global__ void kernel1D(K kernel, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) kernel(i);
}

template <class K>
void launch2D(int width, int height, const K& kernel) {
  if (width <= 0 || height <= 0) return;
  const dim3 block(kBlock2D, kBlock2D);
  const dim3 grid((width + kBlock2D - 1) / kBlock2D, (height + kBlock2D - 1) / kBlock2D);
  kernel2D<<<grid, block>>>(kernel, width, height);
}

template <class K>
void launch1D(int n, const K& kernel) {
  if (n <= 0) return;
  kernel1D<<<(n + kBlock1D - 1) / kBlock1D, kBlock1D>>>(kernel, n);
}

}  // namespace cuda
}  // namespace device
