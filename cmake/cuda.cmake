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
# A launch from a source that nvcc does not compile would run only on the host backend: every library source
# that includes the launch header must be among the kernel sources.
foreach(src ${TEZMAR_SOURCES})
  file(STRINGS ${src} launches REGEX "#include \"gpu/device/(Launch|StencilLaunch)\\.h\"")
  list(FIND TEZMAR_KERNEL_SOURCES ${src} found)
  if(launches AND found EQUAL -1)
    message(FATAL_ERROR "${src} launches kernels but is not compiled by nvcc: move it under gpu/<stage>/")
  endif()
endforeach()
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
