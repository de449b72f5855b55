// CUDA backend launches: one generic __global__ template per launch shape calls the kernel functor's TZ_HD
// operator() for its element. 2-D launches use 16 x 16 blocks over ceil(width/16) x ceil(height/16); 1-D
// launches use blocks of 256 threads. Block kernels (gpu/device/Team.h) run one thread block of K::kThreads
// threads per block, their Shared record in __shared__ memory. Launches are asynchronous on the default stream; errors
// surface through device::getLastError.
#pragma once

namespace device {
namespace cuda {

constexpr int kBlock2D = 16;
constexpr int kBlock1D = 256;
constexpr int kMaxBlocks = 65535;  // blocks per grid dimension on the oldest devices; larger launches are split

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

// The team of a block kernel K on a GPU: the thread block itself.
template <class K>
class CudaTeam {
public:
  static constexpr int kThreads = K::kThreads;
  template <class T>
  struct Local {
    T value;
    __device__ T& operator[](int) { return value; }
  };

  __device__ CudaTeam(int block, typename K::Shared& shared) : block_(block), shared_(shared) {}
  __device__ int block() const { return block_; }
  __device__ typename K::Shared& shared() const { return shared_; }
  template <class F>
  __device__ void forEachThread(const F& f) const {
    f(static_cast<int>(threadIdx.x));
  }
  __device__ void barrier() const { __syncthreads(); }

private:
  int block_;
  typename K::Shared& shared_;
};

template <class K>
__global__ void kernelTeam(K kernel, int firstBlock) {
  __shared__ typename K::Shared shared;
  kernel(CudaTeam<K>(firstBlock + static_cast<int>(blockIdx.x), shared));
}

template <class K>
void launchTeams(int blocks, const K& kernel) {
  for (int first = 0; first < blocks; first += kMaxBlocks) {
    const int count = blocks - first < kMaxBlocks ? blocks - first : kMaxBlocks;
    kernelTeam<<<count, K::kThreads>>>(kernel, first);
  }
}

}  // namespace cuda
}  // namespace device
