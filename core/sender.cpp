// The sender: a message of at most 1000 bytes goes as one datagram; a longer
// one as 1043-byte fragments, handed to the system in batches and retried
// while the socket cannot take them. Runs on the caller's thread and takes no
// lock.
#include <algorithm>
#include <cstring>

#include "engine.h"

namespace kuvo {
namespace {

constexpr int kMaxRetries = 20;
constexpr long kRetryWaitMicroseconds = 50;
constexpr size_t kBatch = platform::kMaxSendBatch;
constexpr uint32_t kTrailerSize = wire::kTrailerEnd - wire::kPayloadSize;

// The spaces that pad the last fragment's payload to 1000 bytes.
struct Padding {
    char bytes[wire::kPayloadSize];
    constexpr Padding() : bytes() {
        for (char& c : bytes) c = ' ';
    }
};
constexpr Padding kPadding;

// The fragments of one message, a batch at a time. Each datagram is gathered
// from the caller's bytes and a trailer of its own, so no payload byte is
// copied before the system takes it; the trailers' count and id are written
// once per message, length and index per fragment.
class FragmentBatches {
public:
    FragmentBatches(const uint8_t* data, uint32_t length, const Md5Digest& id)
        : data_(data),
          count_((length + wire::kPayloadSize - 1) / wire::kPayloadSize),
          lastLength_(length - (count_ - 1) * wire::kPayloadSize),
          encode_(length <= wire::kDecimalLimit ? wire::encodeFixedDecimal : wire::encodeFixedBase64) {
        for (size_t slot = 0; slot < std::min<size_t>(count_, kBatch); ++slot) {
            encode_(field(slot, wire::kCountField), count_, 4);
            id.writeHex(field(slot, wire::kIdField), 32);
        }
    }

    uint32_t count() const { return count_; }

    // Lays out fragments first, first+1, ... (at most kBatch); returns how many.
    size_t prepare(uint32_t first) {
        const size_t n = std::min<size_t>(kBatch, count_ - first);
        for (size_t slot = 0; slot < n; ++slot) {
            const uint32_t i = first + uint32_t(slot);
            const uint32_t payload = i + 1 == count_ ? lastLength_ : wire::kPayloadSize;
            encode_(field(slot, wire::kLengthField), payload - 1, 3);
            encode_(field(slot, wire::kIndexField), i, 4);
            datagrams_[slot].ranges[0] = {data_ + size_t(i) * wire::kPayloadSize, payload};
            datagrams_[slot].ranges[1] = {kPadding.bytes, wire::kPayloadSize - payload};
            datagrams_[slot].ranges[2] = {trailers_[slot], kTrailerSize};
        }
        return n;
    }

    const platform::OutgoingDatagram* datagrams() const { return datagrams_; }

private:
    char* field(size_t slot, uint32_t offset) { return trailers_[slot] + (offset - wire::kPayloadSize); }

    const uint8_t* data_;
    uint32_t count_;
    uint32_t lastLength_;
    void (*encode_)(char*, uint32_t, int);
    char trailers_[kBatch][kTrailerSize];
    platform::OutgoingDatagram datagrams_[kBatch];
};

// Sends a prepared batch: the number of fragments the system took (at least
// one), or -1 after an error that is no full send buffer, or once the first
// fragment of the batch met a full buffer 21 times.
long sendBatch(SocketHandle s, const platform::OutgoingDatagram* d, size_t n, const Endpoint& to,
               platform::SendPath& path) {
    for (int retries = 0;; ++retries) {
        platform::setLastError(0);
        long taken = platform::sendDatagrams(s, d, n, to, path);
        if (taken > 0) return taken;
        if (taken < 0) {
            int code = platform::lastError();
            if (code != platform::kErrorWouldBlock && code != platform::kErrorInProgress && code != 0) return -1;
        }
        if (retries == kMaxRetries) return -1;
        platform::waitWritable(s, kRetryWaitMicroseconds);
    }
}

}  // namespace

int32_t UdpEngine::sendMessage(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length) {
    if (length <= int32_t(wire::kPayloadSize)) {
        platform::setLastError(0);
        long r = platform::sendDatagram(s, data, size_t(length), to);
        return r < 0 ? -1 : int32_t(r);
    }

    // Every message gets an id of its own: the MD5 of the engine's random
    // seed and a counter, so that no two messages of this sender collide.
    uint8_t idSource[sizeof idSeed + sizeof(uint64_t)];
    std::memcpy(idSource, idSeed, sizeof idSeed);
    uint64_t serial = idCounter.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(idSource + sizeof idSeed, &serial, sizeof serial);
    Md5Digest id(idSource, sizeof idSource);

    FragmentBatches batches(data, uint32_t(length), id);
    platform::SendPath path = firstSendPath;
    for (uint32_t next = 0; next < batches.count();) {
        const size_t n = batches.prepare(next);
        const long taken = sendBatch(s, batches.datagrams(), n, to, path);
        if (taken < 0) return -1;
        next += uint32_t(taken);
    }
    return length;
}

int32_t UdpEngine::sendRaw(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length) {
    if (length < 0 || uint32_t(length) > wire::kLargestRawSend) {
        platform::setLastError(platform::kErrorMessageSize);
        return -1;
    }
    // Retried like a fragment while the socket's send buffer is full.
    platform::OutgoingDatagram d{{{data, size_t(length)}, {nullptr, 0}, {nullptr, 0}}};
    platform::SendPath path = platform::SendPath::Single;
    return sendBatch(s, &d, 1, to, path) < 0 ? -1 : length;
}

}  // namespace kuvo
