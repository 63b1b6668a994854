// Kuvowait: a host thread sleeps until one of its sockets has a complete
// message queued. The receiver thread wakes it when it queues one, a close
// wakes it when none of its sockets is held any more, and the engine's
// destruction ends every wait before anything is torn down.
#include <algorithm>

#include "engine.h"

namespace kuvo {
namespace {

// How long a waiter looks for a message before it sleeps, and how recent
// the last queued message must be for that to be worth it: only while
// messages flow, so that a long idle wait in slices costs no CPU.
constexpr double kSpinSeconds = 50e-6;
constexpr double kRecentSeconds = 0.01;

// Writes each handle's queued messages; returns how many handles have any.
// `held` tells whether the engine still holds at least one of them.
int lookQueued(const std::map<SocketHandle, SocketStats>& table, const SocketHandle* handles, uint32_t count,
               uint64_t* queued, bool& held) {
    int ready = 0;
    held = false;
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = table.find(handles[i]);
        bool holds = entry != table.end() && !entry->second.closing;
        queued[i] = holds ? entry->second.queuedMessages : 0;
        held = held || holds;
        if (queued[i] > 0) ++ready;
    }
    return ready;
}

}  // namespace

int UdpEngine::waitForMessages(const SocketHandle* handles, uint32_t count, double timeoutSeconds,
                               uint64_t* queued) {
    const double deadline = platform::steadyTime() + timeoutSeconds;   // +infinity stays
    EngineLock lock(engineMutex);
    bool held = false;
    int ready = lookQueued(shared.statsTable, handles, count, queued, held);
    // Without the mutex no receiver thread runs: nothing can arrive.
    if (!engineMutex.exists() || !messageQueued.exists()) return ready;

    ++shared.waiters;
    if (ready == 0 && held && lookBeforeSleeping(lock, timeoutSeconds))
        ready = lookQueued(shared.statsTable, handles, count, queued, held);
    while (ready == 0 && held && !shared.waitsEnded) {
        double left = deadline - platform::steadyTime();
        if (!(left > 0)) break;
        messageQueued.waitFor(engineMutex, left);
        ready = lookQueued(shared.statsTable, handles, count, queued, held);
    }
    if (shared.waitsEnded) {
        for (uint32_t i = 0; i < count; ++i) queued[i] = 0;
        ready = 0;
    }
    if (--shared.waiters == 0 && shared.waitsEnded) messageQueued.notifyAll();   // the destructor waits for this
    return ready;
}

// A reply often comes within microseconds: while messages flow, a waiter
// looks for one a moment before it sleeps, yielding the processor meanwhile,
// so that the message is not met by a sleep and a wake-up. True when it
// looked; the lock is held again on return.
bool UdpEngine::lookBeforeSleeping(EngineLock& lock, double timeoutSeconds) {
    if (!(timeoutSeconds > 0) ||
        platform::systemTime() - lockFree.lastQueueTime.load(std::memory_order_relaxed) >= kRecentSeconds)
        return false;
    const uint64_t seen = lockFree.queueEvents.load(std::memory_order_relaxed);
    lock.release();
    lookBriefly(std::min(timeoutSeconds, kSpinSeconds),
                [&] { return lockFree.queueEvents.load(std::memory_order_relaxed) != seen; });
    lock.acquire();
    return true;
}

void UdpEngine::wakeWaiters() {
    if (shared.waiters > 0) messageQueued.notifyAll();
}

// Wakes the waiters after the unlock: woken under the lock, each would find
// the mutex still held and go back to sleep on it once more.
void UdpEngine::releaseWakingWaiters(EngineLock& lock) {
    const bool wake = shared.waiters > 0;
    lock.release();
    if (wake) messageQueued.notifyAll();
}

void UdpEngine::endWaits() {
    EngineLock lock(engineMutex);
    if (!engineMutex.exists()) return;
    shared.waitsEnded = true;
    messageQueued.notifyAll();
    while (shared.waiters > 0) messageQueued.waitFor(engineMutex, 0.05);
}

}  // namespace kuvo
