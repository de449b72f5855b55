// The instruction sets of the host's hand-written vector loops. A native build compiles them for the build
// machine. A portable x86-64 build (TEZMAR_HOST_CLONES) compiles each file that holds them once more per x86-64
// level, through a small wrapper beside it (<file>_avx2.cpp for x86-64-v3, <file>_avx512.cpp for x86-64-v4), and
// the file's entry point runs the copy for the widest level that the machine has. Every copy does the same
// operations on every element, so all of them give the same bits.
//
// Such a file includes every header first, then puts its code between TZ_VECTOR_BEGIN and TZ_VECTOR_END, in the
// namespace TZ_VECTOR_NS of its copy. Inside, TZ_AVX2, TZ_AVX512 and TZ_BMI2 tell which vector forms to compile:
// the compiler's own __AVX2__, __AVX512F__ and __BMI2__ follow the command line, not the copy's target. Headers
// stay outside the region, so that the inline functions and templates they define are compiled for the base level
// in every copy.
#pragma once

#if defined(TZ_VECTOR_COPY)  // set by a wrapper: 3 for x86-64-v3, 4 for x86-64-v4
#if TZ_VECTOR_COPY == 4
#define TZ_VECTOR_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"arch=x86-64-v4\")")
#define TZ_VECTOR_NS avx512
#define TZ_AVX512 1
#else
#define TZ_VECTOR_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"arch=x86-64-v3\")")
#define TZ_VECTOR_NS avx2
#endif
#define TZ_AVX2 1
#define TZ_BMI2 1
#define TZ_VECTOR_END _Pragma("GCC pop_options")
#else
#define TZ_VECTOR_BEGIN
#define TZ_VECTOR_END
#define TZ_VECTOR_NS compiled  // the copy of the build's own target
#if defined(__AVX512F__)
#define TZ_AVX512 1
#endif
#if defined(__AVX2__) && defined(__FMA__)
#define TZ_AVX2 1
#endif
#if defined(__BMI2__)
#define TZ_BMI2 1
#endif
#endif

// For a file's entry points, outside the region: TZ_VECTOR_COPIES(declarations) declares the functions of the
// other copies (inside the namespace that holds TZ_VECTOR_NS), and TZ_COPY_FOR_LEVEL(name) names the copy of
// function `name` for the level that runs.
#if defined(TEZMAR_HOST_CLONES)
#define TZ_VECTOR_COPIES(...) \
  namespace avx2 {            \
  __VA_ARGS__                 \
  }                           \
  namespace avx512 {          \
  __VA_ARGS__                 \
  }
#define TZ_COPY_FOR_LEVEL(name) ::device::host::copyForLevel(compiled::name, avx2::name, avx512::name)
#else
#define TZ_VECTOR_COPIES(...)
#define TZ_COPY_FOR_LEVEL(name) compiled::name
#endif

namespace device {
namespace host {

// Whether this build holds the copies per level.
#if defined(TEZMAR_HOST_CLONES)
constexpr bool kVectorCopies = true;
#else
constexpr bool kVectorCopies = false;
#endif

enum class VectorLevel { Base, Avx2, Avx512 };

// The level whose copies run: in a build with copies the machine's widest (x86-64-v4: Avx512, x86-64-v3: Avx2) or
// a lower one set by setVectorLevel; Base in other builds, which run the one copy compiled for their target.
VectorLevel vectorLevel();
// Test hook: runs the copies of `level`, or of the machine's level where that is lower.
void setVectorLevel(VectorLevel level);
// The machine's widest level: copies above it must never run, not even to release what they hold.
VectorLevel machineVectorLevel();

// Of a function's copies, the one for the level that runs.
template <class F>
F* copyForLevel(F* compiled, F* avx2, F* avx512) {
  switch (vectorLevel()) {
    case VectorLevel::Avx512:
      return avx512;
    case VectorLevel::Avx2:
      return avx2;
    case VectorLevel::Base:
      break;
  }
  return compiled;
}

}  // namespace host
}  // namespace device
