// Scatter reads: where the next fragments from a socket can be predicted
// (the slots after the last one stored, in the message that stored it), the
// reads put their payloads straight into those slots and their trailers
// aside, so that the system writes each payload byte where it stays: one
// read of all of them where the socket's reads are coalesced, else a batch of
// reads of one fragment each. A segment that turns out to be another
// fragment, or no fragment, is moved to where a plain read would have put it
// and taken from there like any other datagram. Only free slots that the
// memory budgets already pay for are read into (a heap buffer, or page
// buffer pages taken ahead or warm), so a wrong prediction costs no memory;
// reassembly zeroes what a short fragment leaves of its slot, so no stray
// bytes reach a delivered value.
#include <algorithm>
#include <cstring>

#include "engine.h"

namespace kuvo {
namespace {

constexpr uint32_t kIndexAt = wire::inTrailer(wire::kIndexField);
constexpr uint32_t kCountAt = wire::inTrailer(wire::kCountField);

}  // namespace

void UdpEngine::predictNext(SocketHandle s, const Endpoint& from, ReceivedMessage& m) {
    ReadPrediction& p = rx.prediction;
    if (!rx.plan) return;
    if (!p.valid || p.message != &m || p.socket != s || !(p.from == from) ||
        std::memcmp(p.idText, rx.lastId.text, sizeof p.idText) != 0) {
        p.valid = true;
        p.socket = s;
        p.from = from;
        p.message = &m;
        p.id = rx.lastId.id;
        std::memcpy(p.idText, rx.lastId.text, sizeof p.idText);
    }
    p.next = rx.lastFragmentIndex + 1;
}

bool UdpEngine::planRead(ReceiveTable::iterator entry, int most) {
    const ReadPrediction& p = rx.prediction;
    if (!rx.plan || !p.valid || p.socket != entry->first) return false;
    // The message must still be the one predicted, live and not staged.
    auto sender = entry->second.find(p.from);
    if (sender == entry->second.end()) return false;
    auto found = sender->second.find(p.id);
    if (found == sender->second.end() || found->second.get() != p.message) return false;
    ReceivedMessage& m = *p.message;
    if (m.isStaged() || m.deadline <= rx.passTime) return false;
    const size_t paid = m.hasPageBuffer() ? m.preparedEnd() : m.capacity();

    ReadPlan& plan = *rx.plan;
    plan.batch = !p.coalesced;
    // The fields as the sender writes them, to compare with what arrives.
    const bool decimal = wire::decimalFields(m.fragmentCount());
    const uint32_t limit = plan.batch ? std::min<uint32_t>(ReadPlan::kMostSegments, uint32_t(std::max(most, 0)))
                                      : ReadPlan::kMostSegments;
    uint32_t n = 0;
    for (; n < limit; ++n) {
        const uint32_t i = p.next + n;
        if (i >= m.fragmentCount() || (size_t(i) + 1) * wire::kPayloadSize > paid || m.isStored(i)) break;
        plan.slots[n] = m.data() + size_t(i) * wire::kPayloadSize;   // not staged: the buffer's slot
        if (decimal) {
            wire::encodeFixed<10>(plan.indexText[n], i, 4);
        } else {
            wire::encodeFixed<64>(plan.indexText[n], i, 4);
        }
    }
    if (n == 0) return false;
    plan.message = &m;
    plan.first = p.next;
    plan.segments = n;
    wire::trailerEncoder(m.fragmentCount())(plan.countAndId, m.fragmentCount(), 4);
    std::memcpy(plan.countAndId + 4, p.idText, sizeof p.idText);
    layOutReads(plan);
    return true;
}

void UdpEngine::layOutReads(ReadPlan& plan) {
    ReceiveBatch& b = *rx.batch;
    auto segment = [&plan](platform::ReadPart* parts, uint32_t j) {
        parts[0] = {plan.slots[j], wire::kPayloadSize};
        parts[1] = {plan.trailers[j], wire::kTrailerSize};
    };
    if (plan.batch) {
        // One read per segment; a datagram of another kind lands in its
        // read's buffer at the place a plain read puts it.
        for (uint32_t r = 0; r < plan.segments; ++r) {
            platform::ReadPart* parts = &plan.parts[3 * r];
            segment(parts, r);
            parts[2] = {b.buffers[r] + wire::kFragmentSize, platform::kLargestRead - wire::kFragmentSize};
            plan.reads[r] = {parts, 3, {b.buffers[r], 0, {}}};
        }
        return;
    }
    // One read of all the segments; what follows them lands where a plain
    // read puts it.
    for (uint32_t j = 0; j < plan.segments; ++j) segment(&plan.parts[2 * j], j);
    const size_t planned = size_t(plan.segments) * wire::kFragmentSize;
    plan.parts[2 * plan.segments] = {b.buffers[0] + planned, platform::kLargestRead - planned};
    plan.reads[0] = {plan.parts, 2 * plan.segments + 1, {b.buffers[0], 0, {}}};
}

int UdpEngine::intakePlannedReads(ReceiveTable::iterator entry, ReadContext& ctx) {
    ReadPlan& plan = *rx.plan;
    int64_t drops = int64_t(ctx.stats.kernelDrops.get());
    const int n = platform::receiveScattered(entry->first, plan.reads, int(plan.readCount()), drops);
    if (n < 0) return -1;
    ctx.stats.kernelDrops.set(uint64_t(drops));
    intakeScatteredReads(entry, n, ctx);
    return n;
}

void UdpEngine::intakeScatteredReads(ReceiveTable::iterator entry, int readCount, ReadContext& ctx) {
    ReadPlan& plan = *rx.plan;
    uint64_t placed = 0;                          // a bit per planned segment
    uint64_t inRead[ReadPlan::kMostSegments];     // a bit per segment of each read
    for (int r = 0; r < readCount; ++r) {
        const uint32_t first = plan.batch ? uint32_t(r) : 0;
        inRead[r] = sortSegments(plan.reads[r].read, first, plan.batch ? 1 : plan.segments);
        placed |= inRead[r] << first;
    }
    const Endpoint from = rx.prediction.from;
    ctx.cache.readTime = -1;
    // A prediction that placed nothing is dropped until a fragment is
    // stored again: a socket that reads other datagrams meanwhile goes back
    // to batches of plain reads.
    if (placed == 0) rx.prediction.valid = false;
    if (placed != 0) intakePlaced(entry, from, placed, ctx);
    for (int r = 0; r < readCount; ++r) intakeRead(entry, plan.reads[r].read, ctx, inRead[r]);
}

uint64_t UdpEngine::sortSegments(const platform::DatagramSlot& read, uint32_t first, uint32_t count) {
    const ReadPlan& plan = *rx.plan;
    const long length = std::min(read.length, long(platform::kLargestRead));
    const bool fragments = read.length == long(wire::kFragmentSize) ||
                           (read.segmentSize == wire::kFragmentSize && read.length <= long(platform::kLargestRead));
    const bool predictedSender = read.from == rx.prediction.from;
    uint64_t placed = 0;
    for (uint32_t k = 0; k < count && long(k) * long(wire::kFragmentSize) < length; ++k) {
        const uint32_t j = first + k;
        const long at = long(k) * long(wire::kFragmentSize);
        const char* trailer = plan.trailers[j];
        if (fragments && predictedSender && at + long(wire::kFragmentSize) <= length &&
            std::memcmp(trailer + kIndexAt, plan.indexText[j], 4) == 0 &&
            std::memcmp(trailer + kCountAt, plan.countAndId, sizeof plan.countAndId) == 0) {
            placed |= uint64_t(1) << k;
            continue;
        }
        // Not the fragment predicted: its bytes go where a plain read puts them.
        const size_t bytes = size_t(std::min(long(wire::kFragmentSize), length - at));
        uint8_t* to = read.data + at;
        std::memcpy(to, plan.slots[j], std::min<size_t>(bytes, wire::kPayloadSize));
        if (bytes > wire::kPayloadSize) std::memcpy(to + wire::kPayloadSize, trailer, bytes - wire::kPayloadSize);
    }
    return placed;
}

void UdpEngine::intakePlaced(ReceiveTable::iterator entry, const Endpoint& from, uint64_t placed, ReadContext& ctx) {
    ReadPlan& plan = *rx.plan;
    ReceiveBatch& b = *rx.batch;
    const MessageId id = rx.prediction.id;
    MessageTable::iterator found;
    // The planned message in its table, at `found`.
    auto planned = [&] {
        MessageTable& messages = ctx.cache.sender->second;
        found = messages.find(id);
        return found != messages.end() && found->second.get() == plan.message;
    };
    bool lives = findSender(entry, from, ctx.cache);
    bool known = lives && planned();
    ctx.coalescedRead = !plan.batch && plan.reads[0].read.segmentSize > 0;
    for (uint32_t j = 0; j < plan.segments; ++j) {
        if (((placed >> j) & 1) == 0) continue;
        ctx.stats.datagramsReceived.add();
        ++rx.placedFragments;
        if (!lives) {
            // The message was given up: the bytes read into it went with it.
            ctx.stats.datagramsDropped.add();
            continue;
        }
        if (b.completedCount == ReceiveBatch::kCapacity) queueCompleted(entry->first);
        plan.trailers[j][wire::kTrailerSize] = 0;
        const Placement placement{found, plan.first + j};
        ctx.note(intakeFragment(entry, FragmentBytes{plan.slots[j], plan.trailers[j]}, from, ctx,
                                known ? &placement : nullptr));
        // Stored, the message lives on at its entry; otherwise (complete,
        // evicted, or the fragment dropped) the table tells.
        const ReadPrediction& p = rx.prediction;
        if (p.message == plan.message && p.next == plan.first + j + 1) continue;
        lives = known = planned();
    }
}

}  // namespace kuvo
