# CUDA variant: nvcc compiles the kernel sources in gpu/<stage>/ and the CUDA backend in gpu/device/cuda/; the
# library links the CUDA runtime and cuBLAS. Without a GPU at run time the same build uses the host backend.
if(NOT TEZMAR_CUDA)
  return()
endif()

# Fixed architectures the installed toolkit builds for ("native" would need a GPU at build time).
if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
  set(CMAKE_CUDA_ARCHITECTURES 75 80 86 89 90)
endif()
include(CheckLanguage)
check_language(CUDA)
if(NOT CMAKE_CUDA_COMPILER)
  message(FATAL_ERROR "TEZMAR_CUDA=ON needs the CUDA toolkit's nvcc (on the PATH or as CMAKE_CUDA_COMPILER)")
endif()
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

file(GLOB TEZMAR_KERNEL_SOURCES CONFIGURE_DEPENDS gpu/*/*.cpp)
set_source_files_properties(${TEZMAR_KERNEL_SOURCES} PROPERTIES LANGUAGE CUDA)
# Every library source that launches kernels must be among them.
include(cmake/launch_check.cmake)
tezmar_check_launch_sources(${CMAKE_CURRENT_SOURCE_DIR} "${TEZMAR_SOURCES}" "${TEZMAR_KERNEL_SOURCES}")
file(GLOB TEZMAR_CUDA_SOURCES CONFIGURE_DEPENDS gpu/device/cuda/*.cu)
target_sources(tezmar PRIVATE ${TEZMAR_CUDA_SOURCES})

# The constant tables are defined once (gpu/device/cuda/CudaOps.cu) and used by kernels of every unit: relocatable
# device code, linked on the device side inside the library so that its users need no CUDA step.
set_target_properties(tezmar PROPERTIES CUDA_ARCHITECTURES "${CMAKE_CUDA_ARCHITECTURES}"
  CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS ON)
target_compile_definitions(tezmar PUBLIC TEZMAR_WITH_CUDA)

# Same numerics as the host build: no contraction into fused multiply-adds on either side.
set(TEZMAR_CUDA_HOST_FLAGS ${TEZMAR_HOST_FLAGS})
list(JOIN TEZMAR_CUDA_HOST_FLAGS "," TEZMAR_CUDA_HOST_FLAGS)
target_compile_options(tezmar PRIVATE
  $<$<COMPILE_LANGUAGE:CUDA>:-fmad=false --expt-relaxed-constexpr --extended-lambda -Xcompiler=${TEZMAR_CUDA_HOST_FLAGS}>)
target_link_libraries(tezmar PUBLIC CUDA::cudart CUDA::cublas)
