#pragma once

// Clang's thread-safety attributes. With -Wthread-safety clang proves that a
// field marked VQR_GUARDED_BY(mu) is only touched while `mu` is held; other
// compilers see nothing. Take locks through vqr::base::MutexLock (mutex.hpp):
// the standard library's mutex and guards carry no annotations.

#if defined(__clang__)
#define VQR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQR_THREAD_ANNOTATION(x)
#endif

#define VQR_CAPABILITY(name) VQR_THREAD_ANNOTATION(capability(name))
#define VQR_SCOPED_CAPABILITY VQR_THREAD_ANNOTATION(scoped_lockable)
#define VQR_GUARDED_BY(mu) VQR_THREAD_ANNOTATION(guarded_by(mu))
#define VQR_PT_GUARDED_BY(mu) VQR_THREAD_ANNOTATION(pt_guarded_by(mu))
#define VQR_REQUIRES(...) VQR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VQR_EXCLUDES(...) VQR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VQR_ACQUIRE(...) VQR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VQR_RELEASE(...) VQR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VQR_ASSERT_CAPABILITY(mu) VQR_THREAD_ANNOTATION(assert_capability(mu))
#define VQR_NO_THREAD_SAFETY_ANALYSIS VQR_THREAD_ANNOTATION(no_thread_safety_analysis)
