// Reassembly: reads the trailer of a fragment in place, finds or begins its
// message in the sender's table and stores the payload in its slot, within
// the budgets of the partial-message ledger.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine.h"
#include "recovery/id_tag.h"

namespace kuvo {
namespace {

// Decodes one zero-terminated trailer field; false unless the digits run to
// the terminating zero.
bool decodeDecimal(const char* field, uint32_t& value) {
    char* end = nullptr;
    long v = std::strtol(field, &end, 10);
    if (*end != 0) return false;
    value = uint32_t(int32_t(v));   // a negative count becomes a huge one
    return true;
}

bool decodeBase64(const char* field, uint32_t& value) {
    uint32_t v = 0;
    const char* p = field;
    for (int digit; *p != 0 && (digit = wire::base64Digit(*p)) >= 0; ++p) v = v * 64 + uint32_t(digit);
    value = v;
    return *p == 0;
}

constexpr uint64_t roundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

constexpr uint64_t kStagedBytes = uint64_t(ReceivedMessage::kStagedFragments) * wire::kPayloadSize;

// What a new message costs before any fragment is stored: its record, table
// entry and bookkeeping, with its heap buffer or staging slots.
uint64_t startCost(uint32_t count) {
    constexpr uint64_t kRecord = sizeof(ReceivedMessage) + sizeof(PartialState) + 128;
    if (count <= ReceivedMessage::kMaxInlineFragments) return kRecord + uint64_t(count) * wire::kPayloadSize + 10;
    return kRecord + kStagedBytes;
}

// What moving a staged message to its page buffer costs: the mapping with
// its upper page tables, the whole fragment bitmap, and at most a page and a
// page-table page (with a share above) for each staged fragment.
uint64_t pagesCost(uint32_t count) {
    return kPageBytes + roundUp((uint64_t(count) + 63) / 64 * 8, kPageBytes) +
           ReceivedMessage::kStagedFragments * 3 * kPageBytes;
}

// The bytes of a fragment's slot that storing it writes: its payload and the
// zeros behind a short one, to the buffer's end behind the last fragment.
size_t slotExtent(const ReceivedMessage& m, const FragmentTrailer& t, bool staged) {
    if (!t.last || staged) return wire::kPayloadSize;
    return m.capacity() - size_t(t.index) * wire::kPayloadSize;
}

// The memory that storing a fragment brings in: each page its slot spans
// (the payload and the zeros behind it) that no stored fragment touches yet
// and that did not come taken ahead or warm, and for each 2 MiB span it
// enters first a page-table page with a share of the levels above. Heap
// buffers were charged whole at the start.
uint64_t storeCost(const ReceivedMessage& m, const FragmentTrailer& t) {
    if (!m.hasPageBuffer()) return 0;
    const uint32_t index = t.index;
    const uint64_t lastIndex = m.fragmentCount() - 1;
    auto touched = [&](uint64_t from, uint64_t to) {   // some stored fragment lies in [from, to)
        const uint64_t first = from / wire::kPayloadSize;
        const uint64_t last = std::min((to - 1) / wire::kPayloadSize, lastIndex);
        return first <= last && m.anyStored(uint32_t(first), uint32_t(last));
    };
    const uint64_t begin = uint64_t(index) * wire::kPayloadSize, end = begin + slotExtent(m, t, false);
    uint64_t cost = 0, countedSpan = UINT64_MAX;
    for (uint64_t page = begin / kPageBytes; page <= (end - 1) / kPageBytes; ++page) {
        // Pages taken ahead were charged then.
        if ((page + 1) * kPageBytes <= m.preparedEnd() || touched(page * kPageBytes, (page + 1) * kPageBytes))
            continue;
        cost += kPageBytes;
        const uint64_t span = page * kPageBytes / kPageTableSpan;
        if (span != countedSpan && !touched(span * kPageTableSpan, (span + 1) * kPageTableSpan)) cost += 2 * kPageBytes;
        countedSpan = span;
    }
    return cost;
}

// The fields of a base64url trailer whose count, index and length are all
// digits, as a Kuvo sender writes them: decoded without looking for their
// ends, which are then made zeros as decodeTrailer makes them. False for any
// other trailer, left as it was.
bool decodeDigitsOnly(char* trailer, uint32_t& count, uint32_t& index, uint32_t& length) {
    constexpr uint32_t kFields = wire::inTrailer(wire::kLengthField), kEnd = wire::inTrailer(wire::kIdField);
    uint32_t digit[kEnd - kFields];
    int invalid = 0;
    for (uint32_t k = 0; k < kEnd - kFields; ++k) {
        const int d = wire::base64Digit(trailer[kFields + k]);
        invalid |= d;   // negative when any is no digit
        digit[k] = uint32_t(d);
    }
    if (invalid < 0) return false;
    length = (digit[0] * 64 + digit[1]) * 64 + digit[2];
    index = ((digit[3] * 64 + digit[4]) * 64 + digit[5]) * 64 + digit[6];
    count = ((digit[7] * 64 + digit[8]) * 64 + digit[9]) * 64 + digit[10];
    trailer[wire::inTrailer(wire::kIdField)] = 0;
    trailer[wire::inTrailer(wire::kCountField)] = 0;
    trailer[wire::inTrailer(wire::kIndexField)] = 0;
    return true;
}

// Reads the count, index and length fields of the trailer in place: each
// becomes a text by a zero over the first character behind it. False for a
// malformed field or a fragment no message can have.
bool decodeTrailer(char* trailer, FragmentTrailer& t) {
    constexpr uint32_t kId = wire::inTrailer(wire::kIdField), kCount = wire::inTrailer(wire::kCountField),
                       kIndex = wire::inTrailer(wire::kIndexField), kLength = wire::inTrailer(wire::kLengthField);
    const bool base64 = trailer[kLength] == 'A' || trailer[kLength] == 'a';
    uint32_t lengthValue;
    if (!base64 || !decodeDigitsOnly(trailer, t.count, t.index, lengthValue)) {
        trailer[kId] = 0;
        auto decode = [base64](const char* field, uint32_t& value) {
            return base64 ? decodeBase64(field, value) : decodeDecimal(field, value);
        };
        if (!decode(trailer + kCount, t.count) || t.count < 1) return false;
        trailer[kCount] = 0;
        if (!decode(trailer + kIndex, t.index) || t.index >= t.count) return false;
        trailer[kIndex] = 0;
        if (!decode(trailer + kLength, lengthValue)) return false;
    }
    if (t.count < 1 || t.index >= t.count || lengthValue > 999) return false;
    // count x 1000 + 10 must fit the 32-bit message length.
    if (t.count > ReceivedMessage::kMaxFragments) return false;
    t.payloadLength = lengthValue + 1;
    t.last = t.index == t.count - 1;
    return true;
}

// The trailer of a fragment that a scatter read put in the slot of fragment
// `index` of `m`, having matched its count, index and id fields with those
// of the message: only its length is read. False where decodeTrailer must
// decide (decimal fields, a length of other characters or beyond 999).
bool decodePlaced(const ReceivedMessage& m, uint32_t index, const char* trailer, FragmentTrailer& t) {
    constexpr uint32_t kLength = wire::inTrailer(wire::kLengthField);
    if (wire::decimalFields(m.fragmentCount()) || trailer[kLength] != 'A') return false;
    const int high = wire::base64Digit(trailer[kLength + 1]), low = wire::base64Digit(trailer[kLength + 2]);
    if (high < 0 || low < 0 || high * 64 + low > 999) return false;
    t = {m.fragmentCount(), index, uint32_t(high * 64 + low) + 1, index + 1 == m.fragmentCount()};
    return true;
}

// The message's stored slot holds the fragment's bytes (and, for the last
// fragment, the message has its length).
bool holdsAlready(ReceivedMessage& m, const FragmentTrailer& t, const uint8_t* bytes) {
    return std::memcmp(m.slot(t.index), bytes, t.payloadLength) == 0 &&
           (!t.last || m.length == (t.count - 1) * wire::kPayloadSize + t.payloadLength);
}

// Puts the payload in its slot, unless a scatter read put it there already,
// and zeroes what a short fragment leaves of the slot (up to the buffer's
// end behind the last fragment): no byte of another fragment, a scatter
// read's padding or an earlier message in a warm buffer stays in a
// delivered value.
void copyPayload(ReceivedMessage& m, const FragmentTrailer& t, const uint8_t* bytes, bool staged) {
    uint8_t* slot = m.slot(t.index);
    if (slot != bytes) std::memcpy(slot, bytes, t.payloadLength);
    const size_t extent = slotExtent(m, t, staged);
    if (extent > t.payloadLength) std::memset(slot + t.payloadLength, 0, extent - t.payloadLength);
}

}  // namespace

void UdpEngine::readFragmentId(const char* trailer) {
    // Consecutive fragments of one message carry the same id text: read it
    // once, and check its tag once.
    const char* text = trailer + wire::inTrailer(wire::kIdField);
    if (rx.lastId.valid && std::memcmp(rx.lastId.text, text, sizeof rx.lastId.text) == 0) return;
    std::memcpy(rx.lastId.text, text, sizeof rx.lastId.text);
    rx.lastId.id = Md5Digest::parseHex(rx.lastId.text);
    rx.lastId.tagged = recovery::hasTag(rx.lastId.text);
    if (rx.lastId.tagged) recovery::sessionAndSerial(rx.lastId.text, rx.lastId.session, rx.lastId.serial);
    rx.lastId.valid = true;
}

FragmentOutcome UdpEngine::acceptFragment(SocketHandle s, MessageTable& messages, uint8_t* const datagram) {
    const FragmentBytes f = FragmentBytes::of(datagram);
    readFragmentId(f.trailer);
    return acceptFragmentRead(s, messages, f);
}

FragmentOutcome UdpEngine::acceptFragmentRead(SocketHandle s, MessageTable& messages, const FragmentBytes& f,
                                              const Placement* placed) {
    FragmentTrailer t;
    if (placed != nullptr) {
        // Already in its slot of a live message that misses it: what
        // findMessage would find, without the table's search.
        ReceivedMessage& m = *placed->entry->second;
        if (m.deadline > rx.passTime && !m.isStored(placed->index) && decodePlaced(m, placed->index, f.trailer, t)) {
            rx.lastFragmentIndex = t.index;
            rx.lastFragmentCount = t.count;
            return storeFragment(messages, placed->entry, t, f.payload, false);
        }
    }
    if (!decodeTrailer(f.trailer, t)) return {FragmentOutcome::Dropped, 0, {}};
    rx.lastFragmentIndex = t.index;
    rx.lastFragmentCount = t.count;
    MessageTable::iterator entry;
    bool expired = false;
    const FragmentOutcome::Kind found = findMessage(s, messages, t, f.payload, entry, expired);
    if (found != FragmentOutcome::Stored) return {found, 0, {}, expired};
    return storeFragment(messages, entry, t, f.payload, expired);
}

FragmentOutcome::Kind UdpEngine::findMessage(SocketHandle s, MessageTable& messages, const FragmentTrailer& t,
                                             const uint8_t* bytes, MessageTable::iterator& entry, bool& expired) {
    const MessageId& id = rx.lastId.id;
    // One walk of the table finds the message or the place for a new one.
    entry = messages.lower_bound(id);
    if (entry == messages.end() || MessageIdLess()(id, entry->first)) {
        try {
            entry = messages.emplace_hint(entry, id, nullptr);
        } catch (const std::bad_alloc&) {
            return FragmentOutcome::OutOfMemory;
        }
        return startMessage(s, messages, entry, t.count);
    }
    ReceivedMessage& pending = *entry->second;
    // Past its deadline the message has expired, even before a sweep frees
    // it: a batch read after the deadline cannot revive it.
    expired = pending.deadline <= rx.passTime;
    bool sameMessage = !expired && pending.fragmentCount() == t.count;
    if (sameMessage && pending.isStored(t.index)) {
        // The same bytes again are a duplicate; other bytes in a stored slot
        // mean the sender began a new message under this id.
        if (holdsAlready(pending, t, bytes)) return FragmentOutcome::Dropped;
        sameMessage = false;
    }
    if (sameMessage) return FragmentOutcome::Stored;
    // The stale message goes first, so that a replacement costs what a new
    // message costs and never holds two buffers.
    entry->second.reset();
    return startMessage(s, messages, entry, t.count);
}

FragmentOutcome UdpEngine::storeFragment(MessageTable& messages, MessageTable::iterator entry,
                                         const FragmentTrailer& t, const uint8_t* bytes, bool expired) {
    ReceivedMessage& message = *entry->second;
    // What the fragment costs must fit the budgets; a message that alone
    // outgrows them is given up. Staged fragments prove nothing yet.
    if (message.stagingFull()) {
        const FragmentOutcome::Kind moved = moveToPages(messages, entry, t.count);
        if (moved != FragmentOutcome::Stored) return {moved, 0, {}};
    }
    const bool staged = message.isStaged();
    const uint64_t cost = storeCost(message, t);
    if (!rx.partials.makeRoom(cost, cost > t.payloadLength ? cost - t.payloadLength : 0, &message)) {
        rx.partials.evict(message);
        return {FragmentOutcome::Dropped, 0, {}};
    }
    copyPayload(message, t, bytes, staged);
    rx.partials.charge(message, cost, staged ? 0 : t.payloadLength);
    if (std::isinf(rx.nextSweepTime)) rx.nextSweepTime = rx.passTime + kMessageLifetime;
    message.deadline = rx.passTime + kMessageLifetime;
    if (t.last) message.length = (t.count - 1) * wire::kPayloadSize + t.payloadLength;
    message.markStored(t.index);
    if (--message.remainingFragments > 0) {
        // A message that has shown it is real takes the page faults of the
        // slots ahead in one step, within what the budgets still allow (the
        // message is the ledger's newest already: nothing taken, no charge).
        const uint64_t ahead = message.prepareAhead(t.index, rx.partials.room());
        if (ahead > 0) rx.partials.charge(message, ahead, 0);
        return {FragmentOutcome::Stored, t.payloadLength, entry, expired};
    }
    rx.partials.leave(message);
    return {FragmentOutcome::Complete, t.payloadLength, entry, expired};
}

FragmentOutcome::Kind UdpEngine::moveToPages(MessageTable& messages, MessageTable::iterator entry, uint32_t count) {
    ReceivedMessage& message = *entry->second;
    const uint64_t cost = pagesCost(count);
    if (!rx.partials.makeRoom(cost, cost - kStagedBytes, &message)) {
        rx.partials.evict(message);
        return FragmentOutcome::Dropped;
    }
    if (!message.moveToPages(pagePool)) {
        messages.erase(entry);
        return FragmentOutcome::OutOfMemory;
    }
    // A warm buffer's resident pages move from the pool's count to the message's.
    rx.partials.charge(message, cost + message.preparedEnd(), kStagedBytes);
    return FragmentOutcome::Stored;
}

FragmentOutcome::Kind UdpEngine::startMessage(SocketHandle s, MessageTable& messages, MessageTable::iterator entry,
                                              uint32_t count) {
    const uint64_t cost = startCost(count);
    MessagePtr fresh;
    if (rx.partials.makeRoom(cost, cost, nullptr)) fresh = ReceivedMessage::create(count, rx.passTime);
    if (!fresh) {
        const bool overBudget = rx.partials.bytes() + cost > limits.partialBytes ||
                                rx.partials.claimBytes() + cost > limits.partialClaimBytes;
        messages.erase(entry);
        return overBudget ? FragmentOutcome::Dropped : FragmentOutcome::OutOfMemory;
    }
    entry->second = std::move(fresh);
    rx.partials.enter(*entry->second, messages, entry, s);
    rx.partials.charge(*entry->second, cost, 0);
    return FragmentOutcome::Stored;
}

}  // namespace kuvo
