/*
 * Tracks fragmented sends with recovery: each destination's credit and congestion window, and each
 * message's per-fragment state. pick takes repairs, then new fragments, within min(window, cwnd);
 * unpick undoes what the system did not take; apply turns a receiver status into confirmations,
 * losses, a round-trip sample and a window change. After the call, reserveTail, copyTail and
 * keepTail move the unconfirmed payloads into pooled blocks, which releaseTail recycles and
 * trimSpares frees once idle. Methods that move a fragment into or out of InFlight also adjust
 * Peer::inFlight, keeping the credit in step.
 */
#include "recovery/outbox.h"

#include <algorithm>
#include <cstring>

#include "wire_format.h"

namespace kuvo::recovery {
namespace {

// The lowest congestion window a loss can halve down to in apply.
constexpr double kMinCwnd = 16;
// Resent payload per message stays within its size and this much more.
constexpr uint64_t kResendAllowance = 64000;

}  // namespace

// During the call, payloads are read from the caller's bytes. Afterwards the index is found in the
// ascending keptIndex and its slot mapped into blocks: slot 5 is the second payload of block 1. A
// fragment that was not kept gives nullptr.
const uint8_t* OutgoingMessage::payload(uint32_t index) const {
    if (data != nullptr) return data + size_t(index) * wire::kPayloadSize;
    auto at = std::lower_bound(keptIndex.begin(), keptIndex.end(), index);
    if (at == keptIndex.end() || *at != index) return nullptr;
    const size_t slot = size_t(at - keptIndex.begin());
    return kept[slot / kBlockFragments].get() + slot % kBlockFragments * wire::kPayloadSize;
}

// Every fragment is full-size except the last, which takes the remainder: with count 3, fragment 2
// carries length minus two full payloads.
uint32_t OutgoingMessage::payloadLength(uint32_t index) const {
    return index + 1 == count ? length - (count - 1) * wire::kPayloadSize : wire::kPayloadSize;
}

void sendGone(const OutgoingMessage& m) {
    Control c;
    c.type = ControlType::Gone;
    std::memcpy(c.id, m.id, 16);
    c.count = m.count;
    sendControl(m.key.socket, m.key.peer, c);
}

MessageRef Outbox::find(const FlowKey& key, const uint8_t id[16]) const {
    for (const MessageRef& m : messages)
        if (!FlowKeyLess()(m->key, key) && !FlowKeyLess()(key, m->key) && std::memcmp(m->id, id, 16) == 0) return m;
    return nullptr;
}

// Unknown messages are ignored. Fragments still in flight hand their credit back to the
// destination, which would otherwise stay taken. The tail blocks return to the pool before waiters
// are woken.
void Outbox::remove(const MessageRef& m) {
    auto at = std::find(messages.begin(), messages.end(), m);
    if (at == messages.end()) return;
    auto p = peers.find(m->key);
    if (p != peers.end()) {
        for (const FragmentState& f : m->fragments)
            if (f.status == InFlight && p->second.inFlight > 0) --p->second.inFlight;
    }
    releaseTail(*m);
    messages.erase(at);
    changed.notifyAll();
}

// Does nothing below kMaxPeers, and keeps destinations with a message in progress, so the table
// can stay at or above the bound.
void Outbox::trimPeers() {
    if (peers.size() < kMaxPeers) return;
    for (auto it = peers.begin(); it != peers.end();) {
        const bool busy = std::any_of(messages.begin(), messages.end(), [&](const MessageRef& m) {
            return !FlowKeyLess()(m->key, it->first) && !FlowKeyLess()(it->first, m->key);
        });
        it = busy ? std::next(it) : peers.erase(it);
    }
}

void Outbox::forgetSocket(SocketHandle s) {
    // Collected first because remove erases from `messages` during what would otherwise be a loop
    // over it.
    std::vector<MessageRef> going;
    for (const MessageRef& m : messages)
        if (m->key.socket == s && m->retained) going.push_back(m);
    for (const MessageRef& m : going) remove(m);
    for (auto it = peers.begin(); it != peers.end();) it = it->first.socket == s ? peers.erase(it) : std::next(it);
    counters.erase(s);
}

bool Outbox::holdsTails(SocketHandle s) const {
    for (const MessageRef& m : messages)
        if (m->retained && (s == invalidSocket || m->key.socket == s)) return true;
    return false;
}

// The limit counts every fragment in flight to the destination, not only this message's: with
// window 64, cwnd 16 and 10 in flight, at most 6 are picked.
size_t Outbox::pick(OutgoingMessage& m, Peer& p, double now, uint32_t* out, size_t most, bool fresh) {
    const double limit = std::min<double>(p.window, p.cwnd);
    const float at = float(now - m.start);
    size_t n = 0;
    while (n < most && double(p.inFlight) < limit) {
        uint32_t i;
        if (!m.repairs.empty()) {
            // A queued repair whose fragment is no longer Lost (confirmed meanwhile, or resent by
            // a probe) is dropped without using a pick.
            i = m.repairs.front();
            m.repairs.pop_front();
            FragmentState& f = m.fragments[i];
            if (f.status != Lost) continue;
            // Only a fragment sent before counts as a resend; one never sent was put back by
            // unpick and only leaves the unsent count.
            if (f.sends > 0) {
                // Reaching kMaxSends or the resend allowance gives up the whole message and stops
                // picking.
                if (f.sends >= kMaxSends || m.resentBytes > uint64_t(m.length) + kResendAllowance) {
                    m.givenUp = true;
                    break;
                }
                m.resentBytes += m.payloadLength(i);
                ++counters[m.key.socket].fragmentsResent;
            } else if (m.unsent > 0) {
                --m.unsent;
            }
        } else if (fresh && m.nextNew < m.count) {
            i = m.nextNew++;
        } else {
            break;
        }
        FragmentState& f = m.fragments[i];
        f.status = InFlight;
        f.sentAt = at;
        // Each send gets a fresh number, which apply compares with deliveredSeq to tell a lost
        // fragment from one still on its way.
        f.sendSeq = m.nextSeq++;
        ++f.sends;
        ++p.inFlight;
        out[n++] = i;
    }
    if (n > 0) m.lastSent = now;
    return n;
}

void Outbox::unpick(OutgoingMessage& m, Peer& p, const uint32_t* indices, size_t n) {
    // Walked backwards so that pushing each to the front leaves them at the head of repairs in
    // their picked order.
    for (size_t k = n; k-- > 0;) {
        FragmentState& f = m.fragments[indices[k]];
        if (f.status != InFlight) continue;
        // A fragment whose only send is undone was never sent, so it counts as unsent again.
        if (--f.sends == 0) ++m.unsent;
        f.status = Lost;
        if (p.inFlight > 0) --p.inFlight;
        m.repairs.push_front(indices[k]);
        // For a retained message, this flag tells the receiver thread's pass that there may be
        // repairs.
        p.tailRepairs = p.tailRepairs || m.retained;
    }
}

// Only InFlight and Lost fragments become Confirmed, so a repeated status counts nothing twice.
// deliveredSeq keeps the latest send number known to be stored.
void Outbox::confirm(OutgoingMessage& m, Peer& p, uint32_t index) {
    FragmentState& f = m.fragments[index];
    if (f.status == InFlight && p.inFlight > 0) --p.inFlight;
    if (f.status == InFlight || f.status == Lost) {
        f.status = Confirmed;
        ++m.confirmed;
        m.deliveredSeq = std::max(m.deliveredSeq, f.sendSeq);
    }
}

// Found losses queue behind the waiting repairs, whereas unpicked fragments go to the front.
void Outbox::markLost(OutgoingMessage& m, Peer& p, uint32_t index, StatusEffect& e) {
    FragmentState& f = m.fragments[index];
    f.status = Lost;
    if (p.inFlight > 0) --p.inFlight;
    m.repairs.push_back(index);
    p.tailRepairs = p.tailRepairs || m.retained;
    ++e.newlyLost;
}

// Any status marks the destination as Kuvo and refreshes the silence clocks of both the
// destination and the message. The granted window is clamped to [kMinWindow, kMaxWindow].
StatusEffect Outbox::apply(OutgoingMessage& m, Peer& p, const Control& c, double now) {
    StatusEffect e;
    p.kind = PeerKind::Kuvo;
    p.lastFeedback = now;
    m.lastHeard = now;
    p.window = std::clamp(c.window, kMinWindow, kMaxWindow);
    counters[m.key.socket].peerWindow = p.window;
    // Every token is returned: the receiver sends one only until an echo
    // has reached it, and an echo can be lost like any datagram.
    e.echo = c.token != 0;
    const bool complete = (c.flags & kFlagComplete) != 0;
    // A complete status covers everything; otherwise cum and seen are cut to count, so they never
    // index past the fragments.
    const uint32_t cum = complete ? m.count : std::min(c.cum, m.count);
    const uint32_t seen = complete ? m.count : std::min(c.seen, m.count);
    // A round-trip sample: the highest fragment this status shows stored, if
    // it was sent once and not yet confirmed.
    if (seen > 0) {
        const FragmentState& f = m.fragments[seen - 1];
        // Only a fragment sent once gives a sample, since a resent one cannot tell which send was
        // stored. srtt moves an eighth of the way toward the sample.
        if (f.status == InFlight && f.sends == 1) {
            const double sample = std::max(0.0, now - (m.start + f.sentAt));
            p.srtt = p.hasRtt ? 0.875 * p.srtt + 0.125 * sample : sample;
            p.hasRtt = true;
        }
    }
    const uint32_t before = m.confirmed;
    for (uint32_t i = m.confirmedBelow; i < cum; ++i) confirm(m, p, i);
    // What lies between the missing ranges is stored.
    uint32_t i = std::max(cum, m.confirmedBelow);
    for (uint32_t r = 0; r < c.rangeCount && !complete; ++r) {
        for (; i < c.ranges[r].first && i < seen; ++i) confirm(m, p, i);
        i = std::max(i, c.ranges[r].end);
    }
    for (; i < seen; ++i) confirm(m, p, i);
    // A missing fragment is lost once something sent after it was stored.
    for (uint32_t r = 0; r < c.rangeCount && !complete; ++r) {
        for (uint32_t k = c.ranges[r].first; k < c.ranges[r].end && k < seen; ++k) {
            const FragmentState& f = m.fragments[k];
            // A repair sent after the highest stored send has a larger sendSeq and is left alone.
            if (f.status == InFlight && f.sendSeq < m.deliveredSeq) markLost(m, p, k, e);
        }
    }
    // The receiver has been idle: what it has not seen by now is lost.
    if ((c.flags & kFlagTail) != 0) {
        // Fragments past seen that were sent more than two round trips ago (at least 2 ms) are
        // taken as lost.
        const double wait = std::max(2 * p.srtt, 0.002);
        for (uint32_t k = seen; k < m.nextNew; ++k) {
            const FragmentState& f = m.fragments[k];
            if (f.status == InFlight && now - (m.start + f.sentAt) > wait) markLost(m, p, k, e);
        }
    }
    while (m.confirmedBelow < m.count && m.fragments[m.confirmedBelow].status == Confirmed) ++m.confirmedBelow;

    e.newlyConfirmed = m.confirmed - before;
    p.countForOffload(e.newlyLost, e.newlyConfirmed);
    // There is at most one halving per smoothed round trip, floored at kMinCwnd, and ssthresh
    // takes the result. Otherwise confirmations grow cwnd by their number in slow start, or by
    // number/cwnd above ssthresh: 8 confirmed at cwnd 32 adds 0.25.
    if (e.newlyLost > 0 && now - p.lastReduction > p.srtt) {
        p.ssthresh = p.cwnd = std::max(kMinCwnd, p.cwnd / 2);
        p.lastReduction = now;
    } else if (e.newlyConfirmed > 0) {
        p.cwnd += p.cwnd < p.ssthresh ? e.newlyConfirmed : e.newlyConfirmed / p.cwnd;
        p.cwnd = std::min(p.cwnd, double(kMaxWindow));
    }
    if (e.newlyConfirmed > 0) {
        m.lastProgress = now;
        m.probes = 0;
    }
    return e;
}

// Counts the unconfirmed fragments at or above confirmedBelow and rounds up to whole blocks: 9
// fragments take 3 blocks of four. Spare blocks are reused before new ones are allocated, and a
// failed allocation hands back the blocks taken.
bool Outbox::reserveTail(OutgoingMessage& m) {
    uint32_t fragments = 0;
    for (uint32_t i = m.confirmedBelow; i < m.count; ++i) fragments += m.fragments[i].status == Confirmed ? 0 : 1;
    const size_t blocks = (fragments + kBlockFragments - 1) / kBlockFragments;
    if (retainedBytes + blocks * kBlockBytes > retainBudget) return false;
    try {
        m.kept.reserve(blocks);
        m.keptIndex.reserve(fragments);
        while (m.kept.size() < blocks) {
            if (spareBlocks.empty()) {
                m.kept.emplace_back(new uint8_t[kBlockBytes]);
            } else {
                m.kept.push_back(std::move(spareBlocks.back()));
                spareBlocks.pop_back();
            }
            retainedBytes += kBlockBytes;
        }
    } catch (const std::bad_alloc&) {
        releaseTail(m);
        return false;
    }
    // Spare blocks count against the budget too, and go first.
    while (!spareBlocks.empty() && retainedBytes + spareBlocks.size() * kBlockBytes > retainBudget) spareBlocks.pop_back();
    // keptIndex is filled in ascending order, which the binary search in payload needs.
    for (uint32_t i = m.confirmedBelow; i < m.count; ++i)
        if (m.fragments[i].status != Confirmed) m.keptIndex.push_back(i);
    return true;
}

// Slot k goes to the same block and offset that payload reads it from. This reads the caller's
// bytes, so it must run before keepTail clears data.
void Outbox::copyTail(OutgoingMessage& m) {
    for (size_t slot = 0; slot < m.keptIndex.size(); ++slot) {
        const uint32_t i = m.keptIndex[slot];
        std::memcpy(m.kept[slot / kBlockFragments].get() + slot % kBlockFragments * wire::kPayloadSize,
                    m.data + size_t(i) * wire::kPayloadSize, m.payloadLength(i));
    }
}

// From here payload reads the copy. lastRetain holds off trimSpares, and queued repairs are
// flagged for the receiver thread.
void Outbox::keepTail(OutgoingMessage& m, double now) {
    m.data = nullptr;
    m.retained = true;
    lastRetain = now;
    if (!m.repairs.empty()) peer(m.key).tailRepairs = true;
}

// All the message's blocks leave retainedBytes first. Each then goes to the spare pool while the
// pool stays under kSpareBlocks and the budget; the rest are freed with kept, including a block
// whose push failed.
void Outbox::releaseTail(OutgoingMessage& m) {
    retainedBytes -= uint64_t(m.kept.size()) * kBlockBytes;
    for (std::unique_ptr<uint8_t[]>& block : m.kept) {
        const bool room = spareBlocks.size() < kSpareBlocks &&
                          retainedBytes + (spareBlocks.size() + 1) * kBlockBytes <= retainBudget;
        if (!room) break;
        try {
            spareBlocks.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    m.kept.clear();
    m.keptIndex.clear();
}

// Returns infinity when there are no spares, or the end of the idle period while a retain is
// recent. Once that period has passed, it frees all spares, storage included.
double Outbox::trimSpares(double now) {
    if (spareBlocks.empty()) return std::numeric_limits<double>::infinity();
    if (now - lastRetain < kSpareIdleSeconds) return lastRetain + kSpareIdleSeconds;
    spareBlocks.clear();
    spareBlocks.shrink_to_fit();
    return std::numeric_limits<double>::infinity();
}

// Scans down from the highest fragment sent. A Lost fragment takes credit again; its repairs entry
// stays, but pick skips it because it is no longer Lost. Returns false when nothing is
// outstanding.
bool Outbox::probe(OutgoingMessage& m, Peer& p, double now, uint32_t& index) {
    for (uint32_t i = m.nextNew; i-- > m.confirmedBelow;) {
        FragmentState& f = m.fragments[i];
        if (f.status != InFlight && f.status != Lost) continue;
        if (f.status == Lost) ++p.inFlight;
        if (f.sends == 0 && m.unsent > 0) --m.unsent;
        f.status = InFlight;
        f.sentAt = float(now - m.start);
        f.sendSeq = m.nextSeq++;
        ++f.sends;
        ++m.probes;
        ++counters[m.key.socket].fragmentsResent;
        m.lastSent = now;
        p.lastProbe = now;
        index = i;
        return true;
    }
    return false;
}

}  // namespace kuvo::recovery
