// Clang's thread-safety annotations. With clang and -Wthread-safety the
// compiler checks that guarded state is touched only with its mutex held
// (scripts/check-threads.sh runs that check over the whole tree); with g++
// they expand to nothing.
#pragma once

#if defined(__clang__)
#define DOVRANE_TSA(x) __attribute__((x))
#else
#define DOVRANE_TSA(x)
#endif

#define CAPABILITY(x) DOVRANE_TSA(capability(x))
#define SCOPED_CAPABILITY DOVRANE_TSA(scoped_lockable)
#define GUARDED_BY(x) DOVRANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) DOVRANE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DOVRANE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DOVRANE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DOVRANE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DOVRANE_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DOVRANE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DOVRANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DOVRANE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DOVRANE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DOVRANE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DOVRANE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DOVRANE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DOVRANE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) DOVRANE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DOVRANE_TSA(no_thread_safety_analysis)
