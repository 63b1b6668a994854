// Fuzz target: datagrams from several senders through intake, reassembly,
// queueing, delivery and the sweep, on an engine without receiver thread
// that the target drives in its place, under small budgets so that eviction
// and the queue caps are reached. The input is a program of operations:
//   0-3  a fragment from sender 0-3 (count, index, length, id, digits and
//        payload picked by the next bytes)
//   4    a datagram of any length and bytes from the sender named next
//   5    time passes (the next byte in seconds) and the sweep runs
//   6    Kuvorecv takes up to (the next byte) messages
//   7    the socket's queue is dropped, as a close does
//   8    a 1024-byte control datagram from sender 0-3: well formed in magic
//        and version, its type, flags, numbers and ranges picked by the next
//        bytes, for the message this engine is sending to sender 0 or another
//   9    (bytes 243-255) one read of up to 8 fragments from sender 0-3, mostly consecutive
//        ones of one message, as a scatter read places them
// Fragments carry the tag of a Kuvo sender when the input says so, so that
// the receiving side of recovery reports on them. Every delivered message
// must be followed by a zero byte; once everything is freed, the budgets'
// books must show nothing held, and the sending side's accounts must add up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "../core/engine_probe.h"
#include "engine.h"
#include "recovery/control_format.h"
#include "recovery/id_tag.h"

namespace {

using namespace kuvo;

constexpr SocketHandle kSocket = SocketHandle(1) << 40;   // never a descriptor
constexpr double kStart = 13240000000.0;

void check(bool holds) {
    if (!holds) std::abort();
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() { return uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24; }
};

UdpEngine& engine() {
    static ReceiveLimits limits = [] {
        ReceiveLimits l;
        l.partialBytes = 8 << 20;
        l.partialClaimBytes = 1 << 20;
        l.queueBytesPerSocket = 4 << 20;
        l.queueMessagesPerSocket = 40;
        l.queueBytesTotal = 6 << 20;
        l.queueMessagesTotal = 60;
        return l;
    }();
    static UdpEngine* e = [] {
        limitsForTests = &limits;
        platform::testSeam().failThreadStart = true;
        UdpEngine* made = ensureEngine();
        platform::testSeam().failThreadStart = false;
        limitsForTests = nullptr;
        return made;
    }();
    return *e;
}

std::string digits(uint64_t value, int width, bool base64) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out(size_t(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        out[size_t(i)] = base64 ? alphabet[value % 64] : char('0' + value % 10);
        value /= base64 ? 64 : 10;
    }
    return out;
}

// A 1043-byte fragment whose fields come from the input: mostly well formed,
// sometimes with a field damaged.
size_t makeFragment(Input& in, uint8_t* out) {
    static const uint32_t counts[] = {1, 2, 3, 5, 64, 65, 130, 30000, 4294967};
    const uint8_t pick = in.byte();
    const uint32_t count = pick < 240 ? counts[pick % 9] : in.word();
    const uint32_t index = count == 0 ? 0 : in.word() % count;
    const uint32_t lengthValue = in.byte() % 4 == 0 ? in.word() % 1000 : 999;
    const bool base64 = count > 9999 || (in.byte() & 1) != 0;
    char id[33];
    const uint8_t idPick = in.byte();
    std::snprintf(id, sizeof id, "%032X", unsigned(idPick % 4));
    if (idPick & 0x80) recovery::tagId(id);   // a Kuvo sender's message
    std::memset(out, 'a' + in.byte() % 26, 1000);
    const std::string trailer = digits(lengthValue, 3, base64) + digits(index, 4, base64) + digits(count, 4, base64) + id;
    std::memcpy(out + 1000, trailer.data(), 43);
    if (in.byte() == 0xFF) out[1000 + in.byte() % 43] = in.byte();   // a damaged field
    return 1043;
}

// Up to 8 fragments as one coalesced read: mostly consecutive fragments of
// one message, which scatter reads predict, sometimes one of any other kind,
// one with a damaged field, or a shorter last segment. Returns the read's length; `segmentSize` is 0
// for a read of one datagram.
size_t makeRun(Input& in, uint8_t* out, uint32_t& segmentSize) {
    const uint32_t n = 1 + in.byte() % 8;
    static const uint32_t counts[] = {3, 12, 64, 65, 130, 300};
    const uint32_t count = counts[in.byte() % 6];
    uint32_t index = in.word() % count;
    const bool base64 = count > 10;
    char id[33];
    const uint8_t idPick = in.byte();
    std::snprintf(id, sizeof id, "%032X", unsigned(idPick % 4));
    if (idPick & 0x80) recovery::tagId(id);
    size_t length = 0;
    for (uint32_t i = 0; i < n; ++i, ++index) {
        uint8_t* d = out + length;
        const uint8_t kind = in.byte();
        if (kind < 16 || index >= count) {
            length += makeFragment(in, d);
            continue;
        }
        std::memset(d, 'a' + kind % 26, 1000);
        const uint32_t lengthValue = index + 1 == count || kind == 16 ? in.byte() % 250 * 4 : 999;
        const std::string trailer = digits(lengthValue, 3, base64) + digits(index, 4, base64) +
                                    digits(count, 4, base64) + id;
        std::memcpy(d + 1000, trailer.data(), 43);
        if (kind == 17) d[1000 + in.byte() % 11] = in.byte();   // a damaged length, index or count
        length += 1043;
    }
    if (in.byte() == 0xFE) length += 1 + in.byte() % 1042;   // a shorter last segment
    segmentSize = n > 1 || length != 1043 ? 1043 : 0;
    return length;
}

// The message this engine is sending to sender 0, as the sending side of
// recovery keeps it: statuses from sender 0 about it are applied.
constexpr uint32_t kSendingCount = 50;
const uint8_t kSendingId[16] = {0x4B, 0x75, 0x76, 0x6F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
uint8_t sendingBytes[kSendingCount * 1000];

Endpoint sender(uint8_t n) {
    Endpoint from{};
    from.address[15] = 1;
    from.port = n;
    return from;
}

size_t makeControl(Input& in, uint8_t* out) {
    recovery::Control c;
    c.type = recovery::ControlType(1 + in.byte() % 3);
    c.flags = in.byte() % 4 == 0 ? in.byte() : 0;
    c.window = in.word();
    c.token = in.byte() % 2 ? 0 : in.word();
    if (in.byte() % 4 != 0) std::memcpy(c.id, kSendingId, 16);
    else for (uint8_t& b : c.id) b = in.byte();
    c.count = in.byte() % 4 != 0 ? kSendingCount : in.word();
    c.seen = uint32_t(in.word() % (uint64_t(c.count) + 2));
    c.cum = uint32_t(in.word() % (uint64_t(c.seen) + 2));
    c.rangeCount = in.byte() % 8;
    uint32_t at = c.cum;
    for (uint32_t r = 0; r < c.rangeCount; ++r) {
        c.ranges[r].first = at + in.byte() % 4;
        c.ranges[r].end = c.ranges[r].first + in.byte() % 6;
        at = c.ranges[r].end + 1;
    }
    recovery::encodeControl(c, out);
    if (in.byte() == 0xFF) out[in.byte() * 4 % recovery::kControlSize] = in.byte();   // a damaged byte
    return recovery::kControlSize;
}

void startSending(UdpEngine& e) {
    const EngineProbe p(e);
    auto m = std::make_shared<recovery::OutgoingMessage>();
    m->key = recovery::FlowKey{kSocket, sender(0)};
    std::memcpy(m->id, kSendingId, 16);
    std::memset(m->idText, 'A', 32);
    m->count = kSendingCount;
    m->length = kSendingCount * 1000 - 500;
    m->data = sendingBytes;
    m->fragments.resize(kSendingCount);
    EngineLock lock(p.outbox().mutex);
    recovery::Peer& peer = p.outbox().peer(m->key);
    uint32_t picked[kSendingCount];
    // Some fragments in flight, as if the call had sent them.
    p.outbox().pick(*m, peer, 0, picked, kSendingCount, true);
    p.outbox().messages.push_back(m);
}

void finishSending(UdpEngine& e) {
    const EngineProbe p(e);
    EngineLock lock(p.outbox().mutex);
    for (const auto& m : p.outbox().messages) {
        uint32_t inFlight = 0, confirmed = 0;
        for (const auto& f : m->fragments) {
            inFlight += f.status == recovery::InFlight;
            confirmed += f.status == recovery::Confirmed;
        }
        check(confirmed == m->confirmed && m->confirmed <= m->count);
        check(p.outbox().peer(m->key).inFlight == inFlight);
    }
    while (!p.outbox().messages.empty()) p.outbox().remove(p.outbox().messages.front());
    for (auto& [key, peer] : p.outbox().peers) check(peer.inFlight == 0);
    p.outbox().peers.clear();
}

bool onData(const char* data, uint32_t length, uint32_t, uint32_t, void*) {
    check(data[length] == 0);
    return true;
}

void takeRead(UdpEngine& e, Input& in) {
    const EngineProbe p(e);
    static uint8_t bytes[9 * 1043];
    const Endpoint from = sender(in.byte() % 4);
    uint32_t segmentSize = 0;
    const size_t n = makeRun(in, bytes, segmentSize);
    p.intakeRead(kSocket, bytes, long(n), from, segmentSize);
    p.queueCompleted(kSocket);
    if (!p.rx().flows.due.empty()) p.sendDueStatus();
}

void takeDatagram(UdpEngine& e, Input& in, uint8_t op) {
    const EngineProbe p(e);
    const Endpoint from = sender(uint8_t(op >= 4 ? in.byte() % 4 : op));
    uint8_t* buffer = p.rx().batch->buffers[0];
    size_t n;
    if (op == 8) {
        n = makeControl(in, buffer);
    } else if (op == 4) {
        // Any length up to one past the largest datagram; the bytes past the
        // first ones the input gives stay as earlier datagrams left them.
        n = (size_t(in.byte()) << 8 | in.byte()) % (wire::kLargestDatagram + 2);
        for (size_t i = 0; i < n && i < wire::kDatagramBufferSize; ++i) buffer[i] = in.byte();
    } else {
        n = makeFragment(in, buffer);
    }
    platform::DatagramSlot slot{buffer, long(n), from};
    SenderCache cache;
    p.intakeDatagram(kSocket, slot, cache);
    p.queueCompleted(kSocket);
    if (!p.rx().flows.due.empty()) p.sendDueStatus();
    check(p.rx().flows.flows.size() <= recovery::ReceiverFlows::kMaxFlows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UdpEngine& e = engine();
    const EngineProbe p(e);
    if (!p.rx().batch) {
        p.rx().batch = std::make_unique<ReceiveBatch>();
        std::memset(p.rx().batch->buffers[0], 0, ReceiveBatch::kBufferSize);
    }
    if (!p.rx().plan) p.rx().plan = std::make_unique<ReadPlan>();
    p.receiveTable().try_emplace(kSocket);
    p.rx().passTime = kStart;
    p.rx().nextSweepTime = std::numeric_limits<double>::infinity();

    startSending(e);

    Input in{data, size};
    for (int steps = 0; !in.empty() && steps < 2000; ++steps) {
        // Bytes from 243 on mean op 9, which came last: the inputs of the
        // other ops keep their meaning.
        const uint8_t raw = in.byte();
        const uint8_t op = raw >= 243 ? 9 : raw % 9;
        if (op <= 4 || op == 8) {
            takeDatagram(e, in, op);
        } else if (op == 9) {
            takeRead(e, in);
        } else if (op == 5) {
            p.rx().passTime += in.byte();
            if (p.rx().nextSweepTime <= p.rx().passTime) p.sweep();
        } else if (op == 6) {
            e.receiveMessages(kSocket, in.byte(), onData, nullptr, nullptr, nullptr);
        } else {
            EngineLock lock(p.mutex());
            p.dropDeliveryQueues(kSocket);
        }
    }

    // Whatever happened, freeing everything leaves nothing on the books.
    e.receiveMessages(kSocket, UINT64_MAX, onData, nullptr, nullptr, nullptr);
    p.receiveTable().erase(kSocket);
    p.rx().flows.forgetSocket(kSocket);
    finishSending(e);
    check(p.rx().partials.bytes() == 0 && p.rx().partials.messages() == 0);
    EngineLock lock(p.mutex());
    check(p.shared().queuedBytes == 0 && p.lockFree().queuedMessages == 0 && p.shared().deliveryTable.empty());
    return 0;
}
