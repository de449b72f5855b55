# Sanitizer and fuzzer builds.
# TEZMAR_SANITIZE lists sanitizers for every host target of the build, for example "address;undefined" or "thread"
# (both run over the test suite in CI). A finding ends the process (ThreadSanitizer's with halt_on_error=1 in
# TSAN_OPTIONS, which scripts/setup.sh sets), so it fails the test or run that made it.
# TEZMAR_FUZZ builds the libFuzzer targets under fuzz/ (clang only), with AddressSanitizer and UBSan unless
# TEZMAR_SANITIZE says otherwise.
set(TEZMAR_SANITIZE "" CACHE STRING "Sanitizers for every host target, e.g. address;undefined")
option(TEZMAR_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)

if(TEZMAR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TEZMAR_FUZZ=ON needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT TEZMAR_SANITIZE)
    set(TEZMAR_SANITIZE address undefined)
  endif()
  # Coverage feedback for libFuzzer in every object; the fuzz targets link its driver.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link>)
endif()

if(TEZMAR_SANITIZE)
  list(JOIN TEZMAR_SANITIZE "," TEZMAR_SANITIZERS)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=${TEZMAR_SANITIZERS};-fno-sanitize-recover=all>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-fno-omit-frame-pointer;-g>")
  add_link_options(-fsanitize=${TEZMAR_SANITIZERS})
endif()
