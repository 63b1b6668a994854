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

struct CompletedMessage {
    MessageId id;
    uint32_t count = 0;
    uint8_t confirmations = 0;   // completion statuses sent for it
};

struct ReceiverFlow {
    uint64_t token = 0;          // echoed by a sender that receives our control
    bool validated = false;
    double allowance = 0;        // control datagrams an unvalidated flow may still send
    double allowanceTime = 0;
    double lastActivity = 0;
    std::vector<TrackedMessage> messages;
    CompletedMessage completed[8];
    uint32_t completedNext = 0;
    bool confirmDue = false;     // a completion is to be confirmed again
    MessageId confirmId;
    uint32_t confirmCount = 0;
    bool queued = false;         // in ReceiverFlows::due
    uint32_t window = 64;        // the credit last granted, in fragments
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
    // The tracked message of `id`, made when absent and `count` > 0.
    static TrackedMessage* track(ReceiverFlow& flow, const MessageId& id, uint32_t count, double now);
    // The completed message of `id` among the latest, or null.
    static CompletedMessage* recentlyCompleted(ReceiverFlow& flow, const MessageId& id);
    static void complete(ReceiverFlow& flow, const MessageId& id, uint32_t count);
    static void untrack(ReceiverFlow& flow, const MessageId& id);

    // Flows with a status due at the end of the current batch.
    std::vector<FlowKey> due;
    // Flows of the socket with an incomplete tracked message: they share
    // its receive buffer.
    uint32_t activeFlows(SocketHandle s) const;

    std::map<FlowKey, ReceiverFlow, FlowKeyLess> flows;
};

}  // namespace kuvo::recovery

#endif  // KUVO_RECOVERY_RECEIVER_FLOWS_H
