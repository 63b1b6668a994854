// What a receiving socket knows about the Kuvo senders it hears from: per
// sender address, the tagged messages still arriving (to report on), the ids
// it completed lately (to re-confirm), and whether that address has shown it
// receives control (its token came back). Receiver thread only; the table is
// bounded, so traffic from any number of addresses costs bounded memory.
#ifndef KUVO_RECOVERY_RECEIVER_FLOWS_H
#define KUVO_RECOVERY_RECEIVER_FLOWS_H

#include <cstdint>
#include <map>
#include <vector>

#include "md5.h"
#include "platform/platform.h"
#include "records.h"

namespace kuvo::recovery {

struct FlowKey {
    SocketHandle socket;
    Endpoint peer;
};

struct FlowKeyLess {
    bool operator()(const FlowKey& a, const FlowKey& b) const {
        if (a.socket != b.socket) return a.socket < b.socket;
        return EndpointLess()(a.peer, b.peer);
    }
};

// One incomplete tagged message being reported on.
struct TrackedMessage {
    MessageId id;
    uint32_t count = 0;
    uint32_t cum = 0;           // every index below is stored
    uint32_t seen = 0;          // 1 + highest stored index
    uint32_t sinceStatus = 0;   // fragments stored since the last status
    bool due = false;           // a status goes out at the end of this batch
    double lastActivity = 0;    // steady time of the last stored fragment
    double tailAt = 0;          // when the idle timer reports next
    int tailRounds = 0;         // idle reports since the last stored fragment
};

// A completed message whose completion is confirmed at the end of the batch.
struct CompletedMessage {
    MessageId id;
    uint32_t count = 0;
};

// The serials of the messages of one sender session completed lately: a
// fragment that comes after its message was delivered (a late repair or
// probe) is recognised and never starts the message again.
class CompletedSerials {
public:
    static constexpr uint32_t kSpan = 16384;
    bool contains(uint64_t session, uint32_t serial) const;
    void add(uint64_t session, uint32_t serial);

private:
    uint64_t session_ = 0;
    uint32_t highest_ = 0;
    bool any_ = false;
    std::vector<uint64_t> bits_;
};

// The session (digits 1-14) and serial (digits 15-22) of a tagged id text.
void sessionAndSerial(const char* id, uint64_t& session, uint32_t& serial);

struct ReceiverFlow {
    uint64_t token = 0;          // echoed by a sender that receives our control
    bool validated = false;
    double allowance = 0;        // control datagrams an unvalidated flow may still send
    double allowanceTime = 0;
    double lastActivity = 0;
    std::vector<TrackedMessage> messages;
    CompletedSerials completedSerials;
    std::vector<CompletedMessage> confirmations;
    bool queued = false;         // in ReceiverFlows::due
    bool unreported = false;     // in ReceiverFlows::unreported
    uint32_t window = 64;        // the credit last granted, in fragments
    bool coalesced = false;      // its last fragment came in a coalesced read
};

// The MessageId of the 16 bytes a control datagram carries.
MessageId idFromBytes(const uint8_t bytes[16]);

class ReceiverFlows {
public:
    static constexpr size_t kMaxFlows = 1024;
    static constexpr size_t kMaxMessagesPerFlow = 8;
    // Unvalidated flows: this many control datagrams, one more per refill period.
    static constexpr double kUnvalidatedAllowance = 4;
    static constexpr double kRefillSeconds = 0.25;

    // The flow of a sender, made when absent (the least recently active
    // flow makes room when the table is full). Null only without memory.
    ReceiverFlow* obtain(const FlowKey& key, double now);
    ReceiverFlow* find(const FlowKey& key);
    void forgetSocket(SocketHandle s);

    // Takes one control datagram from the flow's allowance; true when it may go.
    static bool mayControl(ReceiverFlow& flow, double now);
    // The tracked message of `id`, made when absent and `count` > 0, and
    // made afresh when `count` > 0 differs from its count.
    static TrackedMessage* track(ReceiverFlow& flow, const MessageId& id, uint32_t count, double now);
    // Remembers a completed message (session and serial from its id text)
    // and queues the confirmation of its completion.
    static void complete(ReceiverFlow& flow, const MessageId& id, const char* idText, uint32_t count);
    // Queues the confirmation of a message completed before.
    static void confirm(ReceiverFlow& flow, const MessageId& id, uint32_t count);
    static void untrack(ReceiverFlow& flow, const MessageId& id);

    // Flows with a status due at the end of the current batch, and flows
    // with fragments stored since their last status (reported when their
    // socket has nothing more to read, so that a sender waiting for credit
    // hears at once).
    std::vector<FlowKey> due;
    std::vector<FlowKey> unreported;
    // Flows of the socket with an incomplete tracked message: they share
    // its receive buffer.
    uint32_t activeFlows(SocketHandle s) const;

    // Entries are erased through the members above only, which keep `last`
    // pointing at a live entry or at none.
    std::map<FlowKey, ReceiverFlow, FlowKeyLess> flows;

private:
    // The flow found last: consecutive fragments of one sender skip the
    // table's search.
    FlowKey lastKey_{};
    ReceiverFlow* last_ = nullptr;
};

}  // namespace kuvo::recovery

#endif  // KUVO_RECOVERY_RECEIVER_FLOWS_H
