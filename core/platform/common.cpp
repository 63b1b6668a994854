// The system-independent part of the platform layer.
#include "common.h"

#include <cstring>
#include <vector>

namespace kuvo::platform {

TestSeam seam;

TestSeam& testSeam() { return seam; }

namespace {

// How many of `count` datagrams one sendDatagrams call may hand to the
// system (count > 0), or 0 with lastError() set to kErrorWouldBlock when the
// test seam makes this call fail as if the send buffer were full.
size_t admitSendBatch(size_t count) {
    if (count > kMaxSendBatch) count = kMaxSendBatch;
    if (int limit = seam.sendBatchLimit.load(); limit > 0 && count > size_t(limit)) count = size_t(limit);
    if (seam.sendsBlocked.load() > 0) {
        seam.sendsBlocked.fetch_sub(1);
        setLastError(kErrorWouldBlock);
        return 0;
    }
    return count;
}

}  // namespace

int receiveEach(SocketHandle s, DatagramSlot* slots, int count, size_t capacity) {
    int n = 0;
    for (; n < count; ++n) {
        slots[n].segmentSize = 0;
        slots[n].length = receiveDatagram(s, slots[n].data, capacity, slots[n].from);
        if (slots[n].length >= 0) continue;
        if (n == 0) return -1;
        break;
    }
    return n;
}

namespace {

// A datagram the filter holds back until the next one has gone.
struct Held {
    std::vector<uint8_t> bytes;
    SocketHandle socket = invalidSocket;
    Endpoint to{};
};
Held held;
bool holding = false;
std::atomic_flag heldLock = ATOMIC_FLAG_INIT;

// Senders on several threads share the one held datagram.
struct HeldGuard {
    HeldGuard() {
        while (heldLock.test_and_set(std::memory_order_acquire)) yieldThread();
    }
    ~HeldGuard() { heldLock.clear(std::memory_order_release); }
};

void sendHeld() {
    HeldGuard guard;
    if (!holding) return;
    holding = false;
    sendDatagramUnfiltered(held.socket, held.bytes.data(), held.bytes.size(), held.to);
}

// Holds the datagram back; false when another is held already.
bool hold(SocketHandle s, const void* data, size_t length, const Endpoint& to) {
    HeldGuard guard;
    if (holding) return false;
    held.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    held.socket = s;
    held.to = to;
    holding = true;
    return true;
}

}  // namespace

long sendDatagram(SocketHandle s, const void* data, size_t length, const Endpoint& to) {
    const auto filter = seam.sendFilter.load();
    if (filter == nullptr) return sendDatagramUnfiltered(s, data, length, to);
    switch (filter(static_cast<const uint8_t*>(data), length)) {
        case TestSeam::Fate::Drop:
            return long(length);
        case TestSeam::Fate::Delay:
            if (hold(s, data, length, to)) return long(length);
            break;
        case TestSeam::Fate::Duplicate:
            sendDatagramUnfiltered(s, data, length, to);
            break;
        case TestSeam::Fate::Send:
            break;
    }
    const long r = sendDatagramUnfiltered(s, data, length, to);
    sendHeld();
    return r;
}

namespace {

// sendDatagrams while the test seam's filter is set: each datagram on its
// own through sendDatagram, so that the filter sees it.
long sendEachFiltered(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to) {
    uint8_t bytes[2048];
    for (size_t i = 0; i < count; ++i) {
        size_t at = 0;
        for (const auto& r : datagrams[i].ranges) {
            if (at + r.length > sizeof bytes) return i > 0 ? long(i) : -1;
            if (r.length != 0) std::memcpy(bytes + at, r.data, r.length);
            at += r.length;
        }
        if (sendDatagram(s, bytes, at, to) < 0) return i > 0 ? long(i) : -1;
    }
    return long(count);
}

}  // namespace

long sendDatagrams(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                   SendPath& path) {
    if (count == 0) return 0;
    count = admitSendBatch(count);
    if (count == 0) return -1;
    if (seam.sendFilter.load() != nullptr) return sendEachFiltered(s, datagrams, count, to);
    return sendDatagramsUnfiltered(s, datagrams, count, to, path);
}

void fillFromSeed(uint8_t* out, size_t length, uint64_t seed) {
    uint64_t x = seed;
    for (size_t done = 0; done < length; ++done) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[done] = uint8_t(x);
    }
}

}  // namespace kuvo::platform
