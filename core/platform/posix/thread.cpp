// The mutex, the condition and the receiver thread on POSIX systems:
// pthreads, with Linux's timed join and thread names.
#if !defined(_WIN32)

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <new>

#include "../common.h"
#include "../platform.h"

namespace kuvo::platform {

// Mutex ----------------------------------------------------------------------

Mutex::~Mutex() { destroy(); }

// A set seam.failMutex makes creation fail on purpose. handle_ is set only after
// pthread_mutex_init succeeds, so after a failed create, lock returns false and unlock and destroy
// do nothing.
bool Mutex::create() {
    if (seam.failMutex) return false;
    pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr || pthread_mutex_init(m, nullptr) != 0) {
        delete m;
        return false;
    }
    handle_ = m;
    return true;
}

void Mutex::destroy() {
    if (handle_ == nullptr) return;
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(handle_);
    pthread_mutex_destroy(m);
    delete m;
    handle_ = nullptr;
}

bool Mutex::lock() {
    return handle_ != nullptr && pthread_mutex_lock(static_cast<pthread_mutex_t*>(handle_)) == 0;
}

void Mutex::unlock() {
    if (handle_ != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(handle_));
}

// Condition ------------------------------------------------------------------

namespace {
// An absolute time on the monotonic clock, `seconds` from now.
timespec monotonicDeadline(double seconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Splits seconds into whole and fraction and adds each to the current time; since both parts
    // stay below one second, one carry is enough. Example: now 10 s + 0.5e9 ns and 2.7 s gives 12
    // s + 1.2e9 ns, carried to 13 s + 0.2e9 ns.
    double whole = std::floor(seconds);
    t.tv_sec += time_t(whole);
    t.tv_nsec += long((seconds - whole) * 1e9);
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}
}  // namespace

Condition::~Condition() { destroy(); }

bool Condition::create() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    pthread_cond_t* c = new (std::nothrow) pthread_cond_t;
    // The condition must time its waits on CLOCK_MONOTONIC, because waitFor builds its deadline on
    // that clock; a clock change then cannot stretch or cut a wait. The attributes are destroyed
    // on success and on failure alike.
    bool ok = c != nullptr && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(c, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!ok) {
        delete c;
        return false;
    }
    handle_ = c;
    return true;
}

void Condition::destroy() {
    if (handle_ == nullptr) return;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(handle_);
    pthread_cond_destroy(c);
    delete c;
    handle_ = nullptr;
}

void Condition::waitFor(Mutex& held, double seconds) {
    // Zero, negative or NaN seconds return at once without waiting. The caller must hold `held`.
    // Neither a time-out nor a spurious wake is reported, so the caller rechecks its predicate.
    if (handle_ == nullptr || held.handle_ == nullptr || !(seconds > 0)) return;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(handle_);
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(held.handle_);
    // Beyond about three years a time-out is no limit in practice.
    if (seconds > 1e8) {
        pthread_cond_wait(c, m);
        return;
    }
    timespec deadline = monotonicDeadline(seconds);
    pthread_cond_timedwait(c, m, &deadline);
}

void Condition::notifyAll() {
    if (handle_ != nullptr) pthread_cond_broadcast(static_cast<pthread_cond_t*>(handle_));
}

// Thread ---------------------------------------------------------------------

namespace {
struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

void* threadTrampoline(void* p) {
    // The start block is copied and freed before entry runs, so the new thread owns it; start
    // frees it itself only when pthread_create fails.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.entry(start.argument);
    return nullptr;
}
}  // namespace

Thread::~Thread() { close(); }

bool Thread::start(void (*entry)(void*), void* argument) {
    if (seam.failThreadStart) return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument};
    pthread_t* t = new (std::nothrow) pthread_t;
    // Either allocation may be null here; deleting a null pointer does nothing.
    if (start == nullptr || t == nullptr || pthread_create(t, nullptr, threadTrampoline, start) != 0) {
        delete start;
        delete t;
        return false;
    }
    handle_ = t;
    return true;
}

// pthread_timedjoin_np: a GNU extension (Linux).
Thread::Wait Thread::waitFor(int milliseconds) {
    if (handle_ == nullptr) return Wait::Failed;
    timespec deadline;
    // pthread_timedjoin_np measures its deadline on CLOCK_REALTIME, unlike the condition's.
    // Example: 2500 ms adds 2 s and 500000000 ns.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_t* t = static_cast<pthread_t*>(handle_);
    int r = pthread_timedjoin_np(*t, nullptr, &deadline);
    // Only a join that succeeds frees the handle, so a later close does nothing. A timed-out wait
    // keeps it for another try.
    if (r == 0) {
        delete t;
        handle_ = nullptr;
        return Wait::Ended;
    }
    return r == ETIMEDOUT ? Wait::TimedOut : Wait::Failed;
}

namespace {
// Linux allows thread names of 15 characters.
void setThreadName(pthread_t thread, const char* name) {
    char shortName[16];
    // strncpy does not terminate a name of 15 characters or more, so byte 15 is set explicitly;
    // longer names are cut.
    std::strncpy(shortName, name, 15);
    shortName[15] = 0;
    pthread_setname_np(thread, shortName);
}
}  // namespace

void Thread::setName(const char* name) {
    if (handle_ != nullptr) setThreadName(*static_cast<pthread_t*>(handle_), name);
}

void Thread::close() {
    if (handle_ == nullptr) return;
    pthread_t* t = static_cast<pthread_t*>(handle_);
    // Detaching a thread that was never joined lets the system free it once it ends; the
    // destructor calls this.
    pthread_detach(*t);
    delete t;
    handle_ = nullptr;
}

void nameCallingThread(const char* name) {
    // On Linux the main thread's name is the process's name in ps and top.
    if (long(syscall(SYS_gettid)) == long(getpid())) return;
    // Only reached off the main thread, where gettid differs from the process id.
    setThreadName(pthread_self(), name);
}

}  // namespace kuvo::platform

#endif  // !_WIN32
