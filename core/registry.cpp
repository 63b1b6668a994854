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

// Closes `s` if it still waits in openRequests (engineMutex held): nothing
// else knows it yet. False when it does not wait there.
bool closeWaiting(UdpEngine& e, SocketHandle s) {
    auto at = std::find(e.openRequests.begin(), e.openRequests.end(), s);
    if (at == e.openRequests.end()) return false;
    e.openRequests.erase(at);
    e.pendingOpens = e.openRequests.size();
    e.forgetSocket(s);
    e.wakeWaiters();   // a wait on this socket ends
    platform::closeDiscarding(s);
    return true;
}

// Wakes the receiver thread and waits, engineMutex held on entry and on
// return, until it has retired every socket `pending` still names. The wait
// ends early when the engine is going away or the thread no longer runs.
template <class Pending>
void awaitRetirement(UdpEngine& e, EngineLock& lock, Pending pending) {
    lock.release();
    e.signalWake();
    lock.acquire();
    if (e.engineState != Running || e.waitsEnded) return;
    const double deadline = platform::steadyTime() + kRetireWaitSeconds;
    ++e.waiters;
    while (pending() && !e.waitsEnded && e.engineState == Running) {
        const double left = deadline - platform::steadyTime();
        if (!(left > 0)) break;
        e.messageQueued.waitFor(e.engineMutex, left);
    }
    if (--e.waiters == 0 && e.waitsEnded) e.messageQueued.notifyAll();   // the destructor waits for this
}

// Requests the close of registered socket `s` and waits for it (engineMutex
// held); false only when memory for the request is short.
bool requestClose(UdpEngine& e, EngineLock& lock, SocketHandle s) {
    if (!e.closeRequests.add(s)) return false;
    e.pendingCloses = e.closeRequests.size();
    e.dropDeliveryQueues(s);
    e.noteClosing(s);
    awaitRetirement(e, lock, [&] { return e.closeRequests.contains(s); });
    return true;
}

}  // namespace

SocketHandle UdpEngine::openSocket(const Endpoint& local, const SocketOptions& options) {
    if (engineState < NoReceiver) {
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
    const bool sendOnly = engineState <= NoReceiver;
    {
        EngineLock lock(engineMutex);
        try {
            if (!noteOpened(s, options)) throw std::bad_alloc();
            if (sendOnly) {
                sendOnlySockets.push_back(s);
            } else {
                openRequests.push_back(s);
                pendingOpens = openRequests.size();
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
    if (closeWaiting(*this, s)) return true;
    return receiveTable.find(s) != receiveTable.end() && requestClose(*this, lock, s);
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
    if (match != receiveTable.end()) return requestClose(*this, lock, match->first);
    auto waiting = std::find_if(openRequests.begin(), openRequests.end(), bound);
    return waiting != openRequests.end() && closeWaiting(*this, *waiting);
}

bool UdpEngine::closeAll() {
    lingerForTails(invalidSocket);
    EngineLock lock(engineMutex);
    while (!openRequests.empty()) closeWaiting(*this, openRequests.front());
    while (!deliveryTable.empty()) dropDeliveryQueues(deliveryTable.begin()->first);

    switch (engineState.load()) {
        case Running: {
            bool all = true;   // false only when memory for a request is short
            for (const auto& entry : receiveTable) {
                all = closeRequests.add(entry.first) && all;
                noteClosing(entry.first);
            }
            pendingCloses = closeRequests.size();
            awaitRetirement(*this, lock, [this] { return !closeRequests.empty(); });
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
    flows.forgetSocket(s);
    platform::closeDiscarding(s);
    forgetSocket(s);
    receiveTable.erase(entry);   // frees every partial message of the socket
    wakeWaiters();               // a close waiting for this socket returns
}

void UdpEngine::dropDeliveryQueues(SocketHandle s) {
    auto queue = deliveryTable.find(s);
    if (queue == deliveryTable.end()) return;
    queuedMessages -= queue->second.messages.size();
    queuedBytes -= queue->second.bytes;
    uint64_t freed = 0;
    for (const QueuedMessage& m : queue->second.messages) freed += DeliveryQueue::heapCostOf(*m.message);
    deliveryTable.erase(queue);
    noteFreed(freed);
}

}  // namespace kuvo
