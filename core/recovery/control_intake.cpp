// Control datagrams on the receiver thread: statuses for messages this
// engine sends, and echoes and notices from the senders it receives from.
// The receiver thread also keeps the timers of the tails held after a send
// returned, and repairs from them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "engine.h"
#include "fragment_batches.h"

namespace kuvo {
namespace {

using namespace recovery;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool sameEndpointKey(const FlowKey& a, const FlowKey& b) { return !FlowKeyLess()(a, b) && !FlowKeyLess()(b, a); }

}  // namespace

namespace recovery {

// Fragments of one retained message to send now.
struct RepairWork {
    MessageRef message;
    uint32_t indices[FragmentBatches::kBatch];
    size_t count = 0;
    bool gone = false;
};

// A tail whose probe is due in this pass: its own time for it, and its work.
struct DueProbe {
    double at;
    size_t work;
};

}  // namespace recovery

namespace {

// Sends the probes due, most overdue first, as many as each destination
// allows (Peer::probeBudget): the tails that have waited longest get them.
// The others wait for the destination's next answer or the time it allows
// the next; returns that time.
double probeDue(Outbox& box, std::vector<RepairWork>& work, std::vector<DueProbe>& due, double now) {
    std::sort(due.begin(), due.end(), [](const DueProbe& a, const DueProbe& b) { return a.at < b.at; });
    std::vector<std::pair<const Peer*, uint32_t>> budgets;   // each destination's, taken at its first probe
    double next = kInfinity;
    for (const DueProbe& d : due) {
        RepairWork& w = work[d.work];
        Peer& p = box.peer(w.message->key);
        auto budget = std::find_if(budgets.begin(), budgets.end(), [&p](const auto& b) { return b.first == &p; });
        if (budget == budgets.end()) {
            try {
                budget = budgets.insert(budgets.end(), {&p, p.probeBudget(now)});
            } catch (const std::bad_alloc&) {
                break;   // the next pass probes
            }
        }
        if (budget->second > 0 && box.probe(*w.message, p, now, w.indices[0])) {
            --budget->second;
            w.count = 1;
        } else {
            p.tailRepairs = true;   // its next answer lets the next probe go
            next = std::min(next, p.nextProbeAllowed());
        }
    }
    return next;
}

}  // namespace

ControlTaken UdpEngine::takeControl(SocketHandle s, const platform::DatagramSlot& datagram) {
    Control c;
    if (!receiverStats(s).recovery || !decodeControl(datagram.data, size_t(datagram.length), c)) return ControlTaken::Rejected;
    const FlowKey key{s, datagram.from};
    if (c.type == ControlType::Status) {
        StatusEffect effect;
        bool repairsDue;
        {
            EngineLock lock(outbox.mutex);
            MessageRef m = outbox.find(key, c.id);
            if (!m) {
                // A destination taken for silent has answered after all: a
                // Kuvo receiver slow to answer. The next message asks it
                // again and waits for its answer as for a busy receiver's.
                auto p = outbox.peers.find(key);
                if (p != outbox.peers.end() && p->second.kind == PeerKind::Silent) {
                    p->second.kind = PeerKind::Unknown;
                    p->second.answeredLate = true;
                }
                return ControlTaken::Rejected;
            }
            Peer& p = outbox.peer(key);
            effect = outbox.apply(*m, p, c, platform::steadyTime());
            if (m->retained && m->complete()) outbox.remove(m);
            // Retained tails of this destination with fragments to repair:
            // this status may have found them, or freed the credit they wait
            // for. Their timers run as they are.
            repairsDue = p.tailRepairs;
            outbox.changed.notifyAll();
        }
        if (effect.echo) {
            Control echo;
            echo.type = ControlType::Echo;
            echo.token = c.token;
            if (sendControl(s, datagram.from, echo)) receiverStats(s).controlSent.add();
        }
        if (repairsDue) serviceRetained(platform::steadyTime(), &key);
        return (c.flags & kFlagComplete) != 0 ? ControlTaken::Completion : ControlTaken::Taken;
    }
    ReceiverFlow* flow = rx.flows.find(key);
    if (flow == nullptr) return ControlTaken::Rejected;
    if (c.type == ControlType::Echo) {
        if (c.token != flow->token) return ControlTaken::Rejected;
        flow->validated = true;
        return ControlTaken::Taken;
    }
    // Gone: the sender cannot repair the message; its fragments go now.
    const MessageId id = idFromBytes(c.id);
    if (ReceiverFlows::track(*flow, id, 0, 0) == nullptr) return ControlTaken::Rejected;
    ReceiverFlows::untrack(*flow, id);
    auto entry = receiveTable.find(s);
    if (entry != receiveTable.end()) {
        auto sender = entry->second.find(datagram.from);
        if (sender != entry->second.end()) sender->second.erase(id);
    }
    receiverStats(s).repairsAbandoned.add();
    return ControlTaken::Taken;
}

void UdpEngine::serviceRetained(double now, const FlowKey* only) {
    std::vector<RepairWork> work;
    std::vector<DueProbe> due;
    {
        EngineLock lock(outbox.mutex);
        double next = kInfinity;
        std::vector<MessageRef> retained;
        if (only == nullptr) {
            for (auto& entry : outbox.peers) entry.second.tailRepairs = false;
        } else if (auto p = outbox.peers.find(*only); p != outbox.peers.end()) {
            p->second.tailRepairs = false;
        }
        for (const MessageRef& m : outbox.messages)
            if (m->retained && (only == nullptr || sameEndpointKey(m->key, *only))) retained.push_back(m);
        try {
            due.reserve(retained.size());
        } catch (const std::bad_alloc&) {
            // No probe in this pass; the timer brings the next.
        }
        for (const MessageRef& m : retained) {
            Peer& p = outbox.peer(m->key);
            const bool heard = p.lastFeedback >= m->start;
            const double lastSign = std::max(heard ? p.lastFeedback : m->start, m->lastProgress);
            if (m->complete() || p.kind == PeerKind::Silent) {
                outbox.remove(m);
                continue;
            }
            if (!heard && p.kind != PeerKind::Kuvo && now - m->start > p.firstAnswerWait()) {
                // Never answered: a destination of another kind, or none.
                p.kind = PeerKind::Silent;
                p.silentUntil = now + kSilentSeconds;
                outbox.remove(m);
                continue;
            }
            try {
                work.emplace_back();
            } catch (const std::bad_alloc&) {
                p.tailRepairs = true;   // the next status tries again
                break;
            }
            RepairWork& w = work.back();
            w.message = m;
            w.count = outbox.pick(*m, p, now, w.indices, FragmentBatches::kBatch, false);
            const double ownProbeAt = m->probeDueAt(p);
            const double probeAt = std::max(ownProbeAt, p.nextProbeAllowed());
            const bool mayProbe = p.kind == PeerKind::Kuvo && m->probes < kMaxProbes;
            // Silence, or answers without progress, end the repair only once
            // the last probe has had its time: a receiver slowed down (a busy
            // host, a long path) answers late, and a probe draws its answer.
            const double stallAt = std::min(lastSign + kRetainSeconds, m->lastProgress + kNoProgressSeconds);
            const double endAt = mayProbe ? kInfinity : std::max(stallAt, probeAt);
            if (m->givenUp || now >= endAt) {
                w.count = 0;
                w.gone = p.lastFeedback > 0;   // only a destination that answered
                if (w.gone) {
                    ++outbox.counters[m->key.socket].repairsGivenUp;
                    ++outbox.counters[m->key.socket].controlSent;
                }
                outbox.remove(m);
                continue;
            }
            if (w.count == 0 && now >= probeAt && mayProbe && due.size() < due.capacity())
                due.push_back({ownProbeAt, work.size() - 1});
            p.tailRepairs = p.tailRepairs || !m->repairs.empty();   // more than one batch, or no credit
            next = std::min({next, mayProbe ? probeAt : endAt, heard ? kInfinity : m->start + p.firstAnswerWait()});
        }
        next = std::min(next, probeDue(outbox, work, due, now));
        if (only == nullptr) {
            outbox.nextTimer = std::min(next, outbox.trimSpares(now));
        } else {
            outbox.nextTimer = std::min(outbox.nextTimer.load(), next);
        }
    }
    sendRepairs(work);
}

void UdpEngine::sendRepairs(std::vector<RepairWork>& work) {
    for (RepairWork& w : work) {
        OutgoingMessage& m = *w.message;
        if (w.gone) {
            sendGone(m);
            continue;
        }
        if (w.count == 0) continue;
        FragmentBatches batches(m.length, m.idText);
        for (size_t k = 0; k < w.count; ++k) batches.layout(k, w.indices[k], m.payload(w.indices[k]));
        platform::SendPath path = firstSendPath;
        const long taken = sendFragmentBatch(m.key.socket, batches.datagrams(), w.count, m.key.peer, path);
        if (size_t(taken) != w.count) {
            EngineLock lock(outbox.mutex);
            const size_t done = size_t(std::max(taken, 0L));
            outbox.unpick(m, outbox.peer(m.key), w.indices + done, w.count - done);
        }
    }
}

double UdpEngine::recoveryTimeout() {
    const double next = std::min(rx.statusTimerAt, outbox.nextTimer.load());
    return std::isinf(next) ? kInfinity : std::max(0.0, next - platform::steadyTime());
}

void UdpEngine::runRecoveryTimers() {
    const double now = platform::steadyTime();
    if (rx.statusTimerAt <= now) reportIdleMessages(now);
    if (outbox.nextTimer.load() <= now) serviceRetained(now, nullptr);
}

}  // namespace kuvo
