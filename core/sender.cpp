// The sender: a message of at most 1000 bytes goes as one datagram; a longer
// one as 1043-byte fragments, handed to the system in batches and retried
// while the socket cannot take them. Runs on the caller's thread; between
// Kuvo peers the fragments go with flow control and repair
// (recovery/send_recovering.cpp), otherwise without any lock.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "fragment_batches.h"
#include "recovery/id_tag.h"

namespace kuvo {
namespace {

constexpr int kMaxRetries = 20;
constexpr long kRetryWaitMicroseconds = 50;

struct Padding {
    char bytes[wire::kPayloadSize];
    constexpr Padding() : bytes() {
        for (char& c : bytes) c = ' ';
    }
};
constexpr Padding kPadding;

}  // namespace

const char* FragmentBatches::padding() { return kPadding.bytes; }

long sendFragmentBatch(SocketHandle s, const platform::OutgoingDatagram* d, size_t n, const Endpoint& to,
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
    uint64_t serial = lockFree.idCounter.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(idSource + sizeof idSeed, &serial, sizeof serial);
    char idText[33];
    // Between Kuvo peers the id is this engine's session (14 digits), the
    // message's serial (8) and the tag that asks for feedback (10); the
    // receiver tells late repairs of a delivered message by the serial.
    const bool recover = recoveryApplies(s, to);
    if (recover) {
        std::memcpy(idText, sessionText, sizeof idText);
        std::snprintf(idText + recovery::kSessionDigits, 9, "%08X", unsigned(uint32_t(serial)));
        recovery::tagId(idText);
    } else {
        Md5Digest(idSource, sizeof idSource).writeHex(idText, sizeof idText);
    }
    FragmentBatches batches(uint32_t(length), idText);
    if (recover) return sendRecovering(s, to, data, uint32_t(length), batches, idText);
    return sendFragments(s, to, data, batches, 0) ? length : -1;
}

bool UdpEngine::sendFragments(SocketHandle s, const Endpoint& to, const uint8_t* data, FragmentBatches& batches,
                              uint32_t first) {
    platform::SendPath path = firstSendPath;
    for (uint32_t next = first; next < batches.count();) {
        const size_t n = batches.prepare(next, data);
        const long taken = sendFragmentBatch(s, batches.datagrams(), n, to, path);
        if (taken < 0) return false;
        next += uint32_t(taken);
    }
    return true;
}

int32_t UdpEngine::sendRaw(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length) {
    if (length < 0 || uint32_t(length) > wire::kLargestRawSend) {
        platform::setLastError(platform::kErrorMessageSize);
        return -1;
    }
    // Retried like a fragment while the socket's send buffer is full.
    platform::OutgoingDatagram d{{{data, size_t(length)}, {nullptr, 0}, {nullptr, 0}}};
    platform::SendPath path = platform::SendPath::Single;
    return sendFragmentBatch(s, &d, 1, to, path) < 0 ? -1 : length;
}

}  // namespace kuvo
