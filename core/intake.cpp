// Datagram intake: a batch of reads from a readable socket becomes stored
// state, a coalesced read as the datagrams it joins. A whole datagram (1 to
// 1000 bytes) is a complete message at once; a 1043-byte fragment goes to
// reassembly; a 1024-byte datagram that opens with the control magic is
// control between Kuvo peers; a datagram of any other length comes from
// another program and is a complete message as it stands. The messages a
// batch completes are queued together, in completion order, under one lock.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine.h"

namespace kuvo {

IntakeOutcome UdpEngine::intakeBatch(ReceiveTable::iterator entry) {
    ReceiveBatch& b = *rx.batch;
    SocketStats& stats = receiverStats(entry->first);
    int64_t drops = int64_t(stats.kernelDrops.get());
    int n = platform::receiveBatch(entry->first, b.slots, ReceiveBatch::kCapacity, platform::kLargestRead, drops);
    if (n < 0) {
        switch (platform::lastError()) {
            case platform::kErrorWouldBlock:
            case platform::kErrorInProgress:
            // A refusal report answers an earlier send of this socket and can
            // be provoked from outside: nothing to read, the socket stays.
            case platform::kErrorConnectionReset:
            case platform::kErrorConnectionRefused:
                return IntakeOutcome::Taken;
            case platform::kErrorMessageSize:
                stats.datagramsReceived.add();
                stats.datagramsDropped.add();
                return IntakeOutcome::Taken;   // longer than any datagram of the format: dropped
            default:
                return IntakeOutcome::SocketFailed;
        }
    }
    stats.kernelDrops.set(uint64_t(drops));
    uint32_t controlRead = 0;

    // Out of memory loses one datagram and keeps the socket: the batch's
    // result is the first such failure, or that of its last datagram.
    IntakeOutcome result = IntakeOutcome::Taken;
    SenderCache cache;
    b.completedCount = 0;
    for (int i = 0; i < n; ++i) {
        const platform::DatagramSlot& read = b.slots[i];
        // A coalesced read is split where it lies: each segment is a datagram
        // of its own, the last one possibly shorter.
        const bool coalesced = read.segmentSize > 0 && read.length > 0 && size_t(read.length) <= platform::kLargestRead;
        const long step = coalesced ? long(read.segmentSize) : read.length;
        cache.readTime = -1;
        long at = 0;
        do {
            platform::DatagramSlot datagram{read.data + at, coalesced ? std::min(step, read.length - at) : step,
                                            read.from};
            // Intake ends a datagram's text with a zero over the byte behind
            // it, the first byte of the next segment: it is put back after.
            const bool stored = datagram.length <= long(platform::kLargestRead);
            uint8_t* behind = stored ? datagram.data + datagram.length : nullptr;
            const uint8_t saved = behind != nullptr ? *behind : 0;
            if (b.completedCount == ReceiveBatch::kCapacity) queueCompleted(entry->first);
            stats.datagramsReceived.add();
            const IntakeOutcome r = intakeDatagram(entry, datagram, cache, stats, controlRead);
            if (result == IntakeOutcome::Taken) result = r;
            if (behind != nullptr) *behind = saved;
            at += step;
        } while (coalesced && at < read.length);
    }
    queueCompleted(entry->first);
    if (n < ReceiveBatch::kCapacity && !rx.flows.unreported.empty()) reportDrained(entry->first);
    if (!rx.flows.due.empty()) sendDueStatus();
    // Control alone is no sign that data flows: the thread need not look
    // for more before it sleeps.
    rx.readSome = rx.readSome || uint32_t(n) > controlRead;
    return result;
}

IntakeOutcome UdpEngine::intakeDatagram(ReceiveTable::iterator entry, const platform::DatagramSlot& datagram,
                                        SenderCache& cache, SocketStats& stats, uint32_t& controlRead) {
    auto dropped = [&stats] {
        stats.datagramsDropped.add();
        return IntakeOutcome::Taken;
    };
    const long n = datagram.length;
    const wire::DatagramKind kind = wire::classifyLength(uint64_t(n));
    if (kind == wire::DatagramKind::Empty) {
        stats.datagramsDropped.add();   // empty: no message of the format
        return IntakeOutcome::Taken;
    }
    if (kind == wire::DatagramKind::Foreign && recovery::isControl(datagram.data, size_t(n))) {
        // Control between Kuvo peers, valid for a live message or nothing.
        ++controlRead;
        if (takeControl(entry->first, datagram)) {
            stats.controlReceived.add();
        } else {
            stats.controlRejected.add();
        }
        return IntakeOutcome::Taken;
    }
    uint8_t* buffer = datagram.data;

    if (!cache.valid || !(cache.from == datagram.from)) {
        try {
            cache.sender = entry->second.try_emplace(datagram.from).first;
        } catch (const std::bad_alloc&) {
            cache.valid = false;
            return IntakeOutcome::OutOfMemory;
        }
        cache.from = datagram.from;
        cache.valid = true;
    }
    // Longer than any datagram: a cut read. Dropped; the socket keeps working.
    if (kind == wire::DatagramKind::TooLong) return dropped();

    ReceiveBatch& b = *rx.batch;
    if (kind != wire::DatagramKind::Fragment) {
        // A whole message of its own, Kuvo's or another program's: it never
        // meets a pending fragmented message, whatever id its bytes would give.
        MessagePtr message = ReceivedMessage::createWhole(buffer, uint32_t(n), rx.passTime);
        if (!message) return IntakeOutcome::OutOfMemory;
        b.completed[b.completedCount++] = QueuedMessage{std::move(message), datagram.from};
        return IntakeOutcome::Taken;
    }
    buffer[n] = 0;
    return intakeFragment(entry, datagram, cache, stats);
}

IntakeOutcome UdpEngine::intakeFragment(ReceiveTable::iterator entry, const platform::DatagramSlot& datagram,
                                        SenderCache& cache, SocketStats& stats) {
    auto dropped = [&stats] {
        stats.datagramsDropped.add();
        return IntakeOutcome::Taken;
    };
    // A fragment of a Kuvo sender's message: its arrival may be reported.
    readFragmentId(datagram.data);
    const bool tagged = stats.recovery && rx.lastId.tagged;
    if (tagged && repeatOfCompleted(entry->first, datagram.from, datagram.data)) return dropped();

    // Partial messages are counted as they enter and leave the ledger.
    MessageTable& messages = cache.sender->second;
    FragmentOutcome outcome = acceptFragmentRead(entry->first, messages, datagram.data);
    if (tagged) {
        if (cache.readTime < 0) cache.readTime = platform::steadyTime();
        noteTaggedFragment(entry->first, datagram.from, outcome.kind, cache.readTime);
    }
    if (outcome.replacedExpired) stats.messagesExpired.add();
    switch (outcome.kind) {
        case FragmentOutcome::Dropped: return dropped();
        case FragmentOutcome::OutOfMemory: return IntakeOutcome::OutOfMemory;
        case FragmentOutcome::Stored: return IntakeOutcome::Taken;
        case FragmentOutcome::Complete: break;
    }
    ReceiveBatch& b = *rx.batch;
    b.completed[b.completedCount++] = QueuedMessage{std::move(outcome.entry->second), datagram.from};
    messages.erase(outcome.entry);
    return IntakeOutcome::Taken;
}

void UdpEngine::queueCompleted(SocketHandle s) {
    ReceiveBatch& b = *rx.batch;
    if (b.completedCount == 0) return;
    EngineLock lock(engineMutex);
    auto queue = shared.deliveryTable.find(s);
    bool newQueue = false;
    if (queue == shared.deliveryTable.end()) {
        try {
            std::tie(queue, newQueue) = shared.deliveryTable.try_emplace(s);
        } catch (const std::bad_alloc&) {
        }
    }
    auto found = shared.statsTable.find(s);
    SocketStats* stats = found != shared.statsTable.end() ? &found->second : nullptr;
    for (int i = 0; i < b.completedCount; ++i) {
        QueuedMessage& m = b.completed[i];
        if (queue == shared.deliveryTable.end()) continue;   // no queue: the message is lost
        const uint64_t cost = DeliveryQueue::costOf(*m.message);
        const DeliveryQueue& q = queue->second;
        if (q.messages.size() >= limits.queueMessagesPerSocket || q.bytes + cost > limits.queueBytesPerSocket ||
            lockFree.queuedMessages >= limits.queueMessagesTotal ||
            shared.queuedBytes + cost > limits.queueBytesTotal) {
            // Nobody collects fast enough: the new message goes, counted.
            ++shared.messagesDiscarded;
            if (stats != nullptr) ++stats->messagesDiscarded;
            continue;
        }
        try {
            const uint32_t length = m.message->length;
            queue->second.push(std::move(m));
            lockFree.queuedMessages += 1;
            shared.queuedBytes += cost;
            noteQueued(stats, length);
        } catch (const std::bad_alloc&) {
            // The message is freed below; nothing this step created stays.
        }
    }
    if (newQueue && queue->second.messages.empty()) shared.deliveryTable.erase(queue);
    releaseWakingWaiters(lock);
    // Messages not queued are freed outside the lock.
    for (int i = 0; i < b.completedCount; ++i) b.completed[i].message.reset();
    b.completedCount = 0;
}

}  // namespace kuvo
