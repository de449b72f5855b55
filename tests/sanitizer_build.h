// Which sanitizer this build runs under, for the tests whose subject the sanitizer's runtime takes over.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TEZMAR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEZMAR_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TEZMAR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEZMAR_THREAD_SANITIZER 1
#endif
#endif
