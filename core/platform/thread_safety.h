// Clang's thread safety annotations: with clang, -Wthread-safety checks that
// what a mutex guards is touched only with the mutex held. Other compilers
// see nothing.
#ifndef KUVO_THREAD_SAFETY_H
#define KUVO_THREAD_SAFETY_H

#if defined(__clang__)
#define KUVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KUVO_THREAD_ATTRIBUTE(x)
#endif

#define KUVO_CAPABILITY(name) KUVO_THREAD_ATTRIBUTE(capability(name))
#define KUVO_SCOPED_CAPABILITY KUVO_THREAD_ATTRIBUTE(scoped_lockable)
#define KUVO_GUARDED_BY(m) KUVO_THREAD_ATTRIBUTE(guarded_by(m))
#define KUVO_REQUIRES(...) KUVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KUVO_ACQUIRE(...) KUVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KUVO_RELEASE(...) KUVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define KUVO_TRY_ACQUIRE(...) KUVO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define KUVO_NO_THREAD_SAFETY_ANALYSIS KUVO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // KUVO_THREAD_SAFETY_H
