// The attributes of the host's hot loops. Portable builds (no -march for the build machine) compile them once per
// x86-64 level and run the copy for the widest vector units the machine has: the copies for AVX2 and AVX-512
// turn fmaf into one instruction and use the wide vectors, where the base copy calls the maths library per
// element. Every copy does the same operations on every element, so all of them give the same bits. Each copy is
// flattened (every call inlined into it), so that the whole loop body is in the copy's instruction set.
#pragma once

#if defined(TEZMAR_HOST_CLONES)
#define TZ_HOST_CLONED __attribute__((flatten, target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

// On the hot functions of a file. A file compiled once per level (VectorLevel.h) compiles its functions for that
// level instead.
#if defined(TEZMAR_HOST_CLONES) && !defined(TZ_VECTOR_COPY)
#define TZ_HOST_CLONES TZ_HOST_CLONED
#else
#define TZ_HOST_CLONES
#endif

// The row loops of the launches: cloned as above, and flattened in every build, so that the kernel is inlined
// into its loop over x and vectorised with it (left to the inliner, the larger kernels stay calls). Being
// templates of a header, they are compiled for the base level in a per-level copy too, so they keep their clones.
#if defined(TEZMAR_HOST_CLONES)
#define TZ_HOST_ROWS TZ_HOST_CLONED
#else
#define TZ_HOST_ROWS __attribute__((flatten))
#endif
