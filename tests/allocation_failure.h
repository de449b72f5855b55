// Whether a failed allocation throws std::bad_alloc in this build. Under AddressSanitizer and ThreadSanitizer it
// ends the process instead (their operator new reports the failure and aborts), so tests of failed allocations
// skip there.
#pragma once

#include "sanitizer_build.h"

#if defined(TEZMAR_ADDRESS_SANITIZER) || defined(TEZMAR_THREAD_SANITIZER)
#define TEZMAR_REQUIRE_THROWING_ALLOCATOR() \
  GTEST_SKIP() << "the sanitizer ends the process on a failed allocation instead of throwing"
#else
#define TEZMAR_REQUIRE_THROWING_ALLOCATOR() static_cast<void>(0)
#endif
