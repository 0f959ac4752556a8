#pragma once
// Which sanitizer a build runs under, asked the same way of g++ (which
// defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__) and of clang (which
// answers __has_feature instead): QV_ASAN and QV_TSAN, 1 or 0.

#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ASAN 1
#endif
#endif
#ifndef QV_ASAN
#define QV_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define QV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN 1
#endif
#endif
#ifndef QV_TSAN
#define QV_TSAN 0
#endif
