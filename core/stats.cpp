// Per-socket counters: their records follow a socket from Kuvoinit to its
// retirement, and Kuvostats reads them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine.h"

namespace kuvo {

namespace {

// KUVO_STATS_FIELDS names every field of KuvoStats, in order, with its type:
// the bindings and the Kuvostats plug-in rely on it.
#define KUVO_FIELD_TYPE(type, name) \
    static_assert(std::is_same<decltype(KuvoStats::name), type>::value, #name " has the listed type");
// Expands to one static_assert per listed field, so a field whose declared type differs from the
// list stops the build.
KUVO_STATS_FIELDS(KUVO_FIELD_TYPE)
#undef KUVO_FIELD_TYPE
#define KUVO_FIELD_OFFSET(type, name) offsetof(KuvoStats, name),
constexpr size_t kListedOffsets[] = {KUVO_STATS_FIELDS(KUVO_FIELD_OFFSET)};
#undef KUVO_FIELD_OFFSET

// Checks at compile time that the listed offsets run 0, 8, 16 and so on with no gap, and that the
// list reaches the end of the struct: three fields at 0, 8 and 16 pass only if sizeof(KuvoStats)
// is 24, so a fourth, unlisted field fails.
constexpr bool listedInOrder() {
    const size_t n = sizeof kListedOffsets / sizeof kListedOffsets[0];
    for (size_t i = 0; i < n; ++i)
        if (kListedOffsets[i] != i * 8) return false;
    return n * 8 == sizeof(KuvoStats);
}
static_assert(listedInOrder(), "KUVO_STATS_FIELDS lists every field of KuvoStats in order");

}  // namespace

// try_emplace keeps an existing record for the handle rather than replacing it, so only recovery,
// port and receive buffer size are refreshed. A failed allocation returns false.
bool UdpEngine::noteOpened(SocketHandle s, const SocketOptions& options) {
    try {
        SocketStats& stats = shared.statsTable.try_emplace(s).first->second;
        stats.recovery = options.recovery;
        platform::localPort(s, stats.port);
        stats.receiveBufferBytes = platform::receiveBufferBytes(s);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The record is marked closing, not erased, so readStats reports the socket as not open while the
// record stays until forgetSocket. Its queued counts are zeroed here.
void UdpEngine::noteClosing(SocketHandle s) {
    auto entry = shared.statsTable.find(s);
    if (entry == shared.statsTable.end()) return;
    SocketStats& stats = entry->second;
    stats.closing = true;
    stats.queuedMessages = 0;
    stats.queuedBytes = 0;
    wakeWaiters();   // a wait on this socket alone ends
}

// Erasing the index entry along with the record keeps receiverStats from handing out a pointer
// into an erased record.
void UdpEngine::forgetSocket(SocketHandle s) {
    rx.receiverIndex.erase(s);
    shared.statsTable.erase(s);
}

// Caches a pointer to the shared record for receiverStats. With no record, or no memory for the
// index entry, the socket's counts go to the scratch record instead.
void UdpEngine::adoptStats(SocketHandle s) {
    auto entry = shared.statsTable.find(s);
    if (entry == shared.statsTable.end()) return;
    try {
        rx.receiverIndex[s] = &entry->second;
    } catch (const std::bad_alloc&) {
        // Counted in the scratch record instead; reception goes on.
    }
}

// Never fails: an unindexed handle gets rx.receiverScratch, which readStats never reads.
SocketStats& UdpEngine::receiverStats(SocketHandle s) {
    auto entry = rx.receiverIndex.find(s);
    return entry != rx.receiverIndex.end() ? *entry->second : rx.receiverScratch;
}

// A null stats skips the per-socket counts, but the queue event and its pass time are still noted.
void UdpEngine::noteQueued(SocketStats* stats, uint32_t length) {
    if (stats != nullptr) {
        ++stats->messagesReceived;
        ++stats->queuedMessages;
        stats->queuedBytes += length;
    }
    lockFree.queueEvents.store(lockFree.queueEvents.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    lockFree.lastQueueTime.store(rx.passTime, std::memory_order_relaxed);
}

void UdpEngine::noteDelivered(SocketHandle s, uint64_t messages, uint64_t bytes) {
    auto entry = shared.statsTable.find(s);
    if (entry == shared.statsTable.end()) return;
    SocketStats& stats = entry->second;
    // Subtracts at most what is queued, so the counts stop at zero: with queuedMessages 2 and
    // messages 5, the result is 0 rather than a wrapped value.
    stats.queuedMessages -= messages <= stats.queuedMessages ? messages : stats.queuedMessages;
    stats.queuedBytes -= bytes <= stats.queuedBytes ? bytes : stats.queuedBytes;
}

// A negative result counts a failure. Otherwise the caller's length, not the result, is added to
// bytesSent.
void UdpEngine::countSend(SocketHandle s, int32_t result, int32_t length) {
    EngineLock lock(engineMutex);
    auto entry = shared.statsTable.find(s);
    if (entry == shared.statsTable.end()) return;
    SocketStats& stats = entry->second;
    if (result < 0) {
        ++stats.sendFailures;
    } else {
        ++stats.messagesSent;
        stats.bytesSent += uint64_t(length);
    }
}

// Zeroing first means a false return leaves every field 0, including open.
bool UdpEngine::readStats(SocketHandle s, KuvoStats& out) {
    std::memset(&out, 0, sizeof out);
    EngineLock lock(engineMutex);
    auto entry = shared.statsTable.find(s);
    if (entry == shared.statsTable.end() || entry->second.closing) return false;
    const SocketStats& stats = entry->second;
    out.open = 1;
    out.port = stats.port;
    out.queuedMessages = stats.queuedMessages;
    out.queuedBytes = stats.queuedBytes;
    out.partialMessages = stats.partialMessages.get();
    out.datagramsReceived = stats.datagramsReceived.get();
    out.messagesReceived = stats.messagesReceived;
    out.messagesExpired = stats.messagesExpired.get();
    out.datagramsDropped = stats.datagramsDropped.get();
    // A negative stored count is kept as it is and not replaced by the system's count.
    out.kernelDrops = int64_t(stats.kernelDrops.get());
    // The reads report drops only with the datagram after them; the system's
    // own count is current. The socket stays open while the lock is held.
    if (out.kernelDrops >= 0) out.kernelDrops = std::max(out.kernelDrops, platform::receiveDropCount(s));
    out.receiveBufferBytes = stats.receiveBufferBytes;
    out.messagesSent = stats.messagesSent;
    out.bytesSent = stats.bytesSent;
    out.sendFailures = stats.sendFailures;
    out.messagesEvicted = stats.messagesEvicted.get();
    out.messagesDiscarded = stats.messagesDiscarded;
    out.controlSent = stats.controlSent.get();
    out.controlReceived = stats.controlReceived.get();
    out.controlRejected = stats.controlRejected.get();
    out.fragmentsRequested = stats.fragmentsRequested.get();
    out.repairsGivenUp = stats.repairsAbandoned.get();
    // The send counters are read under outbox.mutex, taken while engineMutex is still held. They
    // add to controlSent and repairsGivenUp and fill fields that the socket record does not keep.
    EngineLock sending(outbox.mutex);
    auto counters = outbox.counters.find(s);
    if (counters != outbox.counters.end()) {
        const recovery::SendCounters& c = counters->second;
        out.controlSent += c.controlSent;
        out.fragmentsResent = c.fragmentsResent;
        out.repairsGivenUp += c.repairsGivenUp;
        out.creditWaitMicroseconds = c.creditWaitMicroseconds;
        out.peerWindow = c.peerWindow;
        out.fallbacks = c.fallbacks;
    }
    return true;
}

}  // namespace kuvo
