// The sending side of recovery: per destination, what its receiver last
// granted and how the link behaves; per fragmented message in flight, the
// state of each fragment. The caller's thread sends and waits here; the
// receiver thread applies the statuses that arrive and, after the call has
// returned, repairs from the copy of the unconfirmed tail. All under `mutex`,
// which is never held while engineMutex is taken.
#ifndef KUVO_RECOVERY_OUTBOX_H
#define KUVO_RECOVERY_OUTBOX_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "recovery/control_format.h"
#include "recovery/receiver_flows.h"
#include "wire_format.h"

namespace kuvo::recovery {

constexpr uint32_t kInitialWindow = 64;      // fragments in flight before the first status
constexpr uint32_t kMinWindow = 8;
constexpr uint32_t kMaxWindow = 1u << 16;
constexpr double kFirstWaitSeconds = 0.1;    // a new destination must answer within this
constexpr double kSilentSeconds = 600;       // ... or is sent to as before for this long
constexpr double kStallSeconds = 1.0;        // no feedback this long: finish without
constexpr double kRetainSeconds = 2.0;       // a retained tail without feedback is given up
constexpr double kNoProgressSeconds = 3.0;   // answers that confirm nothing this long: given up
constexpr int kMaxSends = 5;                 // per fragment: the first and four repairs
constexpr int kMaxProbes = 3;
constexpr double kProbeFloorSeconds = 0.02;   // silence before a probe, at least
// A destination that lost fragments is sent to without segmentation offload
// until it has confirmed this many more without a loss; each try of the
// offload that meets a loss again doubles the distance, up to the most.
constexpr uint64_t kOffloadRetryFragments = 65536;
constexpr uint64_t kOffloadRetryMost = uint64_t(1) << 24;
// A retained tail is copied into blocks of this many payloads; blocks of
// tails that are gone are kept warm for the next ones, up to kSpareBlocks,
// and given back once no tail has been retained for kSpareIdleSeconds.
constexpr uint32_t kBlockFragments = 4;
constexpr size_t kBlockBytes = size_t(kBlockFragments) * wire::kPayloadSize;
constexpr size_t kSpareBlocks = 1024;
constexpr double kSpareIdleSeconds = 1.0;

enum class PeerKind : uint8_t { Unknown, Kuvo, Silent };

struct Peer {
    PeerKind kind = PeerKind::Unknown;
    double silentUntil = 0;
    double lastFeedback = 0;       // steady time of the last status
    uint32_t window = kInitialWindow;
    double cwnd = kInitialWindow;
    double ssthresh = std::numeric_limits<double>::infinity();
    double srtt = 0.001;
    bool hasRtt = false;
    double lastReduction = 0;
    uint32_t inFlight = 0;         // sent, neither confirmed nor found lost
    // Segmentation offload sends bursts, which a slower link between drops
    // whole: a destination that loses fragments gets them one by one, and
    // the offload again after a clean stretch (see countForOffload).
    bool lossSeen = false;         // a loss since the last clean stretch
    bool offloadOnTrial = false;   // offload tried again, not yet a clean stretch
    uint64_t cleanFragments = 0;   // confirmed since the last loss or change
    uint64_t offloadRetry = kOffloadRetryFragments;
    // A retained tail to this destination may have fragments to resend
    // (set whenever one may, cleared by the receiver thread's pass).
    bool tailRepairs = false;

    // Answered after it was taken for silent: a Kuvo receiver slow to answer.
    bool answeredLate = false;
    double lastProbe = -1;         // steady time of the last probe to it

    // How long to wait for an answer: `floor`, or longer for a receiver whose
    // answers have been seen to take long (a busy host, a long path), so that
    // a slowed Kuvo receiver is not taken for one of another kind.
    double patience(double floor) const { return hasRtt ? std::max(floor, 4 * srtt) : floor; }
    // How long a message waits for the first answer before the destination
    // is taken for one of another kind. One that has answered before is a
    // Kuvo receiver that may be busy: it gets as long as a stalled send, for
    // taking it for silent loses every loss's repair for kSilentSeconds.
    double firstAnswerWait() const {
        return patience(lastFeedback > 0 || answeredLate ? kStallSeconds : kFirstWaitSeconds);
    }
    // Silence before a probe: three round trips, at least the floor; each
    // probe of a message waits twice as long as the one before, so that its
    // few probes span a receiver that is away for a while (a throttled
    // process, a descheduled thread).
    double probeDelay(int probesSent) const {
        return std::max(3 * srtt, kProbeFloorSeconds) * double(1 << std::min(probesSent, 16));
    }
    // Probes go out beyond the credit, as copies of fragments in flight.
    // While the destination answers, as many may go at once as the credit
    // left, at least one. While it has not answered since the last probe,
    // one per probe delay: a receiver that is away gets one at a time, not
    // one per tail, and its tails keep their probes for when it is back.
    double nextProbeAllowed() const { return lastFeedback > lastProbe ? 0.0 : lastProbe + probeDelay(0); }
    // Counts a status's news for the offload: a loss holds it back, a clean
    // stretch of offloadRetry fragments lets it be tried again, and a try
    // that meets a loss before its own clean stretch doubles the stretch.
    // One loss (a host busy for a moment) so costs a stretch sent one by
    // one, not every later send to this destination.
    void countForOffload(uint32_t lost, uint32_t confirmed) {
        if (lost > 0) {
            if (offloadOnTrial) offloadRetry = std::min(2 * offloadRetry, kOffloadRetryMost);
            lossSeen = true;
            offloadOnTrial = false;
            cleanFragments = 0;
            return;
        }
        cleanFragments += confirmed;
        if (cleanFragments < offloadRetry) return;
        if (!lossSeen && offloadOnTrial) offloadRetry = kOffloadRetryFragments;   // the try went clean
        offloadOnTrial = lossSeen;
        lossSeen = false;
        cleanFragments = 0;
    }
    uint32_t probeBudget(double now) const {
        const double credit = std::min<double>(window, cwnd) - double(inFlight);
        if (lastFeedback > lastProbe) return uint32_t(std::max(1.0, credit));
        return now >= nextProbeAllowed() ? 1 : 0;
    }
};

enum FragmentStatus : uint8_t { Unsent, InFlight, Lost, Confirmed };

struct FragmentState {
    float sentAt = 0;       // seconds after the message's start
    uint32_t sendSeq = 0;   // order of its last send among the message's sends
    uint8_t status = Unsent;
    uint8_t sends = 0;
};

struct OutgoingMessage {
    FlowKey key;
    uint8_t id[16] = {};
    char idText[32] = {};
    uint32_t count = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;       // the caller's bytes, during the call
    // After it: payloads of unconfirmed fragments, kBlockFragments a block.
    std::vector<std::unique_ptr<uint8_t[]>> kept;
    std::vector<uint32_t> keptIndex;     // their indices, ascending
    std::vector<FragmentState> fragments;
    std::deque<uint32_t> repairs;        // found lost, to send again first
    uint32_t nextNew = 0, confirmed = 0, confirmedBelow = 0;
    // Fragments the system did not take and that have not been sent since:
    // the call returns only once every fragment has gone out.
    uint32_t unsent = 0;
    // Sends are numbered; a missing fragment is lost once a fragment sent
    // after it has been stored (the path keeps order), so a repair still on
    // its way is not sent again.
    uint32_t nextSeq = 1, deliveredSeq = 0;
    uint64_t resentBytes = 0;
    double start = 0, lastProgress = 0;
    double lastHeard = 0;   // steady time of the last status about this message
    double lastSent = 0;    // ... and of its last send (a probe included)
    int probes = 0;
    bool retained = false;
    bool givenUp = false;

    // The payload of fragment `index`: 1000 bytes, or fewer for the last.
    const uint8_t* payload(uint32_t index) const;
    uint32_t payloadLength(uint32_t index) const;
    bool complete() const { return confirmed == count; }
    // Silence about this message counts from its last status or send,
    // whichever came later: statuses about other messages to the same
    // receiver do not tell whether its fragments arrived.
    double quietSince() const { return std::max({start, lastHeard, lastSent}); }
    // When its own silence calls for its next probe (the destination may
    // hold it back further: Peer::nextProbeAllowed).
    double probeDueAt(const Peer& p) const { return quietSince() + p.probeDelay(probes); }
};

using MessageRef = std::shared_ptr<OutgoingMessage>;

// Tells the message's receiver that it cannot be repaired.
void sendGone(const OutgoingMessage& m);

// Counters of one sending socket.
struct SendCounters {
    uint64_t fragmentsResent = 0;
    uint64_t repairsGivenUp = 0;
    uint64_t creditWaitMicroseconds = 0;
    uint64_t peerWindow = 0;
    uint64_t controlSent = 0;
    uint64_t fallbacks = 0;   // sends that went on without feedback
};

// What applying a status did.
struct StatusEffect {
    uint32_t newlyConfirmed = 0;
    uint32_t newlyLost = 0;
    bool echo = false;   // the status carries a token: return it
};

class Outbox {
public:
    platform::Mutex mutex;
    platform::Condition changed;   // a status arrived or a message left
    std::map<FlowKey, Peer, FlowKeyLess> peers;
    std::vector<MessageRef> messages;
    std::map<SocketHandle, SendCounters> counters;
    uint64_t retainedBytes = 0;          // blocks of retained tails
    uint64_t retainBudget = 64ull << 20; // ... and spare blocks, at most
    // Blocks of tails gone, for the next tails. A retained message leaves
    // the outbox on the receiver thread, which alone repairs from it, or
    // before that thread has seen it retained: no block is reused while a
    // repair reads it.
    std::vector<std::unique_ptr<uint8_t[]>> spareBlocks;
    double lastRetain = 0;               // steady time a tail was last retained
    // Steady time of the next timer the receiver thread must run for retained
    // messages; read without the mutex.
    std::atomic<double> nextTimer{std::numeric_limits<double>::infinity()};
    // Host threads sending with recovery; the engine's end wakes them and
    // waits until none is left.
    uint32_t senders = 0;
    bool sendsEnded = false;

    // Everything below: mutex held.
    Peer& peer(const FlowKey& key) { return peers[key]; }
    // Keeps the table of destinations bounded: when it holds kMaxPeers,
    // those without a message in progress are forgotten.
    void trimPeers();
    static constexpr size_t kMaxPeers = 4096;
    MessageRef find(const FlowKey& key, const uint8_t id[16]) const;
    void remove(const MessageRef& m);
    void forgetSocket(SocketHandle s);
    bool holdsTails(SocketHandle s) const;   // invalidSocket: any socket

    // Picks up to `most` fragments to send now within the peer's credit:
    // repairs first, then new ones (when `fresh`). Marks them in flight.
    size_t pick(OutgoingMessage& m, Peer& p, double now, uint32_t* out, size_t most, bool fresh);
    // Puts fragments picked but not taken by the system back.
    void unpick(OutgoingMessage& m, Peer& p, const uint32_t* indices, size_t n);
    StatusEffect apply(OutgoingMessage& m, Peer& p, const Control& c, double now);
    // Keeping the unconfirmed fragments so that the caller's bytes may go,
    // in three steps: blocks for them (false when the retention budget has
    // no room), the copy, which runs without the mutex, and the switch of
    // the message to the copy.
    bool reserveTail(OutgoingMessage& m);
    static void copyTail(OutgoingMessage& m);
    void keepTail(OutgoingMessage& m, double now);
    // Gives the spare blocks back once they have been idle long enough;
    // returns when to look again (infinity: no spare left).
    double trimSpares(double now);
    // The fragment to probe with after silence: the highest one in flight.
    bool probe(OutgoingMessage& m, Peer& p, double now, uint32_t& index);

private:
    void releaseTail(OutgoingMessage& m);
    void confirm(OutgoingMessage& m, Peer& p, uint32_t index);
    void markLost(OutgoingMessage& m, Peer& p, uint32_t index, StatusEffect& e);
};

// The calling thread's interrupt check (null: none): sends that wait for
// credit ask it every few milliseconds and end when it says false.
void setInterruptCheck(bool (*keepGoing)(void*), void* user);
bool keepGoing();

}  // namespace kuvo::recovery

#endif  // KUVO_RECOVERY_OUTBOX_H
