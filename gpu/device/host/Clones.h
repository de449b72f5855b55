// Portable builds (no -march for the build machine) compile the host's hot loops once per x86-64 level and run
// the copy for the widest vector units the machine has: the copies for AVX2 and AVX-512 turn fmaf into one
// instruction and use the wide vectors, where the base copy calls the maths library per element. Every copy does
// the same operations on every element, so all of them give the same bits.
#pragma once

#if defined(TEZMAR_HOST_CLONES)
#define TZ_HOST_CLONES __attribute__((flatten, target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TZ_HOST_CLONES
#endif
