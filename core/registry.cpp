// The socket registry: every socket enters through openSocket and leaves
// through retireSocket. The close operations decide at once, under the lock,
// which sockets go and drop their queued messages. A socket still waiting for
// adoption is closed by the call itself; a registered one is closed by the
// receiver thread, and the call returns once it has, so that its port is free
// when the call returns.
#include <algorithm>
#include <new>

#include "engine.h"

namespace kuvo {
namespace {

// Large enough that a burst of fragments at full sending rate is not lost
// before the receiver thread gets to it; the kernel caps it at its maximum
// (net.core.rmem_max on Linux).
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

// The receiver thread closes a requested socket at its next pass, within
// milliseconds; this bound only keeps a close from hanging on a thread that
// stopped or cannot get to it.
constexpr double kRetireWaitSeconds = 2.0;

}  // namespace

// Closes `s` if it still waits in openRequests (engineMutex held): nothing
// else knows it yet. False when it does not wait there.
bool UdpEngine::closeWaiting(SocketHandle s) {
    auto at = std::find(shared.openRequests.begin(), shared.openRequests.end(), s);
    if (at == shared.openRequests.end()) return false;
    shared.openRequests.erase(at);
    lockFree.pendingOpens = shared.openRequests.size();
    forgetSocket(s);
    wakeWaiters();   // a wait on this socket ends
    platform::closeDiscarding(s);
    return true;
}

// Wakes the receiver thread and waits, engineMutex held on entry and on
// return, until it has retired every socket `pending` still names. The wait
// ends early when the engine is going away or the thread no longer runs.
template <class Pending>
void UdpEngine::awaitRetirement(EngineLock& lock, Pending pending) {
    lock.release();
    signalWake();
    lock.acquire();
    if (lockFree.engineState != Running || shared.waitsEnded) return;
    const double deadline = platform::steadyTime() + kRetireWaitSeconds;
    ++shared.waiters;
    while (pending() && !shared.waitsEnded && lockFree.engineState == Running) {
        const double left = deadline - platform::steadyTime();
        if (!(left > 0)) break;
        messageQueued.waitFor(engineMutex, left);
    }
    if (--shared.waiters == 0 && shared.waitsEnded) messageQueued.notifyAll();   // the destructor waits for this
}

// Requests the close of registered socket `s` and waits for it (engineMutex
// held); false only when memory for the request is short.
bool UdpEngine::requestClose(EngineLock& lock, SocketHandle s) {
    if (!shared.closeRequests.add(s)) return false;
    lockFree.pendingCloses = shared.closeRequests.size();
    dropDeliveryQueues(s);
    noteClosing(s);
    awaitRetirement(lock, [&]() KUVO_REQUIRES(engineMutex) { return shared.closeRequests.contains(s); });
    return true;
}

SocketHandle UdpEngine::openSocket(const Endpoint& local, const SocketOptions& options) {
    if (lockFree.engineState < NoReceiver) {
        platform::setLastError(platform::kErrorNotInitialised);
        return invalidSocket;
    }
    SocketHandle s = platform::openUdpSocket();
    if (s == invalidSocket) return invalidSocket;

    // Dual stack: IPv4 peers reach the same socket as ::ffff:a.b.c.d. Unless
    // the socket shares its port, the port is its alone: a second socket (of
    // this or any other program) cannot bind it and take its traffic; such a
    // bind fails with kErrorAddressInUse instead.
    bool ok = platform::setNonBlocking(s) && platform::setV6Only(s, false) &&
              platform::setReceiveBuffer(s, kReceiveBufferBytes) && applyOptions(s, options) &&
              platform::bindSocket(s, local);
    if (!ok) {
        int code = platform::lastError();
        platform::closeDiscarding(s);
        platform::setLastError(code);
        return invalidSocket;
    }
    // Send-only without a receiver thread: no thread will ever read it, but
    // the engine still closes it when it is destroyed, so no descriptor
    // outlives it. Otherwise the receiver thread adopts it at its next pass.
    const bool sendOnly = lockFree.engineState <= NoReceiver;
    {
        EngineLock lock(engineMutex);
        try {
            if (!noteOpened(s, options)) throw std::bad_alloc();
            if (sendOnly) {
                shared.sendOnlySockets.push_back(s);
            } else {
                shared.openRequests.push_back(s);
                lockFree.pendingOpens = shared.openRequests.size();
            }
        } catch (const std::bad_alloc&) {
            forgetSocket(s);
            lock.release();
            platform::closeDiscarding(s);
            platform::setLastError(platform::kErrorNoMemory);
            return invalidSocket;
        }
    }
    if (sendOnly) {
        platform::shutdownReceive(s);
    } else {
        signalWake();
    }
    return s;
}

bool UdpEngine::closeSocket(SocketHandle s) {
    lingerForTails(s);   // what it sent and still repairs arrives first
    EngineLock lock(engineMutex);
    if (closeWaiting(s)) return true;
    return receiveTable.find(s) != receiveTable.end() && requestClose(lock, s);
}

bool UdpEngine::closePort(int32_t port) {
    auto bound = [port](SocketHandle s) {
        uint16_t local;
        return platform::localPort(s, local) && int32_t(local) == port;
    };
    auto adopted = [&](const auto& entry) { return bound(entry.first); };
    SocketHandle lingering = invalidSocket;
    {
        EngineLock lock(engineMutex);
        auto match = std::find_if(receiveTable.begin(), receiveTable.end(), adopted);
        if (match != receiveTable.end()) lingering = match->first;
    }
    if (lingering != invalidSocket) lingerForTails(lingering);   // its repairs first
    EngineLock lock(engineMutex);
    auto match = std::find_if(receiveTable.begin(), receiveTable.end(), adopted);
    if (match != receiveTable.end()) return requestClose(lock, match->first);
    auto waiting = std::find_if(shared.openRequests.begin(), shared.openRequests.end(), bound);
    return waiting != shared.openRequests.end() && closeWaiting(*waiting);
}

bool UdpEngine::closeAll() {
    lingerForTails(invalidSocket);
    EngineLock lock(engineMutex);
    while (!shared.openRequests.empty()) closeWaiting(shared.openRequests.front());
    while (!shared.deliveryTable.empty()) dropDeliveryQueues(shared.deliveryTable.begin()->first);

    switch (lockFree.engineState.load()) {
        case Running: {
            bool all = true;   // false only when memory for a request is short
            for (const auto& entry : receiveTable) {
                all = shared.closeRequests.add(entry.first) && all;
                noteClosing(entry.first);
            }
            lockFree.pendingCloses = shared.closeRequests.size();
            awaitRetirement(lock, [this]() KUVO_REQUIRES(engineMutex) { return !shared.closeRequests.empty(); });
            return all;
        }
        case Unavailable:
        case NoReceiver:
            // No receiver thread: close everything here and now.
            while (!receiveTable.empty()) retireSocket(receiveTable.begin());
            return true;
        default:   // Starting, Stopping, Stopped
            return false;
    }
}

void UdpEngine::retireSocket(ReceiveTable::iterator entry) {
    SocketHandle s = entry->first;
    unwatch(s);
    {
        EngineLock tails(outbox.mutex);
        outbox.forgetSocket(s);
    }
    rx.flows.forgetSocket(s);
    platform::closeDiscarding(s);
    forgetSocket(s);
    receiveTable.erase(entry);   // frees every partial message of the socket
    wakeWaiters();               // a close waiting for this socket returns
}

void UdpEngine::dropDeliveryQueues(SocketHandle s) {
    auto queue = shared.deliveryTable.find(s);
    if (queue == shared.deliveryTable.end()) return;
    lockFree.queuedMessages -= queue->second.messages.size();
    shared.queuedBytes -= queue->second.bytes;
    uint64_t freed = 0;
    for (const QueuedMessage& m : queue->second.messages) freed += DeliveryQueue::heapCostOf(*m.message);
    shared.deliveryTable.erase(queue);
    noteFreed(freed);
}

}  // namespace kuvo
