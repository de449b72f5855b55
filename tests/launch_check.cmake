# The configure-time check that every source launching kernels is compiled by nvcc, on a small tree written
# here: a stage header that includes the launch header, a kernel source using it, and sources outside gpu/ that
# reach the launch header directly, through the stage header, or not at all.
#   cmake -DCHECK=<cmake/launch_check.cmake> -DWORK=<scratch folder> -P launch_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/gpu/device/Launch.h "#pragma once\n")
file(WRITE ${WORK}/gpu/stage/Stage_kernel.h "#pragma once\n#include \"gpu/device/Launch.h\"\n")
file(WRITE ${WORK}/gpu/stage/Stage.cpp "#include \"gpu/stage/Stage_kernel.h\"\n")
file(WRITE ${WORK}/core/Direct.cpp "#include <vector>\n#include \"gpu/device/Launch.h\"\n")
file(WRITE ${WORK}/core/Indirect.cpp "#include \"gpu/stage/Stage_kernel.h\"\n")
file(WRITE ${WORK}/core/Plain.cpp "#include \"gpu/device/Device.h\"\n// gpu/device/Launch.h is named, not included\n")

# Case: sources (beside the kernel source) | "" when accepted, else the source the check must name.
set(cases "core/Plain.cpp|" "core/Direct.cpp|core/Direct.cpp" "core/Plain.cpp,core/Indirect.cpp|core/Indirect.cpp")
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 extra)
  list(LENGTH parts n)
  set(named "")
  if(n GREATER 1)
    list(GET parts 1 named)
  endif()
  string(REPLACE "," ";" extra "${extra}")
  set(sources ${WORK}/gpu/stage/Stage.cpp)
  foreach(s ${extra})
    list(APPEND sources ${WORK}/${s})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} "-DSOURCES=${sources}"
                          "-DKERNEL_SOURCES=${WORK}/gpu/stage/Stage.cpp" -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # the message comes wrapped
  string(FIND "${output}" "${WORK}/${named} launches kernels but is not compiled by nvcc" at)
  if(named STREQUAL "")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "check refused ${extra}: ${output}")
    endif()
  elseif(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "check let ${named} through (status ${status}): ${output}")
  endif()
endforeach()
