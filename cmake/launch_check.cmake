# The CUDA variant compiles the kernel sources (gpu/<stage>/*.cpp) with nvcc. A library source built by the host
# compiler that launches kernels would run them on the host backend only (and end with the runtime-error report
# when the CUDA backend is active), so configuring refuses it. A source launches kernels when it includes the
# launch header gpu/device/Launch.h, directly or through headers of the project.
#
# Script mode, for the tests: cmake -DROOT=<project root> "-DSOURCES=<list>" "-DKERNEL_SOURCES=<list>" -P <this file>
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(tezmar_check_launch_sources root sources kernel_sources)
  file(GLOB_RECURSE headers ${root}/core/*.h ${root}/flow/*.h ${root}/gpu/*.h ${root}/gpu/*.cuh ${root}/io/*.h
       ${root}/pipeline/*.h)
  # The headers that reach the launch header, grown until no further header includes one of them.
  set(launching gpu/device/Launch.h)
  set(grown TRUE)
  while(grown)
    set(grown FALSE)
    list(JOIN launching "|" pattern)
    string(REPLACE "." "\\." pattern "${pattern}")
    foreach(header ${headers})
      file(RELATIVE_PATH name ${root} ${header})
      if(NOT name IN_LIST launching)
        file(STRINGS ${header} hit REGEX "#include \"(${pattern})\"")
        if(hit)
          list(APPEND launching ${name})
          set(grown TRUE)
        endif()
      endif()
    endforeach()
  endwhile()
  list(JOIN launching "|" pattern)
  string(REPLACE "." "\\." pattern "${pattern}")
  foreach(src ${sources})
    file(STRINGS ${src} hit REGEX "#include \"(${pattern})\"")
    if(hit AND NOT src IN_LIST kernel_sources)
      message(FATAL_ERROR "${src} launches kernels but is not compiled by nvcc: move it under gpu/<stage>/")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tezmar_check_launch_sources(${ROOT} "${SOURCES}" "${KERNEL_SOURCES}")
endif()
