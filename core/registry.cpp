// The socket registry: every socket enters through openSocket and leaves
// through retireSocket. The close operations decide at once, under the lock,
// which sockets go and drop their queued messages; the receiver thread closes
// the sockets themselves.
#include <algorithm>
#include <new>

#include "engine.h"

namespace kuvo {
namespace {

// Large enough that a burst of fragments at full sending rate is not lost
// before the receiver thread gets to it; the kernel caps it at its maximum
// (net.core.rmem_max on Linux).
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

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
    {
        EngineLock lock(engineMutex);
        if (receiveTable.find(s) == receiveTable.end() || !closeRequests.add(s)) return false;
        pendingCloses = closeRequests.size();
        dropDeliveryQueues(s);
        noteClosing(s);
    }
    signalWake();
    return true;
}

bool UdpEngine::closePort(int32_t port) {
    {
        EngineLock lock(engineMutex);
        auto match = std::find_if(receiveTable.begin(), receiveTable.end(), [port](const auto& entry) {
            uint16_t local;
            return platform::localPort(entry.first, local) && int32_t(local) == port;
        });
        if (match == receiveTable.end() || !closeRequests.add(match->first)) return false;
        pendingCloses = closeRequests.size();
        dropDeliveryQueues(match->first);
        noteClosing(match->first);
    }
    signalWake();
    return true;
}

bool UdpEngine::closeAll() {
    EngineLock lock(engineMutex);
    while (!openRequests.empty()) {
        forgetSocket(openRequests.front());
        platform::closeDiscarding(openRequests.front());
        openRequests.pop_front();
    }
    pendingOpens = 0;
    while (!deliveryTable.empty()) dropDeliveryQueues(deliveryTable.begin()->first);

    switch (engineState.load()) {
        case Running: {
            bool all = true;   // false only when memory for a request is short
            for (const auto& entry : receiveTable) {
                all = closeRequests.add(entry.first) && all;
                noteClosing(entry.first);
            }
            pendingCloses = closeRequests.size();
            lock.release();
            signalWake();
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
    platform::closeDiscarding(s);
    forgetSocket(s);
    receiveTable.erase(entry);   // frees every partial message of the socket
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
