// Datagram intake: one datagram read from a readable socket becomes stored
// state. A whole datagram (1 to 1000 bytes) is a complete message at once; a
// 1043-byte fragment goes to reassembly; every other length is dropped.
#include <cmath>
#include <cstring>
#include <new>

#include "engine.h"

namespace kuvo {

IntakeResult UdpEngine::intakeDatagram(ReceiveTable::iterator entry) {
    uint8_t* buffer = datagramBuffer;
    buffer[wire::kReadLimit] = 0;
    Endpoint from;
    SocketStats& stats = receiverStats(entry->first);
    long n = platform::receiveDatagram(entry->first, buffer, wire::kReadLimit, from);
    if (n < 0) {
        switch (int code = platform::lastError()) {
            case platform::kErrorWouldBlock:
            case platform::kErrorInProgress:
            // A refusal report answers an earlier send of this socket and can
            // be provoked from outside: nothing to read, the socket stays.
            case platform::kErrorConnectionReset:
            case platform::kErrorConnectionRefused:
                return {0, kErrnoAgain};
            case platform::kErrorMessageSize:
                stats.datagramsReceived.add();
                stats.datagramsDropped.add();
                return {1, 0};   // longer than any datagram of the format
            default:
                return {-1, code};
        }
    }
    stats.datagramsReceived.add();
    return takeDatagram(entry, n, from);
}

IntakeResult UdpEngine::takeDatagram(ReceiveTable::iterator entry, long n, const Endpoint& from) {
    uint8_t* buffer = datagramBuffer;
    SocketStats& stats = receiverStats(entry->first);
    auto dropped = [&stats]() -> IntakeResult {
        stats.datagramsDropped.add();
        return {1, 0};
    };
    if (n == 0) {
        stats.datagramsDropped.add();   // empty: no message of the format
        return {0, 0};
    }

    SenderTable::iterator sender;
    try {
        sender = entry->second.try_emplace(from).first;
    } catch (const std::bad_alloc&) {
        return {-1, kErrnoNoMemory};
    }
    // Longer than the buffer: only its start was stored. Dropped like every
    // other length the format does not know; the socket keeps working.
    if (n > long(wire::kReadLimit)) return dropped();
    buffer[n] = 0;

    if (n <= long(wire::kPayloadSize)) {
        // A whole message of its own: it never meets a pending fragmented
        // message, whatever id its bytes would give.
        MessagePtr message = ReceivedMessage::createWhole(buffer, uint32_t(n), lastSelectTime);
        if (!message) return {-1, kErrnoNoMemory};
        if (!queueMessage(entry->first, std::move(message), from)) return {-1, kErrnoNoMemory};
        return {0, 0};
    }
    if (n != long(wire::kFragmentSize)) return dropped();

    // Partial messages are counted as they enter and leave the ledger.
    MessageTable& messages = sender->second;
    intakeSocket = entry->first;
    FragmentOutcome outcome = acceptFragment(messages);
    switch (outcome.kind) {
        case FragmentOutcome::Dropped: return dropped();
        case FragmentOutcome::OutOfMemory: return {-1, kErrnoNoMemory};
        case FragmentOutcome::Stored: return {int32_t(outcome.payloadLength), 0};
        case FragmentOutcome::Complete: break;
    }
    MessagePtr message = std::move(outcome.entry->second);
    messages.erase(outcome.entry);
    if (!queueMessage(entry->first, std::move(message), from)) return {-1, kErrnoNoMemory};
    return {0, 0};
}

bool UdpEngine::queueMessage(SocketHandle s, MessagePtr message, const Endpoint& sender) {
    EngineLock lock(engineMutex);
    const uint64_t cost = DeliveryQueue::costOf(*message);
    auto queue = deliveryTable.find(s);
    const uint64_t count = queue == deliveryTable.end() ? 0 : queue->second.messages.size();
    const uint64_t bytes = queue == deliveryTable.end() ? 0 : queue->second.bytes;
    if (count >= limits.queueMessagesPerSocket || bytes + cost > limits.queueBytesPerSocket ||
        queuedMessages >= limits.queueMessagesTotal || queuedBytes + cost > limits.queueBytesTotal) {
        // Nobody collects fast enough: the new message goes, counted; it is
        // freed outside the lock.
        ++messagesDiscarded;
        auto stats = statsTable.find(s);
        if (stats != statsTable.end()) ++stats->second.messagesDiscarded;
        lock.release();
        message.reset();
        return true;
    }
    bool newQueue = false;
    const uint32_t length = message->length;
    try {
        if (queue == deliveryTable.end()) std::tie(queue, newQueue) = deliveryTable.try_emplace(s);
        queue->second.push(QueuedMessage{std::move(message), sender});
    } catch (const std::bad_alloc&) {
        // The message is freed; nothing this step created stays behind.
        if (newQueue) deliveryTable.erase(queue);
        return false;
    }
    queuedMessages += 1;
    queuedBytes += cost;
    noteQueued(s, length);
    releaseWakingWaiters(lock);
    return true;
}

}  // namespace kuvo
