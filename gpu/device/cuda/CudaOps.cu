// CUDA backend: device memory and copies through the CUDA runtime, the constant tables as __constant__ symbols,
// dot products through cuBLAS. Used when the process finds a GPU; otherwise cudaOps() is null and the host
// backend runs everything.
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include "gpu/device/Ops.h"
#include "gpu/device/Tables.h"

namespace device {

__constant__ float devfilt[kFiltSize];
__constant__ float devFilter[kFilterSize];

namespace {

cudaMemcpyKind kindOf(CopyKind kind) {
  switch (kind) {
    case CopyKind::HostToDevice:
      return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToHost:
      return cudaMemcpyDeviceToHost;
    default:
      return cudaMemcpyDeviceToDevice;
  }
}

Status cudaInit() { return cudaFree(nullptr); }

Status cudaMallocPitchOp(void** ptr, size_t* pitchBytes, size_t widthBytes, size_t height) {
  return cudaMallocPitch(ptr, pitchBytes, widthBytes, height);
}

Status cudaMallocOp(void** ptr, size_t bytes) { return cudaMalloc(ptr, bytes); }

Status cudaFreeOp(void* ptr) { return cudaFree(ptr); }

Status cudaMemsetOp(void* ptr, int value, size_t bytes) { return cudaMemset(ptr, value, bytes); }

Status cudaMemcpyOp(void* dst, const void* src, size_t bytes, CopyKind kind) {
  return cudaMemcpy(dst, src, bytes, kindOf(kind));
}

Status cudaMemcpy2DOp(void* dst, size_t dstPitchBytes, const void* src, size_t srcPitchBytes, size_t widthBytes,
                      size_t height, CopyKind kind) {
  return cudaMemcpy2D(dst, dstPitchBytes, src, srcPitchBytes, widthBytes, height, kindOf(kind));
}

// The runtime checks the size against the symbol, so a copy beyond the table's end fails with an error status.
Status cudaCopyToTable(Table table, const float* values, size_t count) {
  const size_t bytes = count * sizeof(float);
  return table == Table::Filt ? cudaMemcpyToSymbol(devfilt, values, bytes, 0, cudaMemcpyHostToDevice)
                              : cudaMemcpyToSymbol(devFilter, values, bytes, 0, cudaMemcpyHostToDevice);
}

Status cudaSynchronize() { return cudaDeviceSynchronize(); }

Status cudaLastError() { return cudaGetLastError(); }

const char* cudaErrorText(Status s) { return cudaGetErrorString(static_cast<cudaError_t>(s)); }

void checkBlas(cublasStatus_t status, int line) {
  if (status != CUBLAS_STATUS_SUCCESS) reportRuntimeError("CudaOps", line, cublasGetStatusString(status));
}

// The handle is created on the first dot product and lives until the process ends.
cublasHandle_t blasHandle() {
  static cublasHandle_t handle = [] {
    cublasHandle_t h = nullptr;
    checkBlas(cublasCreate(&h), __LINE__);
    return h;
  }();
  return handle;
}

// With the default host pointer mode the call returns once the result is on the host.
float cudaDot(int n, const float* x, const float* y) {
  float result = 0.0f;
  checkBlas(cublasSdot(blasHandle(), n, x, 1, y, 1, &result), __LINE__);
  return result;
}

bool gpuPresent() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

}  // namespace

const Ops* cudaOps() {
  static const Ops ops = {
      "cuda",         cudaInit,        cudaMallocPitchOp, cudaMallocOp,  cudaFreeOp,    cudaMemsetOp, cudaMemcpyOp,
      cudaMemcpy2DOp, cudaCopyToTable, cudaSynchronize,   cudaLastError, cudaErrorText, cudaDot};
  static const bool present = gpuPresent();
  return present ? &ops : nullptr;
}

}  // namespace device
