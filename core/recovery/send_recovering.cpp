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
constexpr long kFullBufferWaitMicroseconds = 2000;   // between sends into a full send buffer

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
    // Every fragment has gone out once: the rest is repair, from the copy.
    if (m.nextNew == m.count && m.unsent == 0) return Step::Retain;
    const bool heard = p.lastFeedback >= m.start;
    const double firstWait = p.firstAnswerWait(), stallWait = p.patience(kStallSeconds);
    if (p.kind != PeerKind::Kuvo && !heard && now - m.start > firstWait) {
        p.kind = PeerKind::Silent;
        p.silentUntil = now + kSilentSeconds;
        return Step::Fallback;
    }
    const double lastSign = std::max({heard ? p.lastFeedback : m.start, m.lastProgress, m.start});
    if (now - lastSign > stallWait) {
        p.kind = PeerKind::Unknown;   // the next message asks again
        return Step::Fallback;
    }
    // A receiver that answers but takes in nothing would hold the send for
    // ever: it has shown it gets the fragments, so none go out blind.
    if (now - m.lastProgress > kNoProgressSeconds) return Step::GiveUp;
    // Silence while credit is used up: the statuses may be lost; a probe
    // draws a new one.
    const double probeAt = std::max(m.probeDueAt(p), p.nextProbeAllowed());
    // Only a destination that has answered is probed: another receiver gets
    // no datagram it would not get without recovery.
    if (p.kind == PeerKind::Kuvo && now >= probeAt && m.probes < kMaxProbes && box.probe(m, p, now, picked[0])) {
        n = 1;
        return Step::Send;
    }
    until = std::min({probeAt, lastSign + stallWait, m.lastProgress + kNoProgressSeconds,
                      heard ? now + kWaitSlice : m.start + firstWait});
    return Step::Wait;
}

// How a send with recovery went: the step it ended on, and what its end needs.
struct SendRun {
    Step step = Step::Done;
    bool sendFailed = false;           // the system refused a send
    double waited = 0;                 // seconds spent waiting for credit
    platform::SendPath path = platform::SendPath::Multiple;
    platform::SendPath chosen = platform::SendPath::Multiple;   // the path last handed to the system
    bool mayOffload = false;           // segmentation offload while the receiver answers
    std::vector<uint32_t> leftover;    // fragments found lost, for a fallback
};

// The outbox's record of a message about to be sent, counted among the
// senders; null for a destination known not to answer, once sends have
// ended, or without memory for the bookkeeping.
MessageRef enlist(Outbox& box, const FlowKey& key, const uint8_t* data, uint32_t length, uint32_t count,
                  const char* idText) {
    EngineLock lock(box.mutex);
    try {
        box.trimPeers();
        Peer& p = box.peer(key);
        const double now = platform::steadyTime();
        if (p.kind == PeerKind::Silent && now >= p.silentUntil) p.kind = PeerKind::Unknown;
        if (p.kind == PeerKind::Silent || box.sendsEnded) return nullptr;
        MessageRef m = std::make_shared<OutgoingMessage>();
        m->key = key;
        std::memcpy(m->idText, idText, 32);
        std::memcpy(m->id, Md5Digest::parseHex(idText).digest(), 16);
        m->count = count;
        m->length = length;
        m->data = data;
        m->fragments.resize(m->count);
        m->start = m->lastProgress = now;
        box.messages.push_back(m);
        ++box.senders;
        return m;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The path of the send's next batch. A Kuvo receiver's credit bounds what
// is in flight, so segmentation offload (one call for up to 62 fragments)
// cannot overrun it: the sender costs a fraction, and the core it frees goes
// to the receiver. Until the receiver has answered, the fragments go one by
// one, and so they do while the path has lost some lately (a slower link
// between drops whole bursts). A path the system refused (it hands back
// another than it was given) is not tried again in this send.
void choosePath(SendRun& run, const Peer& p) {
    if (run.path != run.chosen) run.mayOffload = false;
    if (run.mayOffload)
        run.path = p.kind == PeerKind::Kuvo && !p.lossSeen ? platform::SendPath::Segmented
                                                           : platform::SendPath::Multiple;
    else if (run.path == platform::SendPath::Segmented && p.lossSeen)
        run.path = platform::SendPath::Multiple;
    run.chosen = run.path;
}

// The next step of the send, waiting (in slices, with the interrupt check)
// while the step is to wait; `n` fragments to send in `picked`.
Step nextStep(Outbox& box, OutgoingMessage& m, SendRun& run, uint32_t* picked, size_t& n) {
    for (;;) {
        {
            EngineLock lock(box.mutex);
            Peer& p = box.peer(m.key);
            const double now = platform::steadyTime();
            double until = now;
            const Step step = decide(box, m, p, now, picked, n, until);
            choosePath(run, p);
            if (step != Step::Wait) {
                if (step == Step::Fallback) {
                    ++box.counters[m.key.socket].fallbacks;
                    for (uint32_t i : m.repairs)
                        if (m.fragments[i].status == Lost) run.leftover.push_back(i);
                }
                return step;
            }
            box.changed.waitFor(box.mutex, std::clamp(until - now, 1e-4, kWaitSlice));
            run.waited += platform::steadyTime() - now;
        }
        // Asked without the lock: the check runs host code, which may call
        // Kuvo itself (a close, say) or wait for the host's own locks.
        if (!recovery::keepGoing()) return Step::Interrupted;
    }
}

// Sends the fragments the outbox picks until the step is no longer to send;
// what the system did not take goes back to be picked again. A send buffer
// that stays full (a link slower than the sender) holds the send back, up to
// the limit for a send that makes no progress, and loses nothing.
void sendPicked(Outbox& box, OutgoingMessage& m, FragmentBatches& batches, SendRun& run) {
    uint32_t picked[FragmentBatches::kBatch];
    double fullSince = -1;
    for (;;) {
        size_t n = 0;
        run.step = nextStep(box, m, run, picked, n);
        if (run.step != Step::Send) return;
        for (size_t k = 0; k < n; ++k) batches.layout(k, picked[k], m.payload(picked[k]));
        const long taken = sendFragmentBatch(m.key.socket, batches.datagrams(), n, m.key.peer, run.path);
        if (size_t(taken) == n) {
            fullSince = -1;
            continue;
        }
        {
            EngineLock lock(box.mutex);
            const size_t sent = size_t(std::max(taken, 0L));
            box.unpick(m, box.peer(m.key), picked + sent, n - sent);
        }
        if (taken >= 0) continue;
        const double now = platform::steadyTime();
        if (fullSince < 0) fullSince = now;
        if (platform::lastError() != platform::kErrorWouldBlock || now - fullSince > kNoProgressSeconds) {
            run.step = Step::GiveUp;
            run.sendFailed = true;
            return;
        }
        platform::waitWritable(m.key.socket, kFullBufferWaitMicroseconds);
        if (!recovery::keepGoing()) {
            run.step = Step::Interrupted;
            return;
        }
    }
}

// A sending thread is done with the outbox (mutex held).
void leave(Outbox& box) {
    const bool last = --box.senders == 0;
    if (last && box.sendsEnded) box.changed.notifyAll();
}

// Ends the send in the outbox: the unconfirmed tail is kept for the receiver
// thread to repair, or the message is removed. True when the destination
// must hear that the message is gone; `wakeTimers` when the receiver thread
// must look at its timers again.
bool settle(Outbox& box, const MessageRef& m, const SendRun& run, bool& wakeTimers) {
    wakeTimers = false;
    {
        EngineLock lock(box.mutex);
        SendCounters& counters = box.counters[m->key.socket];
        counters.creditWaitMicroseconds += uint64_t(run.waited * 1e6);
        if (run.step != Step::Retain || !box.reserveTail(*m)) {
            // Only a destination that has answered hears that a message is
            // gone: control never goes to a receiver of another kind.
            const bool answered = box.peer(m->key).lastFeedback > 0;
            const bool gone = answered && (run.step == Step::Retain || run.step == Step::GiveUp ||
                                           run.step == Step::Interrupted);
            if (gone) ++counters.repairsGivenUp, ++counters.controlSent;
            box.remove(m);
            leave(box);
            return gone;
        }
    }
    // The copy holds no lock, so that the statuses arriving meanwhile are
    // applied at once; no one else touches a message not yet retained.
    Outbox::copyTail(*m);
    EngineLock lock(box.mutex);
    const double now = platform::steadyTime();
    box.keepTail(*m, now);
    if (m->complete()) {
        box.remove(m);   // confirmed while it was copied
    } else {
        // The receiver thread repairs from the copy; its timers start now.
        // It is woken only when they come before the timer it waits for.
        const double at = now + kFirstWaitSeconds / 4;
        wakeTimers = at < box.nextTimer.load();
        if (wakeTimers) box.nextTimer = at;
    }
    leave(box);
    return false;
}

// The fragments found lost before a fallback, sent again without feedback.
bool sendLeftover(const OutgoingMessage& m, const uint8_t* data, FragmentBatches& batches, SendRun& run) {
    const std::vector<uint32_t>& leftover = run.leftover;
    for (size_t at = 0; at < leftover.size();) {
        size_t n = std::min(leftover.size() - at, FragmentBatches::kBatch);
        for (size_t k = 0; k < n; ++k) batches.layout(k, leftover[at + k], data + size_t(leftover[at + k]) * 1000);
        const long taken = sendFragmentBatch(m.key.socket, batches.datagrams(), n, m.key.peer, run.path);
        if (taken < 0) return false;
        at += size_t(taken);
    }
    return true;
}

}  // namespace

namespace recovery {

void setInterruptCheck(bool (*keepGoing)(void*), void* user) { interruptCheck = {keepGoing, user}; }

bool keepGoing() { return interruptCheck.keepGoing == nullptr || interruptCheck.keepGoing(interruptCheck.user); }

}  // namespace recovery

bool UdpEngine::recoveryApplies(SocketHandle s, const Endpoint& to) {
    if (!outbox.mutex.exists() || !outbox.changed.exists() || lockFree.engineState != Running || isGroupAddress(to))
        return false;
    EngineLock lock(engineMutex);
    auto entry = shared.statsTable.find(s);
    if (entry == shared.statsTable.end() || !entry->second.recovery || entry->second.closing) return false;
    return std::find(shared.sendOnlySockets.begin(), shared.sendOnlySockets.end(), s) == shared.sendOnlySockets.end();
}

int32_t UdpEngine::sendRecovering(SocketHandle s, const Endpoint& to, const uint8_t* data, uint32_t length,
                                  FragmentBatches& batches, const char* idText) {
    const MessageRef m = enlist(outbox, FlowKey{s, to}, data, length, batches.count(), idText);
    // A destination known not to answer, or no memory for the bookkeeping.
    if (!m) return sendFragments(s, to, data, batches, 0) ? int32_t(length) : -1;

    SendRun run;
    run.path = run.chosen = firstSendPath;
    run.mayOffload = firstSendPath == platform::SendPath::Multiple;
    sendPicked(outbox, *m, batches, run);
    bool wakeTimers;
    const bool gone = settle(outbox, m, run, wakeTimers);
    if (wakeTimers) signalWake();
    if (gone && !run.sendFailed) sendGone(*m);
    if (run.step == Step::Fallback) {
        // On as before: the fragments found lost, and what is still unsent.
        if (!sendLeftover(*m, data, batches, run) || !sendFragments(s, to, data, batches, m->nextNew)) return -1;
    }
    if (run.step == Step::Interrupted) platform::setLastError(platform::kErrorInterrupted);
    if (run.step == Step::GiveUp && !run.sendFailed) platform::setLastError(platform::kErrorTimedOut);
    return run.step == Step::GiveUp || run.step == Step::Interrupted ? -1 : int32_t(length);
}

void UdpEngine::lingerForTails(SocketHandle s) {
    if (lockFree.engineState != Running || !outbox.mutex.exists() || !outbox.changed.exists()) return;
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
