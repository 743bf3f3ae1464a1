// Clang's thread-safety annotations: which lock guards a field, which a function needs, takes or
// lets go of. Checked by the clang build (-Wthread-safety); empty for other compilers.
#pragma once

#if defined(__clang__)
#define TEVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The arguments vanish here, so a wrong lock name in an annotation shows up only in a clang build.
#define TEVO_THREAD_ANNOTATION(x)
#endif

#define TEVO_CAPABILITY(name) TEVO_THREAD_ANNOTATION(capability(name))
#define TEVO_SCOPED_CAPABILITY TEVO_THREAD_ANNOTATION(scoped_lockable)
#define TEVO_GUARDED_BY(lock) TEVO_THREAD_ANNOTATION(guarded_by(lock))
// Guards what the pointer points to, not the pointer itself, which needs TEVO_GUARDED_BY.
#define TEVO_PT_GUARDED_BY(lock) TEVO_THREAD_ANNOTATION(pt_guarded_by(lock))
#define TEVO_REQUIRES(...) TEVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TEVO_REQUIRES_SHARED(...) TEVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TEVO_ACQUIRE(...) TEVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TEVO_ACQUIRE_SHARED(...) TEVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TEVO_TRY_ACQUIRE(...) TEVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Without arguments, on a scoped type's destructor, it releases whatever the scope holds, as in
// ~Guard.
#define TEVO_RELEASE(...) TEVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TEVO_RELEASE_SHARED(...) TEVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TEVO_ASSERT_CAPABILITY(x) TEVO_THREAD_ANNOTATION(assert_capability(x))
#define TEVO_EXCLUDES(...) TEVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TEVO_RETURN_CAPABILITY(x) TEVO_THREAD_ANNOTATION(lock_returned(x))
// Skips the function's own body only; callers are still checked against its other annotations.
#define TEVO_NO_THREAD_SAFETY_ANALYSIS TEVO_THREAD_ANNOTATION(no_thread_safety_analysis)
