// The receiving side of recovery, on the receiver thread: for each message
// whose id carries the Kuvo tag, a status to its sender when a gap appears,
// every quarter window of fragments, on completion and on an idle timer while
// it is incomplete. The status grants the credit this socket's buffer allows
// and names the missing fragments.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine.h"

namespace kuvo {
namespace {

using namespace recovery;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kTailDelay = 0.002;     // idle this long: the first report, then doubling
constexpr int kMaxTailRounds = 8;
constexpr uint32_t kScanLimit = 1u << 16;
// Fragments stored since the last status that a drained socket reports.
constexpr uint32_t kDrainReport = 8;
// What one fragment costs in a Linux receive buffer, and the share of the
// granted buffer the window may fill: a datagram of its own costs 2368
// bytes; a segment of a coalesced read about 1056 (up to 62 share one
// buffer; 1150 allows for shorter reads), and its cost is known closely
// enough to fill more of the buffer. That larger window applies up to 2048
// fragments, what a receiver takes in about a millisecond: a fragment
// waits in the buffer well under the 2 ms after which the report of an
// idle receiver counts what it has not seen as lost.
constexpr double kBytesPerDatagram = 2368;
constexpr double kDatagramShare = 0.6;
constexpr double kBytesPerSegment = 1150;
constexpr double kSegmentShare = 0.8;
constexpr double kMostSegmentWindow = 2048;

uint32_t windowFor(const SocketStats& stats, uint32_t activeFlows, bool coalesced) {
    const double buffer = double(stats.receiveBufferBytes);
    double fragments = kDatagramShare * buffer / kBytesPerDatagram;
    // Once the kernel has dropped datagrams of the socket, segments may cost
    // more than that on its path: the datagram's cost holds from then on.
    if (coalesced && stats.kernelDrops.get() == 0)
        fragments = std::max(fragments, std::min(kSegmentShare * buffer / kBytesPerSegment, kMostSegmentWindow));
    fragments /= std::max(1u, activeFlows);
    return uint32_t(std::clamp(fragments, double(kMinWindow), double(kMaxWindow)));
}

// The count field of a fragment's trailer (0 when it is no number).
uint32_t trailerCount(const char* trailer) {
    const char* field = trailer + wire::inTrailer(wire::kCountField);
    const char lengthDigit = trailer[wire::inTrailer(wire::kLengthField)];
    const bool base64 = lengthDigit == 'A' || lengthDigit == 'a';
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = base64 ? wire::base64Digit(field[i]) : field[i] >= '0' && field[i] <= '9' ? field[i] - '0' : -1;
        if (d < 0) return 0;
        v = v * (base64 ? 64 : 10) + uint32_t(d);
    }
    return v;
}

void queueFlow(ReceiverFlows& flows, ReceiverFlow& flow, const FlowKey& key) {
    if (flow.queued) return;
    try {
        flows.due.push_back(key);
        flow.queued = true;
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

void UdpEngine::noteTaggedFragment(SocketHandle s, const Endpoint& from, ReceiverFlow* flow,
                                   FragmentOutcome::Kind kind, bool coalesced, double now) {
    if (rx.lastFragmentCount < 2) return;   // no message of a Kuvo sender
    const FlowKey key{s, from};
    if (flow == nullptr) flow = rx.flows.obtain(key, now);
    if (flow == nullptr) return;
    flow->lastActivity = now;
    flow->coalesced = coalesced;
    const MessageId& id = rx.lastId.id;
    bool due = false;
    if (kind == FragmentOutcome::Complete) {
        ReceiverFlows::complete(*flow, id, rx.lastId.text, rx.lastFragmentCount);
        due = true;
    } else if (kind == FragmentOutcome::Stored) {
        TrackedMessage* t = ReceiverFlows::track(*flow, id, rx.lastFragmentCount, now);
        if (t == nullptr) return;
        if (rx.lastFragmentIndex > t->seen) t->due = true;   // a gap opened
        t->seen = std::max(t->seen, rx.lastFragmentIndex + 1);
        t->lastActivity = now;
        t->tailRounds = 0;
        t->tailAt = now + kTailDelay;
        rx.statusTimerAt = std::min(rx.statusTimerAt, t->tailAt);
        if (++t->sinceStatus >= std::max(kDrainReport, flow->window / 4)) t->due = true;
        due = t->due;
        if (!due && !flow->unreported) {
            try {
                rx.flows.unreported.push_back(key);
                flow->unreported = true;
            } catch (const std::bad_alloc&) {
            }
        }
    } else if (TrackedMessage* t = ReceiverFlows::track(*flow, id, 0, now)) {
        t->due = true;   // a fragment again, perhaps a probe: answer it
        due = true;
    }
    if (due) queueFlow(rx.flows, *flow, key);
}

bool UdpEngine::repeatOfCompleted(SocketHandle s, const Endpoint& from, const char* trailer, ReceiverFlow*& flow) {
    const FlowKey key{s, from};
    flow = rx.flows.find(key);
    if (flow == nullptr) return false;
    if (!flow->completedSerials.contains(rx.lastId.session, rx.lastId.serial)) return false;
    // Confirmed again: the sender probes only a few times.
    const uint32_t count = trailerCount(trailer);
    if (count >= 2) {
        ReceiverFlows::confirm(*flow, rx.lastId.id, count);
        queueFlow(rx.flows, *flow, key);
    }
    return true;
}

bool UdpEngine::sendStatus(const FlowKey& key, ReceiverFlow& flow, TrackedMessage& t, uint8_t flags, double now) {
    t.due = false;
    t.sinceStatus = 0;
    auto entry = receiveTable.find(key.socket);
    if (entry == receiveTable.end()) return false;
    auto sender = entry->second.find(key.peer);
    if (sender == entry->second.end()) return false;
    auto found = sender->second.find(t.id);
    if (found == sender->second.end() || !found->second) return false;
    const ReceivedMessage& message = *found->second;
    if (message.fragmentCount() != t.count || !ReceiverFlows::mayControl(flow, now)) return true;

    SocketStats& stats = receiverStats(key.socket);
    flow.window = windowFor(stats, rx.flows.activeFlows(key.socket), flow.coalesced);
    Control c;
    c.type = ControlType::Status;
    c.flags = flags;
    c.window = flow.window;
    c.token = flow.validated ? 0 : flow.token;
    std::memcpy(c.id, t.id.digest(), 16);
    c.count = t.count;
    while (t.cum < t.seen && message.isStored(t.cum)) ++t.cum;
    c.cum = t.cum;
    c.seen = t.seen;
    uint64_t requested = 0;
    const uint32_t scanEnd = t.seen - t.cum > kScanLimit ? t.cum + kScanLimit : t.seen;
    for (uint32_t i = t.cum; i < scanEnd && c.rangeCount < kMaxRanges;) {
        if (message.isStored(i)) {
            ++i;
            continue;
        }
        const uint32_t first = i;
        while (i < scanEnd && !message.isStored(i)) ++i;
        c.ranges[c.rangeCount++] = {first, i};
        requested += i - first;
    }
    if (sendControl(key.socket, key.peer, c)) {
        stats.controlSent.add();
        stats.fragmentsRequested.add(int64_t(requested));
    }
    return true;
}

void UdpEngine::reportDrained(SocketHandle s) {
    for (size_t k = 0; k < rx.flows.unreported.size();) {
        const FlowKey key = rx.flows.unreported[k];
        if (key.socket != s) {
            ++k;
            continue;
        }
        rx.flows.unreported[k] = rx.flows.unreported.back();
        rx.flows.unreported.pop_back();
        ReceiverFlow* flow = rx.flows.find(key);
        if (flow == nullptr) continue;
        flow->unreported = false;
        bool due = false;
        for (TrackedMessage& t : flow->messages) {
            if (t.sinceStatus < kDrainReport) continue;
            t.due = true;
            due = true;
        }
        if (due) queueFlow(rx.flows, *flow, key);
    }
}

void UdpEngine::sendDueStatus() {
    const double now = platform::steadyTime();
    for (const FlowKey& key : rx.flows.due) {
        ReceiverFlow* flow = rx.flows.find(key);
        if (flow == nullptr) continue;
        flow->queued = false;
        for (size_t k = 0; k < flow->messages.size();) {
            TrackedMessage& t = flow->messages[k];
            if (t.due && !sendStatus(key, *flow, t, 0, now)) {
                flow->messages.erase(flow->messages.begin() + long(k));
                continue;
            }
            ++k;
        }
        // A confirmation grants credit as a status does: a stream of messages
        // too short for a status of their own gets the buffer's window too.
        if (!flow->confirmations.empty())
            flow->window = windowFor(receiverStats(key.socket), rx.flows.activeFlows(key.socket), flow->coalesced);
        for (const CompletedMessage& done : flow->confirmations) {
            if (!ReceiverFlows::mayControl(*flow, now)) break;
            Control c;
            c.type = ControlType::Status;
            c.flags = kFlagComplete;
            c.window = flow->window;
            c.token = flow->validated ? 0 : flow->token;
            std::memcpy(c.id, done.id.digest(), 16);
            c.count = c.cum = c.seen = done.count;
            if (sendControl(key.socket, key.peer, c)) receiverStats(key.socket).controlSent.add();
        }
        flow->confirmations.clear();
    }
    rx.flows.due.clear();
}

void UdpEngine::reportIdleMessages(double now) {
    rx.statusTimerAt = kInfinity;
    for (auto& [key, flow] : rx.flows.flows) {
        // Fragments may wait unread in the socket (this thread fell behind,
        // or they came while it took a batch): the message is not idle, and
        // its report waits until the next pass has read them.
        const bool anyDue = std::any_of(flow.messages.begin(), flow.messages.end(),
                                        [now](const TrackedMessage& t) { return t.tailAt <= now; });
        const bool behind = anyDue && platform::datagramWaiting(key.socket);
        for (size_t k = 0; k < flow.messages.size();) {
            TrackedMessage& t = flow.messages[k];
            bool keep = true;
            if (t.tailAt <= now && !behind) {
                if (t.tailRounds >= kMaxTailRounds) {
                    keep = false;   // the sender went quiet; the message expires as any other
                } else {
                    keep = sendStatus(key, flow, t, kFlagTail, now);
                    t.tailAt = now + kTailDelay * double(2 << t.tailRounds++);
                }
            }
            if (!keep) {
                flow.messages.erase(flow.messages.begin() + long(k));
                continue;
            }
            rx.statusTimerAt = std::min(rx.statusTimerAt, t.tailAt);
            ++k;
        }
    }
}

}  // namespace kuvo
