// Whether a failed allocation throws std::bad_alloc in this build. Under AddressSanitizer it ends the process
// instead (its operator new reports the failure and aborts), so tests of failed allocations skip there.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TEZMAR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEZMAR_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef TEZMAR_ADDRESS_SANITIZER
#define TEZMAR_REQUIRE_THROWING_ALLOCATOR() \
  GTEST_SKIP() << "AddressSanitizer ends the process on a failed allocation instead of throwing"
#else
#define TEZMAR_REQUIRE_THROWING_ALLOCATOR() static_cast<void>(0)
#endif
