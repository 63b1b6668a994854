// The fragments of one message, a batch at a time. Each datagram is gathered
// from the message bytes and a trailer of its own, so no payload byte is
// copied before the system takes it; the trailers' count and id are written
// once per message, length and index per fragment.
#ifndef KUVO_FRAGMENT_BATCHES_H
#define KUVO_FRAGMENT_BATCHES_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "wire_format.h"

namespace kuvo {

class FragmentBatches {
public:
    static constexpr size_t kBatch = platform::kMaxSendBatch;
    static constexpr uint32_t kTrailerSize = wire::kTrailerEnd - wire::kPayloadSize;

    // `id` holds the 32 hex digits of the message id.
    FragmentBatches(uint32_t length, const char* id)
        : count_((length + wire::kPayloadSize - 1) / wire::kPayloadSize),
          lastLength_(length - (count_ - 1) * wire::kPayloadSize),
          encode_(wire::trailerEncoder(count_)) {
        for (size_t slot = 0; slot < std::min<size_t>(count_, kBatch); ++slot) {
            encode_(field(slot, wire::kCountField), count_, 4);
            std::memcpy(field(slot, wire::kIdField), id, 32);
        }
    }

    uint32_t count() const { return count_; }
    uint32_t payloadLength(uint32_t i) const { return i + 1 == count_ ? lastLength_ : wire::kPayloadSize; }

    // Lays out fragments first, first+1, ... (at most kBatch) of `data`, the
    // whole message; returns how many.
    size_t prepare(uint32_t first, const uint8_t* data) {
        const size_t n = std::min<size_t>(kBatch, count_ - first);
        for (size_t slot = 0; slot < n; ++slot) {
            const uint32_t i = first + uint32_t(slot);
            layout(slot, i, data + size_t(i) * wire::kPayloadSize);
        }
        return n;
    }

    // Lays out fragment `index` in `slot` with its payload at `payload`.
    void layout(size_t slot, uint32_t index, const uint8_t* payload) {
        const uint32_t length = payloadLength(index);
        encode_(field(slot, wire::kLengthField), length - 1, 3);
        encode_(field(slot, wire::kIndexField), index, 4);
        datagrams_[slot].ranges[0] = {payload, length};
        datagrams_[slot].ranges[1] = {padding(), wire::kPayloadSize - length};
        datagrams_[slot].ranges[2] = {trailers_[slot], kTrailerSize};
    }

    const platform::OutgoingDatagram* datagrams() const { return datagrams_; }

private:
    char* field(size_t slot, uint32_t offset) { return trailers_[slot] + (offset - wire::kPayloadSize); }
    // The spaces that pad the last fragment's payload to 1000 bytes.
    static const char* padding();

    uint32_t count_;
    uint32_t lastLength_;
    wire::FieldEncoder encode_;
    char trailers_[kBatch][kTrailerSize];
    platform::OutgoingDatagram datagrams_[kBatch];
};

// Sends a prepared batch: the number of fragments the system took (at least
// one), or -1 after an error that is no full send buffer, or once the first
// fragment of the batch met a full buffer 21 times.
long sendFragmentBatch(SocketHandle s, const platform::OutgoingDatagram* d, size_t n, const Endpoint& to,
                       platform::SendPath& path);

}  // namespace kuvo

#endif  // KUVO_FRAGMENT_BATCHES_H
