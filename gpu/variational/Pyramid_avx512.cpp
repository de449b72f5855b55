// The pyramid resampling's copy for x86-64-v4 machines in portable builds (gpu/device/host/VectorLevel.h).
#if defined(TEZMAR_HOST_CLONES)
#define TZ_VECTOR_COPY 4
#include "gpu/variational/Pyramid.cpp"
#endif
