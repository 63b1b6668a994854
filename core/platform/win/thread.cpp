// The mutex, the condition and the receiver thread on Windows: a slim lock
// with its condition variable, and threads.
#if defined(_WIN32)

#include "win.h"
#include <process.h>

#include <atomic>
#include <cmath>
#include <new>

#include "../common.h"
#include "../platform.h"

namespace kuvo::platform {

// Mutex ----------------------------------------------------------------------
// A slim reader/writer lock taken exclusively: no system call while it is
// free, and the lock a Windows condition variable sleeps on.

Mutex::~Mutex() { destroy(); }

bool Mutex::create() {
    if (seam.failMutex) return false;
    SRWLOCK* lock = new (std::nothrow) SRWLOCK;
    if (lock == nullptr) return false;
    InitializeSRWLock(lock);
    handle_ = lock;
    return true;
}

void Mutex::destroy() {
    delete static_cast<SRWLOCK*>(handle_);
    handle_ = nullptr;
}

bool Mutex::lock() {
    if (handle_ == nullptr) return false;
    AcquireSRWLockExclusive(static_cast<SRWLOCK*>(handle_));
    return true;
}

void Mutex::unlock() {
    if (handle_ != nullptr) ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(handle_));
}

// Condition ------------------------------------------------------------------

Condition::~Condition() { destroy(); }

bool Condition::create() {
    CONDITION_VARIABLE* c = new (std::nothrow) CONDITION_VARIABLE;
    if (c == nullptr) return false;
    InitializeConditionVariable(c);
    handle_ = c;
    return true;
}

void Condition::destroy() {
    delete static_cast<CONDITION_VARIABLE*>(handle_);
    handle_ = nullptr;
}

void Condition::waitFor(Mutex& held, double seconds) {
    if (handle_ == nullptr || held.handle_ == nullptr || !(seconds > 0)) return;
    // Beyond about 49 days a time-out is no limit in practice.
    DWORD ms = seconds >= 4294967.0 ? INFINITE : DWORD(std::ceil(seconds * 1000.0));
    SleepConditionVariableSRW(static_cast<CONDITION_VARIABLE*>(handle_), static_cast<SRWLOCK*>(held.handle_), ms,
                              0);
}

void Condition::notifyAll() {
    if (handle_ != nullptr) WakeAllConditionVariable(static_cast<CONDITION_VARIABLE*>(handle_));
}

// Thread ---------------------------------------------------------------------

namespace {

// Shared by the Thread object and the thread itself; the last of the two
// to let go frees it, so that a detached thread never touches freed memory.
struct ThreadState {
    HANDLE thread = nullptr;
    HANDLE ended = nullptr;   // set by the thread as its last act
    unsigned id = unsigned(-1);
    void (*entry)(void*) = nullptr;
    void* argument = nullptr;
    std::atomic<int> owners{2};
};

void release(ThreadState* state) {
    if (state->owners.fetch_sub(1) != 1) return;
    CloseHandle(state->ended);
    delete state;
}

unsigned __stdcall threadTrampoline(void* p) {
    ThreadState* state = static_cast<ThreadState*>(p);
    state->entry(state->argument);
    SetEvent(state->ended);
    release(state);
    return 0;
}

void closeState(ThreadState* state) {
    CloseHandle(state->thread);
    release(state);
}

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// The debugger's naming convention: an exception that an attached debugger
// reads and continues; without a debugger nobody reads it, so it is not
// raised. The vectored handler swallows it should the debugger pass it on.
LONG CALLBACK swallowNaming(EXCEPTION_POINTERS* info) {
    return info->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION
                                                              : EXCEPTION_CONTINUE_SEARCH;
}

void nameThread(HANDLE thread, DWORD id, const char* name) {
    wchar_t wide[64];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64) > 0) {
        auto describe = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
        if (describe != nullptr) describe(thread, wide);
    }
    if (!IsDebuggerPresent()) return;
    ULONG_PTR info[4] = {0x1000, ULONG_PTR(name), ULONG_PTR(id), 0};
    void* handler = AddVectoredExceptionHandler(1, swallowNaming);
    if (handler == nullptr) return;
    RaiseException(0x406D1388, 0, 4, info);
    RemoveVectoredExceptionHandler(handler);
}

}  // namespace

Thread::~Thread() { close(); }

bool Thread::start(void (*entry)(void*), void* argument) {
    if (seam.failThreadStart) return false;
    ThreadState* state = new (std::nothrow) ThreadState;
    if (state == nullptr) return false;
    state->entry = entry;
    state->argument = argument;
    state->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uintptr_t h = state->ended ? _beginthreadex(nullptr, 0, threadTrampoline, state, 0, &state->id) : 0;
    if (h == 0) {
        if (state->ended) CloseHandle(state->ended);
        delete state;
        return false;
    }
    state->thread = HANDLE(h);
    handle_ = state;
    return true;
}

// Waits for the thread's end or its last act: a thread ending while the
// library is unloaded cannot finish its exit until the unload has, so the
// event tells that it is done with the engine. After the event the thread
// still runs a few instructions of this library and the system's thread
// exit; it is given kExitGraceMs to finish them, so that the library or the
// process can end right after the engine without cutting a thread short.
// Only an unload, which holds that exit back, waits out the grace.
Thread::Wait Thread::waitFor(int milliseconds) {
    constexpr DWORD kExitGraceMs = 250;
    ThreadState* state = static_cast<ThreadState*>(handle_);
    if (state == nullptr) return Wait::Failed;
    HANDLE both[2] = {state->thread, state->ended};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, DWORD(milliseconds));
    if (r == WAIT_OBJECT_0 + 1) WaitForSingleObject(state->thread, kExitGraceMs);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) {
        closeState(state);
        handle_ = nullptr;
        return Wait::Ended;
    }
    return r == WAIT_TIMEOUT ? Wait::TimedOut : Wait::Failed;
}

void Thread::setName(const char* name) {
    ThreadState* state = static_cast<ThreadState*>(handle_);
    if (state != nullptr) nameThread(state->thread, state->id, name);
}

void Thread::close() {
    ThreadState* state = static_cast<ThreadState*>(handle_);
    if (state == nullptr) return;
    closeState(state);
    handle_ = nullptr;
}

// Windows keeps thread names apart from the process's name, so the main
// thread is named too.
void nameCallingThread(const char* name) { nameThread(GetCurrentThread(), DWORD(-1), name); }

}  // namespace kuvo::platform

#endif  // _WIN32
