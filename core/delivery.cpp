// Delivery: Kuvorecv moves up to `count` complete messages of one socket into
// a private batch under the lock, then hands each to the caller's address,
// port and data callbacks without the lock, and frees them.
#include <deque>

#include "engine.h"

namespace kuvo {

bool UdpEngine::receiveMessages(SocketHandle s, uint64_t count, DataCallback onData, AddressCallback onAddress,
                                PortCallback onPort, void* userValue) {
    // Nothing queued on any socket: a host that polls costs no lock, and
    // gives up the processor for a moment, so that a receiver thread that
    // shares its core reads on instead of waiting out the poller's slice.
    if (lockFree.queuedMessages.load(std::memory_order_acquire) == 0) {
        platform::yieldThread();
        return true;
    }
    std::deque<QueuedMessage> batch;
    uint64_t batchBytes = 0, heapBytes = 0;
    {
        EngineLock lock(engineMutex);
        auto queue = shared.deliveryTable.find(s);
        if (queue == shared.deliveryTable.end()) return true;
        // Oldest first: the queue is kept in delivery order.
        DeliveryQueue& q = queue->second;
        const uint64_t take = q.messages.size() <= count ? q.messages.size() : count;
        uint64_t payloadBytes = 0;
        for (uint64_t i = 0; i < take; ++i) {
            batchBytes += DeliveryQueue::costOf(*q.messages.front().message);
            heapBytes += DeliveryQueue::heapCostOf(*q.messages.front().message);
            payloadBytes += q.messages.front().message->length;
            batch.push_back(std::move(q.messages.front()));
            q.messages.pop_front();
        }
        q.bytes -= batchBytes;
        shared.queuedBytes -= batchBytes;
        lockFree.queuedMessages -= take;
        if (q.messages.empty()) shared.deliveryTable.erase(queue);
        noteDelivered(s, take, payloadBytes);
    }
    // However the delivery ends, the batch's memory is freed by this call.
    struct FreedNote {
        UdpEngine& engine;
        std::deque<QueuedMessage>& batch;
        uint64_t bytes;
        ~FreedNote() {
            batch.clear();
            engine.noteFreed(bytes);
        }
    } note{*this, batch, heapBytes};

    const uint32_t taken = batch.size() > UINT32_MAX ? UINT32_MAX : uint32_t(batch.size());
    for (uint32_t index = 0; !batch.empty(); ++index) {
        QueuedMessage& m = batch.front();
        const uint32_t remaining = taken - index;
        char text[64];
        size_t textLength = addressText(m.sender.address, text);
        ReceivedMessage& message = *m.message;
        message.data()[message.length] = 0;
        bool ok = (onAddress == nullptr || onAddress(text, textLength, index, remaining, userValue)) &&
                  (onPort == nullptr || onPort(m.sender.port, index, remaining, userValue)) &&
                  (onData == nullptr ||
                   onData(reinterpret_cast<const char*>(message.data()), message.length, index, remaining, userValue));
        batch.pop_front();   // frees the message
        if (!ok) return index > 0;   // the rest of the batch is freed with it
    }
    return true;
}

}  // namespace kuvo
