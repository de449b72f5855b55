// The constant tables devfilt (convolution taps) and devFilter (descriptor smoothing taps), reached by kernels
// through one accessor each: the __constant__ copy on a GPU, the host copy otherwise.
#pragma once

#include "gpu/device/Device.h"

namespace device {

extern float hostFilt[kFiltSize];
extern float hostFilter[kFilterSize];
#if defined(__CUDACC__)
extern __constant__ float devfilt[kFiltSize];
extern __constant__ float devFilter[kFilterSize];
#endif

TZ_HD inline const float* filtTable() {
#if defined(__CUDA_ARCH__)
  return devfilt;
#else
  return hostFilt;
#endif
}

TZ_HD inline const float* filterTable() {
#if defined(__CUDA_ARCH__)
  return devFilter;
#else
  return hostFilter;
#endif
}

}  // namespace device
