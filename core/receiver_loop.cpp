// The receiver thread: one pass waits for the watched sockets, drains the wake
// pair, adopts new sockets, then visits every registered socket in ascending
// handle order to close it, retire it, or read a bounded batch of datagrams
// from it, and finally sweeps out partial messages whose fragments stopped
// coming. A batch per socket lets the thread keep up with a sender at full
// speed, and its bound keeps one flooded socket from starving the others.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine.h"

namespace kuvo {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Ready sockets taken from one wait; more wait for the next pass, and the
// poller hands them out in turn so that none is starved.
constexpr size_t kReadyBatch = 64;
// After a pass that read datagrams, the thread looks for the next ones this
// long before it sleeps. At full speed they come within microseconds, and
// waking a sleeping thread costs the sending process more than a datagram.
// It yields between looks: a thread that never does is scheduled like a
// busy process and waits behind the others on a loaded machine.
constexpr double kBusyWaitSeconds = 50e-6;

}  // namespace

void UdpEngine::receiverThreadMain(void* argument) {
    UdpEngine* e = static_cast<UdpEngine*>(argument);
    int32_t expected = Starting;
    if (!e->lockFree.engineState.compare_exchange_strong(expected, Running)) return;
    e->rx.nextSweepTime = kInfinity;
    while (e->lockFree.engineState != Stopping && e->receiverPass()) {
    }
    e->lockFree.engineState = Stopped;
}

bool UdpEngine::receiverPass() {
    // The sockets the wait found ready; sockets adopted in this pass are not
    // among them and are read from the next pass on.
    platform::WaitItem ready[kReadyBatch];
    double timeout = std::isinf(rx.nextSweepTime) ? kInfinity : rx.nextSweepTime - rx.passTime;
    timeout = std::min(timeout, recoveryTimeout());
    timeout = std::min(timeout, pagePool.secondsToRelease(platform::steadyTime()));
    int readyCount = waitForSockets(ready, kReadyBatch, timeout);
    if (readyCount < 0) return false;
    rx.passTime = platform::systemTime();

    auto find = [&](SocketHandle s) -> const platform::WaitItem* {
        for (int i = 0; i < readyCount; ++i)
            if (ready[i].socket == s) return &ready[i];
        return nullptr;
    };
    rx.readSome = false;
    if (const platform::WaitItem* wake = find(wakeReceiver); wake != nullptr && wake->readable)
        platform::drainWakeBytes(wakeReceiver);

    if (lockFree.pendingOpens.load() != 0) {
        EngineLock lock(engineMutex);
        while (!shared.openRequests.empty()) {
            SocketHandle s = shared.openRequests.front();
            watch(s);
            receiveTable.try_emplace(s);
            adoptStats(s);
            if (platform::reportKernelDrops(s)) receiverStats(s).kernelDrops.set(0);
            platform::enableCoalescedReads(s);   // the batch's buffers take any read
            shared.openRequests.pop_front();
        }
        lockFree.pendingOpens = 0;
    }

    for (auto entry = receiveTable.begin(); entry != receiveTable.end();) {
        auto next = std::next(entry);
        SocketHandle s = entry->first;
        if (lockFree.pendingCloses.load() != 0) {
            EngineLock lock(engineMutex);
            if (shared.closeRequests.contains(s)) {
                shared.closeRequests.remove(s);
                lockFree.pendingCloses = shared.closeRequests.size();
                retireSocket(entry);
                entry = next;
                continue;
            }
        }
        const platform::WaitItem* item = find(s);
        if (item != nullptr && item->failed) {
            EngineLock lock(engineMutex);
            retireSocket(entry);
        } else if (item != nullptr && item->readable) {
            if (intakeBatch(entry) == IntakeOutcome::SocketFailed) {
                EngineLock lock(engineMutex);
                retireSocket(entry);
            } else if (std::isinf(rx.nextSweepTime)) {
                rx.nextSweepTime = -kInfinity;   // sweep at the end of this pass
            }
        }
        entry = next;
    }

    if (rx.nextSweepTime <= rx.passTime) sweep();
    pagePool.releaseIdle(platform::steadyTime());
    runRecoveryTimers();
    return true;
}

int UdpEngine::waitForSockets(platform::WaitItem* ready, size_t capacity, double timeout) {
    int n = 0;
    auto look = [&] {
        n = rx.poller.wait(ready, capacity, 0.0);
        return n != 0;
    };
    if (rx.readSome && timeout > 0 && lookBriefly(std::min(timeout, kBusyWaitSeconds), look)) return n;
    return rx.poller.wait(ready, capacity, timeout);
}

void UdpEngine::sweep() {
    rx.nextSweepTime = rx.passTime + kMessageLifetime;
    bool live = false;
    for (auto& socket : receiveTable) {
        SenderTable& senders = socket.second;
        SocketStats& stats = receiverStats(socket.first);
        for (auto sender = senders.begin(); sender != senders.end();) {
            MessageTable& messages = sender->second;
            for (auto m = messages.begin(); m != messages.end();) {
                const ReceivedMessage& message = *m->second;
                if (message.remainingFragments == 0) {
                    ++m;
                } else if (message.deadline > rx.passTime) {
                    live = true;
                    ++m;
                } else {
                    // Counted expired once it no longer counts as partial, so
                    // that no reader sees it as both.
                    m = messages.erase(m);
                    stats.messagesExpired.add();
                }
            }
            sender = messages.empty() ? senders.erase(sender) : std::next(sender);
        }
    }
    if (!live) rx.nextSweepTime = kInfinity;
}

}  // namespace kuvo
