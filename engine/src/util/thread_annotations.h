// Lock annotations for Clang's thread safety analysis (-Wthread-safety):
// a lock type is marked a CAPABILITY, the fields it protects GUARDED_BY it,
// and each function says whether it needs the lock held (REQUIRES), takes
// or lets go of it (ACQUIRE, RELEASE), or must be called without it
// (EXCLUDES).  The analysis then checks every access and every call at
// compile time.  On a compiler without the attributes every macro is
// empty, so the annotations cost nothing and change nothing.
//
// The analysis follows a lock only within one function: a lambda run under
// the lock states it needs the lock (REQUIRES on the lambda), and a
// function that takes the lock in one call and lets go of it in another
// (the fork handlers) is left out with NO_THREAD_SAFETY_ANALYSIS.
#pragma once

#if defined(__clang__)
#define ISAM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ISAM_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `name` appears in the warnings.
#define CAPABILITY(name) ISAM_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock from its constructor to its destructor.
#define SCOPED_CAPABILITY ISAM_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(lock) ISAM_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) ISAM_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the lock(s), and still holds them on return.
#define REQUIRES(...) ISAM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock(s) (with no argument in a lock type: itself).
#define ACQUIRE(...) ISAM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of the lock(s).
#define RELEASE(...) ISAM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) ISAM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock, for annotations elsewhere.
#define RETURN_CAPABILITY(x) ISAM_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips this function (the reason stands beside each use).
#define NO_THREAD_SAFETY_ANALYSIS ISAM_THREAD_ANNOTATION(no_thread_safety_analysis)
