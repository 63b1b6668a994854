// The engine's state, grouped by owner: what the receiver thread alone
// touches, what engineMutex guards, and what threads read and write without
// a lock.
#ifndef KUVO_ENGINE_STATE_H
#define KUVO_ENGINE_STATE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "md5.h"
#include "memory_budget.h"
#include "platform/platform.h"
#include "records.h"
#include "recovery/receiver_flows.h"
#include "socket_set.h"
#include "stats.h"
#include "wire_format.h"

namespace kuvo {

enum EngineState : int32_t {
    Unavailable = 0,   // the socket library did not start
    NoReceiver = 1,    // sockets work, but no receiver thread runs
    Starting = 3,
    Running = 4,
    Stopping = 5,
    Stopped = 6,       // the receiver thread has left its loop
};

// The reads of one batch from one socket, and the complete messages they
// gave, queued together under one lock. Each buffer takes the largest read
// (a coalesced read of up to 64 KiB) and one byte behind it, where intake
// ends a datagram's text; only the pages reads touch become resident.
struct ReceiveBatch {
    static constexpr int kCapacity = 64;
    static constexpr size_t kBufferSize = platform::kLargestRead + 64;
    uint8_t buffers[kCapacity][kBufferSize];
    platform::DatagramSlot slots[kCapacity];
    QueuedMessage completed[kCapacity];
    int completedCount = 0;

    ReceiveBatch() {
        for (int i = 0; i < kCapacity; ++i) slots[i].data = buffers[i];
    }
};

// Where the next fragment read from a socket is expected: the slot after the
// last one stored, in the message that stored it. `message` is checked
// against the sender's table before it is used.
struct ReadPrediction {
    bool valid = false;
    SocketHandle socket = invalidSocket;
    Endpoint from{};
    ReceivedMessage* message = nullptr;
    MessageId id;
    char idText[32] = {};
    uint32_t next = 0;
    bool coalesced = false;   // the socket's last read was coalesced
};

// Scatter reads: the predicted fragments' payloads go straight into their
// slots and their trailers aside, anything else into the batch's buffers at
// the place a plain read would have put it. A socket whose reads are
// coalesced gets one read of all the segments; another a batch of reads, one
// predicted fragment each.
struct ReadPlan {
    static constexpr uint32_t kMostSegments = platform::kLargestRead / wire::kFragmentSize;
    ReceivedMessage* message = nullptr;
    uint32_t first = 0;      // the slot index of segment 0
    uint32_t segments = 0;   // predicted fragments, 1 to kMostSegments
    bool batch = false;      // one read per segment
    uint32_t readCount() const { return batch ? segments : 1; }
    uint8_t* slots[kMostSegments] = {};
    // Each trailer with one writable byte behind it.
    char trailers[kMostSegments][wire::kTrailerSize + 1] = {};
    platform::ReadPart parts[3 * kMostSegments] = {};
    platform::ScatterRead reads[kMostSegments] = {};
    // The count and id fields every predicted fragment carries, and each
    // index field, as text: a segment is in place when its trailer says so.
    char countAndId[4 + 32] = {};
    char indexText[kMostSegments][4] = {};
};

// The id text of the last fragment read, the MessageId it gave and whether
// it carries the tag of a Kuvo sender.
struct LastFragmentId {
    bool valid = false;
    bool tagged = false;
    char text[32];
    MessageId id;
    uint64_t session = 0;   // a tagged id's session and serial
    uint32_t serial = 0;
};

// The receiver thread's own state. The engine's construction and
// destruction, and a host thread while no receiver thread runs, touch it too.
struct ReceiverState {
    // The partial messages held against the budgets; declared before the
    // engine's receiveTable so that it outlives every message there.
    PartialLedger partials;
    SocketSet watchSet;
    platform::Poller poller;   // waits on the members of watchSet
    double nextSweepTime = std::numeric_limits<double>::infinity();
    // System time at the current pass's wake-up: the clock of expiry and of
    // queueing.
    double passTime = 0.0;
    bool readSome = false;   // the last pass read data, or a completion status

    // The records of adopted sockets in SharedState::statsTable, counted
    // without the lock: only this thread changes the index (under the lock,
    // as the records' insertion and erasure need).
    std::map<SocketHandle, SocketStats*> receiverIndex;
    SocketStats receiverScratch;   // counts of a socket missing from the index

    // Datagrams are read a batch at a time into `batch` (allocated with the
    // engine's receiver thread).
    std::unique_ptr<ReceiveBatch> batch;
    std::unique_ptr<ReadPlan> plan;
    ReadPrediction prediction;
    uint64_t placedFragments = 0;   // fragments a read put in their slots
    LastFragmentId lastId;
    // The index and count of the last fragment reassembly decoded.
    uint32_t lastFragmentIndex = 0, lastFragmentCount = 0;

    // Recovery's receiving side.
    recovery::ReceiverFlows flows;
    double statusTimerAt = std::numeric_limits<double>::infinity();   // the next idle report
};

// What engineMutex guards.
struct SharedState {
    // Sockets opened and waiting for the receiver thread to adopt them, and
    // adopted sockets it is asked to close.
    std::deque<SocketHandle> openRequests;
    SocketSet closeRequests;
    std::map<SocketHandle, DeliveryQueue> deliveryTable;
    // The bytes of all DeliveryQueues, and the complete messages discarded at
    // a cap (their count: LockFreeState::queuedMessages).
    uint64_t queuedBytes = 0, messagesDiscarded = 0;
    // Per-socket counters, from Kuvoinit until the socket is retired.
    std::map<SocketHandle, SocketStats> statsTable;
    // Threads in Kuvowait, and closes waiting for the receiver thread to
    // retire their sockets, sleep on messageQueued; waiters counts them,
    // waitsEnded tells them the engine is going away.
    uint32_t waiters = 0;
    bool waitsEnded = false;
    // Sockets opened while no receiver thread ran: registered nowhere, but
    // closed with the engine.
    std::vector<SocketHandle> sendOnlySockets;
};

// What threads read without the lock.
struct LockFreeState {
    std::atomic<int32_t> engineState{Unavailable};
    // All queued messages; changed under engineMutex, read without it too:
    // with nothing queued, Kuvorecv takes no lock.
    std::atomic<uint64_t> queuedMessages{0};
    // Bytes freed since the allocator last gave free memory back.
    std::atomic<uint64_t> freedSinceTrim{0};
    // The sizes of openRequests and closeRequests, set under the lock: the
    // receiver takes the lock for adoption or a close only when one waits.
    std::atomic<size_t> pendingOpens{0};
    std::atomic<uint32_t> pendingCloses{0};
    // Counts queued messages, and the pass time of the pass that queued the
    // last one: waiters look for a message briefly before they sleep.
    std::atomic<uint64_t> queueEvents{0};
    std::atomic<double> lastQueueTime{0.0};
    // The per-message counter of the ids of fragmented messages sent.
    std::atomic<uint64_t> idCounter{0};
};

}  // namespace kuvo

#endif  // KUVO_ENGINE_STATE_H
