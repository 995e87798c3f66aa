#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety): they
// state which lock guards which members and which functions take, release or
// need a lock, so the compiler checks them. Other compilers ignore them.
//
//   Mutex m_lock;
//   int m_count SAL_GUARDED_BY(m_lock);    // read or written only with m_lock held
//   void addLocked() SAL_REQUIRES(m_lock); // caller holds m_lock
//
// A function whose locking the analysis cannot follow (a lock taken in one
// function and released in another) carries SAL_NO_THREAD_SAFETY_ANALYSIS
// with a comment saying why.

#if defined(__clang__)
#define SAL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SAL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability).
#define SAL_CAPABILITY(name) SAL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime (a scoped guard).
#define SAL_SCOPED_CAPABILITY SAL_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define SAL_GUARDED_BY(lock) SAL_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose pointee is used only with the lock held.
#define SAL_PT_GUARDED_BY(lock) SAL_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the locks.
#define SAL_REQUIRES(...) SAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks (the object itself when none is named).
#define SAL_ACQUIRE(...) SAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the locks (the object itself when none is named).
#define SAL_RELEASE(...) SAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the locks when it answers the given value.
#define SAL_TRY_ACQUIRE(...) SAL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define SAL_EXCLUDES(...) SAL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function answers a reference to the lock.
#define SAL_RETURN_CAPABILITY(x) SAL_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips this function.
#define SAL_NO_THREAD_SAFETY_ANALYSIS SAL_THREAD_ANNOTATION(no_thread_safety_analysis)
