// Lock annotations checked by Clang's -Wthread-safety: a member marked
// GUARDED_BY(mu) read or written without `mu` held, or a function marked
// REQUIRES(mu) called without it, fails the Clang builds. Other compilers
// see nothing. Each macro is defined only where nothing else defined it, so
// a third-party header with the same names cannot clash with this one.
#pragma once

#if defined(__clang__)
#define QL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QL_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#ifndef CAPABILITY
#define CAPABILITY(name) QL_THREAD_ANNOTATION(capability(name))
#endif

// An RAII class that holds a lock for its lifetime.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QL_THREAD_ANNOTATION(scoped_lockable)
#endif

// The member is read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QL_THREAD_ANNOTATION(guarded_by(x))
#endif

// What the pointer (or smart pointer) points to is used only with the lock
// held; the pointer itself is not guarded.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// The caller must hold the lock, and still holds it on return.
#ifndef REQUIRES
#define REQUIRES(...) QL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// The caller must not hold the lock: the function takes it.
#ifndef EXCLUDES
#define EXCLUDES(...) QL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// The function returns with the lock held that it was called without.
#ifndef ACQUIRE
#define ACQUIRE(...) QL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

// The function returns without the lock it was called with.
#ifndef RELEASE
#define RELEASE(...) QL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// The function takes the lock when it returns `result` (true or false).
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) QL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// The function checks at run time that the lock is held; after the call the
// analysis takes it as held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) QL_THREAD_ANNOTATION(assert_capability(x))
#endif

// The function returns a reference to the lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) QL_THREAD_ANNOTATION(lock_returned(x))
#endif

// The function is left unchecked; say why where it is used.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
