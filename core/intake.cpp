// Datagram intake: the reads from a readable socket become stored state, a
// coalesced read as the datagrams it joins. A whole datagram (1 to 1000
// bytes) is a complete message at once; a 1043-byte fragment goes to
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
    ReadContext ctx{receiverStats(entry->first)};
    b.completedCount = 0;
    // While the next fragments can be predicted, each read puts them in
    // their slots; the rest of the batch reads into the batch's buffers.
    int reads = 0;
    bool drained = false;
    while (reads < ReceiveBatch::kCapacity && !drained && planRead(entry, ReceiveBatch::kCapacity - reads)) {
        const int n = intakePlannedReads(entry, ctx);
        if (n < 0 && !readFailed(ctx)) return IntakeOutcome::SocketFailed;
        drained = n < int(rx.plan->readCount());
        reads += std::max(n, 0);
    }
    if (!drained && reads < ReceiveBatch::kCapacity) {
        int64_t drops = int64_t(ctx.stats.kernelDrops.get());
        const int n = platform::receiveBatch(entry->first, b.slots, ReceiveBatch::kCapacity - reads,
                                             platform::kLargestRead, drops);
        if (n < 0 && !readFailed(ctx)) return IntakeOutcome::SocketFailed;
        if (n >= 0) ctx.stats.kernelDrops.set(uint64_t(drops));
        ctx.cache.readTime = -1;
        for (int i = 0; i < n; ++i) intakeRead(entry, b.slots[i], ctx, 0);
        drained = n < ReceiveBatch::kCapacity - reads;
        reads += std::max(n, 0);
    }
    queueCompleted(entry->first);
    if (drained && !rx.flows.unreported.empty()) reportDrained(entry->first);
    if (!rx.flows.due.empty()) sendDueStatus();
    // A message of this engine confirmed complete says a stream of values
    // may be under way: the next value's status comes soon, and sleeping in
    // between would cost both processes a wake-up per value. The statuses
    // within a long send are no such sign: a thread looking for them would
    // take the processor from the receiving thread, which the send waits on
    // (on two cores, the two share one).
    rx.readSome = rx.readSome || uint32_t(reads) > ctx.controlRead || ctx.completions > 0;
    return ctx.result;
}

bool UdpEngine::readFailed(ReadContext& ctx) {
    switch (platform::lastError()) {
        case platform::kErrorWouldBlock:
        case platform::kErrorInProgress:
        // A refusal report answers an earlier send of this socket and can
        // be provoked from outside: nothing to read, the socket stays.
        case platform::kErrorConnectionReset:
        case platform::kErrorConnectionRefused:
            return true;
        case platform::kErrorMessageSize:
            ctx.stats.datagramsReceived.add();
            ctx.stats.datagramsDropped.add();
            return true;   // longer than any datagram of the format: dropped
        default:
            return false;
    }
}

void UdpEngine::intakeRead(ReceiveTable::iterator entry, const platform::DatagramSlot& read, ReadContext& ctx,
                           uint64_t skip) {
    ReceiveBatch& b = *rx.batch;
    // A coalesced read is split where it lies: each segment is a datagram
    // of its own, the last one possibly shorter.
    const bool coalesced = read.segmentSize > 0 && read.length > 0 && size_t(read.length) <= platform::kLargestRead;
    const long step = coalesced ? long(read.segmentSize) : read.length;
    long at = 0;
    ctx.coalescedRead = coalesced;
    for (uint32_t segment = 0;; ++segment) {
        platform::DatagramSlot datagram{read.data + at, coalesced ? std::min(step, read.length - at) : step,
                                        read.from};
        if (segment >= 64 || ((skip >> segment) & 1) == 0) {
            // Intake ends a datagram's text with a zero over the byte behind
            // it, the first byte of the next segment: it is put back after.
            const bool stored = datagram.length <= long(platform::kLargestRead);
            uint8_t* behind = stored ? datagram.data + datagram.length : nullptr;
            const uint8_t saved = behind != nullptr ? *behind : 0;
            if (b.completedCount == ReceiveBatch::kCapacity) queueCompleted(entry->first);
            ctx.stats.datagramsReceived.add();
            ctx.note(intakeDatagram(entry, datagram, ctx));
            if (behind != nullptr) *behind = saved;
        }
        at += step;
        if (!coalesced || at >= read.length) break;
    }
    if (rx.prediction.socket == entry->first) rx.prediction.coalesced = read.segmentSize > 0;
    // A status due goes out now, not after the batch: the sender refills the
    // window while this thread takes the rest of what it read.
    if (!rx.flows.due.empty()) sendDueStatus();
}

IntakeOutcome UdpEngine::intakeDatagram(ReceiveTable::iterator entry, const platform::DatagramSlot& datagram,
                                        ReadContext& ctx) {
    const long n = datagram.length;
    const wire::DatagramKind kind = wire::classifyLength(uint64_t(n));
    if (kind == wire::DatagramKind::Empty) {
        ctx.stats.datagramsDropped.add();   // empty: no message of the format
        return IntakeOutcome::Taken;
    }
    if (kind == wire::DatagramKind::Foreign && recovery::isControl(datagram.data, size_t(n))) {
        // Control between Kuvo peers, valid for a live message or nothing.
        ++ctx.controlRead;
        if (const ControlTaken taken = takeControl(entry->first, datagram); taken != ControlTaken::Rejected) {
            if (taken == ControlTaken::Completion) ++ctx.completions;
            ctx.stats.controlReceived.add();
        } else {
            ctx.stats.controlRejected.add();
        }
        return IntakeOutcome::Taken;
    }
    if (!findSender(entry, datagram.from, ctx.cache)) return IntakeOutcome::OutOfMemory;
    // Longer than any datagram: a cut read. Dropped; the socket keeps working.
    if (kind == wire::DatagramKind::TooLong) {
        ctx.stats.datagramsDropped.add();
        return IntakeOutcome::Taken;
    }
    if (kind != wire::DatagramKind::Fragment) {
        // A whole message of its own, Kuvo's or another program's: it never
        // meets a pending fragmented message, whatever id its bytes would give.
        MessagePtr message = ReceivedMessage::createWhole(datagram.data, uint32_t(n), rx.passTime);
        if (!message) return IntakeOutcome::OutOfMemory;
        ReceiveBatch& b = *rx.batch;
        b.completed[b.completedCount++] = QueuedMessage{std::move(message), datagram.from};
        return IntakeOutcome::Taken;
    }
    datagram.data[n] = 0;
    return intakeFragment(entry, FragmentBytes::of(datagram.data), datagram.from, ctx);
}

bool UdpEngine::findSender(ReceiveTable::iterator entry, const Endpoint& from, SenderCache& cache) {
    if (cache.valid && cache.from == from) return true;
    try {
        cache.sender = entry->second.try_emplace(from).first;
    } catch (const std::bad_alloc&) {
        cache.valid = false;
        return false;
    }
    cache.from = from;
    cache.valid = true;
    return true;
}

IntakeOutcome UdpEngine::intakeFragment(ReceiveTable::iterator entry, const FragmentBytes& f, const Endpoint& from,
                                        ReadContext& ctx, const Placement* placed) {
    auto dropped = [&ctx] {
        ctx.stats.datagramsDropped.add();
        return IntakeOutcome::Taken;
    };
    // A fragment of a Kuvo sender's message: its arrival may be reported.
    readFragmentId(f.trailer);
    const bool tagged = ctx.stats.recovery && rx.lastId.tagged;
    // The sender's flow, found once: reassembly below never erases flows
    // (only making a flow in a full table and a socket's retirement do).
    recovery::ReceiverFlow* flow = nullptr;
    if (tagged && repeatOfCompleted(entry->first, from, f.trailer, flow)) return dropped();

    // Partial messages are counted as they enter and leave the ledger.
    MessageTable& messages = ctx.cache.sender->second;
    FragmentOutcome outcome = acceptFragmentRead(entry->first, messages, f, placed);
    if (tagged) {
        if (ctx.cache.readTime < 0) ctx.cache.readTime = platform::steadyTime();
        noteTaggedFragment(entry->first, from, flow, outcome.kind, ctx.coalescedRead, ctx.cache.readTime);
    }
    if (outcome.replacedExpired) ctx.stats.messagesExpired.add();
    switch (outcome.kind) {
        case FragmentOutcome::Dropped: return dropped();
        case FragmentOutcome::OutOfMemory: return IntakeOutcome::OutOfMemory;
        case FragmentOutcome::Stored:
            predictNext(entry->first, from, *outcome.entry->second);
            return IntakeOutcome::Taken;
        case FragmentOutcome::Complete: break;
    }
    ReceiveBatch& b = *rx.batch;
    b.completed[b.completedCount++] = QueuedMessage{std::move(outcome.entry->second), from};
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
