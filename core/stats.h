// What the engine counts per socket, from its opening until its close: the
// figures behind Kuvostats, and the queued-message counts that Kuvowait
// reads.
#ifndef KUVO_STATS_H
#define KUVO_STATS_H

#include <atomic>
#include <cstdint>

namespace kuvo {

// A counter with one writing thread and any number of reading threads. An
// increment is a plain load and store, no locked instruction, so that the
// receiver thread counts each datagram at no measurable cost.
class Counter {
public:
    void add(int64_t delta = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + uint64_t(delta), std::memory_order_relaxed);
    }
    void set(uint64_t value) { value_.store(value, std::memory_order_relaxed); }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

struct SocketStats {
    // Set when the socket opens, before its handle is returned.
    bool recovery = true;           // flow control and repair with Kuvo peers

    // Guarded by engineMutex.
    bool closing = false;           // its close was requested: no longer held
    uint16_t port = 0;
    uint64_t receiveBufferBytes = 0;
    uint64_t queuedMessages = 0;    // complete messages in the delivery queue
    uint64_t queuedBytes = 0;
    uint64_t messagesReceived = 0;  // counted where messages are queued
    uint64_t messagesDiscarded = 0;
    uint64_t messagesSent = 0;
    uint64_t bytesSent = 0;
    uint64_t sendFailures = 0;

    // Written by the receiver thread alone; read by others under engineMutex.
    Counter datagramsReceived;
    Counter datagramsDropped;
    Counter partialMessages;
    Counter messagesExpired;
    Counter messagesEvicted;
    // Recovery, receiver thread's share (the sender's is in the outbox).
    Counter controlSent;
    Counter controlReceived;
    Counter controlRejected;
    Counter fragmentsRequested;
    Counter repairsAbandoned;
    // Datagrams the system dropped for lack of receive buffer; -1 (all bits
    // set) until the system reports a count.
    Counter kernelDrops;

    SocketStats() { kernelDrops.set(~uint64_t(0)); }
};

}  // namespace kuvo

#endif  // KUVO_STATS_H
