// Sending with flow control and repair, on the caller's thread: fragments go
// out within the receiver's credit and the congestion window, repairs before
// new fragments; the call returns once every fragment has been sent and the
// unconfirmed tail is copied, which the receiver thread then repairs from.
// A destination that never answers is sent to as before.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine.h"
#include "fragment_batches.h"

namespace kuvo {
namespace {

using namespace recovery;

constexpr double kWaitSlice = 0.005;    // interrupts and timers are checked this often
constexpr double kLingerSeconds = 3.0;  // a close waits at most this long for tails

struct InterruptCheck {
    bool (*keepGoing)(void*) = nullptr;
    void* user = nullptr;
};
thread_local InterruptCheck interruptCheck;

// Groups and the limited broadcast address have many receivers, or none
// that answers as one: they are sent to as before.
bool isGroupAddress(const Endpoint& to) {
    static const uint8_t kBroadcast[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 255, 255, 255, 255};
    return isMulticastAddress(to.address) || std::memcmp(to.address, kBroadcast, 16) == 0;
}

enum class Step { Send, Wait, Done, Retain, Fallback, GiveUp, Interrupted };

// The next step of a send (outbox mutex held): fragments to send in `picked`,
// or how long to wait.
Step decide(Outbox& box, OutgoingMessage& m, Peer& p, double now, uint32_t* picked, size_t& n, double& until) {
    n = 0;
    if (box.sendsEnded) return Step::Interrupted;
    if (p.kind == PeerKind::Silent) return Step::Fallback;
    n = box.pick(m, p, now, picked, FragmentBatches::kBatch, true);
    if (m.givenUp) {
        box.unpick(m, p, picked, n);
        n = 0;
        return Step::GiveUp;
    }
    if (n > 0) return Step::Send;
    if (m.complete()) return Step::Done;
    if (m.nextNew == m.count) return Step::Retain;
    const bool heard = p.lastFeedback >= m.start;
    if (p.kind != PeerKind::Kuvo && !heard && now - m.start > kFirstWaitSeconds) {
        p.kind = PeerKind::Silent;
        p.silentUntil = now + kSilentSeconds;
        return Step::Fallback;
    }
    const double lastSign = std::max({heard ? p.lastFeedback : m.start, m.lastProgress, m.start});
    if (now - lastSign > kStallSeconds) {
        p.kind = PeerKind::Unknown;   // the next message asks again
        return Step::Fallback;
    }
    // Silence while credit is used up: the statuses may be lost; a probe
    // draws a new one.
    const double pto = std::max(3 * p.srtt, kProbeFloorSeconds);
    const double probeAt = std::max(lastSign, m.lastProbe) + pto;
    // Only a destination that has answered is probed: another receiver gets
    // no datagram it would not get without recovery.
    if (p.kind == PeerKind::Kuvo && now >= probeAt && m.probes < kMaxProbes && box.probe(m, p, now, picked[0])) {
        n = 1;
        return Step::Send;
    }
    until = std::min({probeAt, lastSign + kStallSeconds, heard ? now + kWaitSlice : m.start + kFirstWaitSeconds});
    return Step::Wait;
}

}  // namespace

namespace recovery {

void setInterruptCheck(bool (*keepGoing)(void*), void* user) { interruptCheck = {keepGoing, user}; }

bool keepGoing() { return interruptCheck.keepGoing == nullptr || interruptCheck.keepGoing(interruptCheck.user); }

}  // namespace recovery

bool UdpEngine::recoveryApplies(SocketHandle s, const Endpoint& to) {
    if (!outbox.mutex.exists() || !outbox.changed.exists() || engineState != Running || isGroupAddress(to))
        return false;
    EngineLock lock(engineMutex);
    auto entry = statsTable.find(s);
    if (entry == statsTable.end() || !entry->second.recovery || entry->second.closing) return false;
    return std::find(sendOnlySockets.begin(), sendOnlySockets.end(), s) == sendOnlySockets.end();
}

int32_t UdpEngine::sendRecovering(SocketHandle s, const Endpoint& to, const uint8_t* data, uint32_t length,
                                  FragmentBatches& batches, const char* idText) {
    const FlowKey key{s, to};
    MessageRef m;
    {
        EngineLock lock(outbox.mutex);
        try {
            outbox.trimPeers();
            Peer& p = outbox.peer(key);
            const double now = platform::steadyTime();
            if (p.kind == PeerKind::Silent && now >= p.silentUntil) p.kind = PeerKind::Unknown;
            if (p.kind != PeerKind::Silent && !outbox.sendsEnded) {
                m = std::make_shared<OutgoingMessage>();
                m->key = key;
                std::memcpy(m->idText, idText, 32);
                std::memcpy(m->id, Md5Digest::parseHex(idText).digest(), 16);
                m->count = batches.count();
                m->length = length;
                m->data = data;
                m->fragments.resize(m->count);
                m->start = m->lastProgress = now;
                outbox.messages.push_back(m);
                ++outbox.senders;
            }
        } catch (const std::bad_alloc&) {
            m.reset();
        }
    }
    // A destination known not to answer, or no memory for the bookkeeping.
    if (!m) return sendFragments(s, to, data, batches, 0) ? int32_t(length) : -1;

    uint32_t picked[FragmentBatches::kBatch];
    platform::SendPath path = firstSendPath;
    double waited = 0;
    Step step;
    bool sendFailed = false;
    std::vector<uint32_t> leftover;
    for (;;) {
        size_t n = 0;
        {
            EngineLock lock(outbox.mutex);
            Peer& p = outbox.peer(key);
            const double now = platform::steadyTime();
            double until = now;
            step = decide(outbox, *m, p, now, picked, n, until);
            if (step == Step::Wait) {
                if (!recovery::keepGoing()) {
                    step = Step::Interrupted;
                } else {
                    outbox.changed.waitFor(outbox.mutex, std::clamp(until - now, 1e-4, kWaitSlice));
                    waited += platform::steadyTime() - now;
                    continue;
                }
            }
            if (step == Step::Fallback) {
                ++outbox.counters[s].fallbacks;
                for (uint32_t i : m->repairs)
                    if (m->fragments[i].status == Lost) leftover.push_back(i);
            }
        }
        if (step != Step::Send) break;
        for (size_t k = 0; k < n; ++k) batches.layout(k, picked[k], m->payload(picked[k]));
        const long taken = sendFragmentBatch(s, batches.datagrams(), n, to, path);
        if (size_t(taken) != n) {
            EngineLock lock(outbox.mutex);
            outbox.unpick(*m, outbox.peer(key), picked + std::max(taken, 0L), n - size_t(std::max(taken, 0L)));
            if (taken < 0) {
                step = Step::GiveUp;
                sendFailed = true;
                break;
            }
        }
    }

    int32_t result = int32_t(length);
    bool gone = false;
    {
        EngineLock lock(outbox.mutex);
        SendCounters& counters = outbox.counters[s];
        counters.creditWaitMicroseconds += uint64_t(waited * 1e6);
        if (step == Step::Retain && outbox.retain(*m)) {
            // The receiver thread repairs from the copy; its timers start now.
            outbox.nextTimer = std::min(outbox.nextTimer.load(), platform::steadyTime() + kFirstWaitSeconds / 4);
        } else {
            // Only a destination that has answered hears that a message is
            // gone: control never goes to a receiver of another kind.
            const bool answered = outbox.peer(key).lastFeedback > 0;
            gone = answered && (step == Step::Retain || step == Step::GiveUp || step == Step::Interrupted);
            if (gone) ++counters.repairsGivenUp, ++counters.controlSent;
            if (step == Step::GiveUp || step == Step::Interrupted) result = -1;
            outbox.remove(m);
        }
        const bool last = --outbox.senders == 0;
        if (last && outbox.sendsEnded) outbox.changed.notifyAll();
    }
    if (step == Step::Retain && !gone) signalWake();
    if (gone && !sendFailed) sendGone(*m);
    if (step == Step::Fallback) {
        // On as before: what is still unsent, and the fragments found lost.
        for (size_t at = 0; at < leftover.size();) {
            size_t n = std::min(leftover.size() - at, FragmentBatches::kBatch);
            for (size_t k = 0; k < n; ++k) batches.layout(k, leftover[at + k], data + size_t(leftover[at + k]) * 1000);
            const long taken = sendFragmentBatch(s, batches.datagrams(), n, to, path);
            if (taken < 0) return -1;
            at += size_t(taken);
        }
        if (!sendFragments(s, to, data, batches, m->nextNew)) return -1;
    }
    if (step == Step::Interrupted) platform::setLastError(platform::kErrorInterrupted);
    if (step == Step::GiveUp && !sendFailed) platform::setLastError(platform::kErrorTimedOut);
    return result;
}

void UdpEngine::lingerForTails(SocketHandle s) {
    if (engineState != Running || !outbox.mutex.exists() || !outbox.changed.exists()) return;
    const double end = platform::steadyTime() + kLingerSeconds;
    EngineLock lock(outbox.mutex);
    while (outbox.holdsTails(s) && platform::steadyTime() < end) outbox.changed.waitFor(outbox.mutex, 0.01);
}

void UdpEngine::endSends() {
    if (!outbox.mutex.exists()) return;
    EngineLock lock(outbox.mutex);
    outbox.sendsEnded = true;
    outbox.changed.notifyAll();
    while (outbox.senders > 0) outbox.changed.waitFor(outbox.mutex, 0.05);
}

}  // namespace kuvo
