#pragma once
// Marks memory a cache or pool holds for reuse as unaddressable in the sanitizer build, so a
// read through a dropped object is still reported there; nothing elsewhere.

#if defined(__SANITIZE_ADDRESS__)
#define BASE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BASE_ASAN 1
#endif
#endif

#if defined(BASE_ASAN)
#include <sanitizer/asan_interface.h>
#define BASE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define BASE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define BASE_POISON(p, n) ((void)(p), (void)(n))
#define BASE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
