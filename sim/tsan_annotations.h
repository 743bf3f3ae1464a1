// ThreadSanitizer's annotations for locks built on other primitives; empty in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro, Clang through __has_feature.
#define TEVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Tested in a nested #if, because a preprocessor without __has_feature could not parse it in the
// condition that checks for its existence.
#define TEVO_TSAN 1
#endif
#endif

#if defined(TEVO_TSAN)
#include <sanitizer/tsan_interface.h>
// The reentrant flag tells the sanitizer that the owning thread may lock again without a
// double-lock report.
#define TEVO_TSAN_MUTEX_CREATE(m) __tsan_mutex_create((m), __tsan_mutex_write_reentrant)
#define TEVO_TSAN_MUTEX_DESTROY(m) __tsan_mutex_destroy((m), 0)
#define TEVO_TSAN_PRE_LOCK(m, f) __tsan_mutex_pre_lock((m), (f))
#define TEVO_TSAN_POST_LOCK(m, f) __tsan_mutex_post_lock((m), (f), 0)
#define TEVO_TSAN_PRE_UNLOCK(m) __tsan_mutex_pre_unlock((m), 0)
#define TEVO_TSAN_POST_UNLOCK(m) __tsan_mutex_post_unlock((m), 0)
#define TEVO_TSAN_PRE_DIVERT(m) __tsan_mutex_pre_divert((m), 0)
#define TEVO_TSAN_POST_DIVERT(m) __tsan_mutex_post_divert((m), 0)
#define TEVO_TSAN_TRY_LOCK __tsan_mutex_try_lock
#define TEVO_TSAN_TRY_LOCK_FAILED __tsan_mutex_try_lock_failed
#else
// The empty forms drop their arguments unevaluated, so an argument must not carry a side effect
// the program needs.
#define TEVO_TSAN_MUTEX_CREATE(m) ((void)0)
#define TEVO_TSAN_MUTEX_DESTROY(m) ((void)0)
#define TEVO_TSAN_PRE_LOCK(m, f) ((void)0)
#define TEVO_TSAN_POST_LOCK(m, f) ((void)0)
#define TEVO_TSAN_PRE_UNLOCK(m) ((void)0)
#define TEVO_TSAN_POST_UNLOCK(m) ((void)0)
#define TEVO_TSAN_PRE_DIVERT(m) ((void)0)
#define TEVO_TSAN_POST_DIVERT(m) ((void)0)
// Zero leaves a flag expression unchanged when it is or-ed in.
#define TEVO_TSAN_TRY_LOCK 0u
#define TEVO_TSAN_TRY_LOCK_FAILED 0u
#endif
