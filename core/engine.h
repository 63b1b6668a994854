// The one engine of the process: every socket, the receiver thread that reads
// them, and the tables of partial and complete messages.
//
// Threads: the host's thread calls the exports; the receiver thread alone
// reads sockets, adopts and retires them, and alone touches watchSet,
// nextSweepTime, passTime, batch and the values of receiveTable. engineMutex guards openRequests, closeRequests,
// deliveryTable and the insertion and erasure of receiveTable entries; it is
// never held while the receiver waits or while a Kuvorecv callback runs.
#ifndef KUVO_ENGINE_H
#define KUVO_ENGINE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "kuvo.h"
#include "md5.h"
#include "memory_budget.h"
#include "platform/platform.h"
#include "records.h"
#include "recovery/outbox.h"
#include "recovery/receiver_flows.h"
#include "socket_set.h"
#include "socket_options.h"
#include "stats.h"
#include "wire_format.h"

namespace kuvo {

class FragmentBatches;

enum EngineState : int32_t {
    Unavailable = 0,   // the socket library did not start
    NoReceiver = 1,    // sockets work, but no receiver thread runs
    Starting = 3,
    Running = 4,
    Stopping = 5,
    Stopped = 6,       // the receiver thread has left its loop
};

// A partial message expires this many seconds after its last stored fragment.
constexpr double kMessageLifetime = 30.0;

// errno-style codes that travel from intake to the receiver loop.
constexpr int kErrnoAgain = 11;
constexpr int kErrnoNoMemory = 12;

// Holds engineMutex for a scope, when it exists and the wait succeeds.
class EngineLock {
public:
    explicit EngineLock(platform::Mutex& m) : mutex_(m), held_(m.exists() && m.lock()) {}
    ~EngineLock() { release(); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    void release() {
        if (held_) mutex_.unlock();
        held_ = false;
    }
    void acquire() {
        if (!held_) held_ = mutex_.exists() && mutex_.lock();
    }

private:
    platform::Mutex& mutex_;
    bool held_;
};

// Outcome of one datagram taken by intakeDatagram: `value` below 0 is a
// failure whose cause is `error` (a socket error code, or kErrnoNoMemory).
struct IntakeResult {
    int32_t value;
    int error;
};

// Outcome of acceptFragment.
struct FragmentOutcome {
    enum Kind { Dropped, OutOfMemory, Stored, Complete } kind;
    uint32_t payloadLength;           // Stored
    MessageTable::iterator entry;     // Complete: the message's table entry
    bool replacedExpired = false;     // a message past its deadline made way
};

// The trailer fields of a fragment, decoded.
struct FragmentTrailer {
    uint32_t count, index;
    uint32_t payloadLength;   // 1 to 1000
    bool last;
};

// The sender of the previous datagram of a batch, so that consecutive
// datagrams of one sender skip the table lookup.
struct SenderCache {
    bool valid = false;
    Endpoint from;
    SenderTable::iterator sender;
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

// Calls `found` until it returns true or `seconds` have passed, yielding the
// processor between calls: a look for something that comes within
// microseconds, cheaper than a sleep and a wake-up, and polite to threads
// that share the core. True when `found` did.
template <class Found>
bool lookBriefly(double seconds, Found found) {
    const double end = platform::steadyTime() + seconds;
    do {
        if (found()) return true;
        platform::yieldThread();
    } while (platform::steadyTime() < end);
    return false;
}

class UdpEngine {
public:
    using ReceiveTable = std::map<SocketHandle, SenderTable>;

    UdpEngine();
    ~UdpEngine();
    UdpEngine(const UdpEngine&) = delete;
    UdpEngine& operator=(const UdpEngine&) = delete;

    // Registry (registry.cpp).
    SocketHandle openSocket(const Endpoint& local, const SocketOptions& options = SocketOptions());
    bool closeSocket(SocketHandle s);
    bool closePort(int32_t port);
    bool closeAll();
    void retireSocket(ReceiveTable::iterator entry);   // engineMutex held
    void dropDeliveryQueues(SocketHandle s);            // engineMutex held

    // Sending (sender.cpp).
    int32_t sendMessage(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length);
    // Sends fragments first, first+1, ... of `data` without feedback.
    bool sendFragments(SocketHandle s, const Endpoint& to, const uint8_t* data, FragmentBatches& batches,
                       uint32_t first);

    // Flow control and repair between Kuvo peers (recovery/). Sending side:
    bool recoveryApplies(SocketHandle s, const Endpoint& to);
    int32_t sendRecovering(SocketHandle s, const Endpoint& to, const uint8_t* data, uint32_t length,
                           FragmentBatches& batches, const char* idText);
    // Waits a bounded time until no unconfirmed tail of `s` (invalidSocket:
    // of any socket) is held. Host threads only; engineMutex not held.
    void lingerForTails(SocketHandle s);
    // Ends every send that waits for credit, before the engine goes.
    void endSends();
    // Receiver thread: a 1024-byte datagram; false when it is no valid
    // control for a live message.
    bool takeControl(SocketHandle s, const platform::DatagramSlot& datagram);
    // Receiver thread: a fragment with a tagged id was stored, completed a
    // message, or was dropped; statuses due go out with sendDueStatus.
    void noteTaggedFragment(SocketHandle s, const Endpoint& from, FragmentOutcome::Kind kind);
    void sendDueStatus();
    // Receiver thread: socket `s` has nothing more to read; what its Kuvo
    // senders sent since their last status is reported now.
    void reportDrained(SocketHandle s);
    // Receiver thread: a fragment of a message completed lately (a repair
    // or probe that came late): true, and its completion is confirmed again.
    bool repeatOfCompleted(SocketHandle s, const Endpoint& from, const uint8_t* datagram);
    // Receiver thread: seconds until the next recovery timer, and the timers.
    double recoveryTimeout();
    void runRecoveryTimers();
    void reportIdleMessages(double now);
    // Repairs retained tails (of one destination, or all) and runs their timers.
    void serviceRetained(double now, const recovery::FlowKey* only);
    // Sends a status on a tracked message; false when the message is gone.
    bool sendStatus(const recovery::FlowKey& key, recovery::ReceiverFlow& flow, recovery::TrackedMessage& t,
                    uint8_t flags, double now);

    // One datagram of exactly the bytes given, at most wire::kLargestRawSend.
    int32_t sendRaw(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length);

    // Group membership (multicast.cpp): 0, or -1 with the socket error set.
    int changeMembership(SocketHandle s, const char* group, const char* interfaceAddress, bool join);

    // Delivery (delivery.cpp).
    bool receiveMessages(SocketHandle s, uint64_t count, DataCallback onData,
                         AddressCallback onAddress, PortCallback onPort, void* userValue);

    // Receiver thread (receiver_loop.cpp, intake.cpp, reassembly.cpp).
    static void receiverThreadMain(void* engine);
    bool receiverPass();
    void sweep();
    IntakeResult intakeBatch(ReceiveTable::iterator entry);
    // Waits for ready sockets; after a pass that read, polls briefly first.
    int waitForSockets(platform::WaitItem* ready, size_t capacity, double timeout);
    IntakeResult intakeDatagram(ReceiveTable::iterator entry, const platform::DatagramSlot& datagram,
                                SenderCache& cache, SocketStats& stats);
    IntakeResult intakeFragment(ReceiveTable::iterator entry, const platform::DatagramSlot& datagram,
                                SenderCache& cache, SocketStats& stats);
    // Reassembles the 1043-byte fragment in `datagram`, followed by one
    // writable byte; overwrites its trailer fields in place.
    FragmentOutcome acceptFragment(MessageTable& messages, uint8_t* datagram);
    // acceptFragment once readFragmentId has read this fragment's id.
    FragmentOutcome acceptFragmentRead(MessageTable& messages, uint8_t* datagram);
    // Parts of acceptFragmentRead: the message the fragment belongs to (at
    // `entry` when Stored), the payload stored in it, and a staged message
    // moved to its page buffer.
    FragmentOutcome::Kind findMessage(MessageTable& messages, const FragmentTrailer& t, const uint8_t* bytes,
                                      MessageTable::iterator& entry, bool& expired);
    FragmentOutcome storeFragment(MessageTable& messages, MessageTable::iterator entry, const FragmentTrailer& t,
                                  const uint8_t* bytes, bool expired);
    FragmentOutcome::Kind moveToPages(MessageTable& messages, MessageTable::iterator entry, uint32_t count);
    // Reads the id of the fragment in `datagram` into lastId (once per id).
    void readFragmentId(const uint8_t* datagram);
    // Queues the complete messages of the current batch under one lock.
    void queueCompleted(SocketHandle s);
    // Puts a new message for `count` fragments at `entry` (whose message is
    // null) within the budgets: Stored on success, else Dropped (over budget)
    // or OutOfMemory, with the entry erased.
    FragmentOutcome::Kind startMessage(MessageTable& messages, MessageTable::iterator entry, uint32_t count);

    // Waiting and counting (waiting.cpp, stats.cpp).
    int waitForMessages(const SocketHandle* handles, uint32_t count, double timeoutSeconds, uint64_t* queued);
    void endWaits();
    bool lookBeforeSleeping(EngineLock& lock, double timeoutSeconds);
    void wakeWaiters();                                  // engineMutex held
    void releaseWakingWaiters(EngineLock& lock);
    bool noteOpened(SocketHandle s, const SocketOptions& options);                     // engineMutex held
    void noteClosing(SocketHandle s);                    // engineMutex held
    void forgetSocket(SocketHandle s);                   // engineMutex held
    void adoptStats(SocketHandle s);                     // receiver, engineMutex held
    SocketStats& receiverStats(SocketHandle s);          // receiver thread
    void noteQueued(SocketStats* stats, uint32_t length); // engineMutex held
    void noteDelivered(SocketHandle s, uint64_t messages, uint64_t bytes);   // engineMutex held
    void countSend(SocketHandle s, int32_t result, int32_t length);
    bool readStats(SocketHandle s, KuvoStats& out);

    void signalWake();
    // Notes freed message memory; past a threshold, hands the allocator's
    // free memory back to the system.
    void noteFreed(uint64_t bytes);
    // Keeps a socket's partial-message counters as the ledger reports.
    static void countPartial(void* engine, SocketHandle s, PartialLedger::Event event);
    // Adds a socket to watchSet (and the poller that waits on it) by the set's
    // rules, and takes it out again.
    void watch(SocketHandle s);
    void unwatch(SocketHandle s);

    // What the receive side may hold (set at construction), and the partial
    // messages it holds against those budgets; declared before receiveTable
    // so that it outlives every message there.
    ReceiveLimits limits;
    PartialLedger partials;
    SocketHandle intakeSocket = invalidSocket;   // the socket intake reads from

    // Fields, in the order of the engine's data model.
    ReceiveTable receiveTable;
    std::map<SocketHandle, DeliveryQueue> deliveryTable;
    // All queued messages, their DeliveryQueue bytes, and the complete
    // messages discarded at a cap; changed under engineMutex. The count is
    // read without it too: with nothing queued, Kuvorecv takes no lock.
    std::atomic<uint64_t> queuedMessages{0};
    uint64_t queuedBytes = 0, messagesDiscarded = 0;
    // Bytes freed since the allocator last gave free memory back.
    std::atomic<uint64_t> freedSinceTrim{0};
    SocketSet watchSet;
    platform::Poller poller;   // waits on the members of watchSet
    std::atomic<int32_t> engineState{Unavailable};
    platform::Thread receiverThread;
    platform::Mutex engineMutex;
    SocketHandle wakeReceiver = invalidSocket;
    SocketHandle wakeSender = invalidSocket;
    std::deque<SocketHandle> openRequests;
    // openRequests.size(), set under the lock, read without it: a pass takes
    // the lock for adoption only when a socket waits.
    std::atomic<size_t> pendingOpens{0};
    SocketSet closeRequests;
    // closeRequests.size(), set under the lock, read without it: the receiver
    // takes the lock per socket only while a close is pending.
    std::atomic<uint32_t> pendingCloses{0};
    double nextSweepTime;
    double passTime = 0.0;   // system time at the current pass's wake-up: expiry and queueing times
    bool readSome = false;   // the last pass read datagrams other than control
    uint32_t controlRead = 0;   // control datagrams of the current batch

    // Per-socket counters, from Kuvoinit until the socket is retired;
    // inserted and erased under engineMutex. The receiver thread reaches the
    // records of its adopted sockets through its own index, which only it
    // changes, so that it counts without the lock.
    std::map<SocketHandle, SocketStats> statsTable;
    std::map<SocketHandle, SocketStats*> receiverIndex;
    SocketStats receiverScratch;   // counts of a socket missing from the index

    // Threads in Kuvowait, and closes waiting for the receiver thread to
    // retire their sockets, sleep on messageQueued under engineMutex; waiters
    // counts them, waitsEnded tells them the engine is going away.
    platform::Condition messageQueued;
    uint32_t waiters = 0;
    bool waitsEnded = false;
    // Counts queued messages, and the receiver pass that queued the last
    // one (passTime); read without the lock by waiters that look for a
    // message briefly before they sleep.
    std::atomic<uint64_t> queueEvents{0};
    std::atomic<double> lastQueueTime{0.0};

    // Sockets opened while no receiver thread ran: registered nowhere, but
    // closed with the engine.
    std::vector<SocketHandle> sendOnlySockets;

    // Sender side: fragmented messages get ids of their own, the MD5 of a
    // random seed drawn once per engine and a per-message counter.
    uint8_t idSeed[16] = {};
    std::atomic<uint64_t> idCounter{0};
    // The send path a message starts on: many datagrams per call, which the
    // receiver thread keeps up with. Segmentation offload sends several
    // times faster than any receiver that copies the bytes out can read
    // (UDP has no flow control, so its socket buffer overflows and one lost
    // fragment loses the whole value); it stays for tests and for peers
    // that can keep up with it.
    platform::SendPath firstSendPath = platform::SendPath::Multiple;

    // Receiver side: datagrams are read a batch at a time into `batch`
    // (allocated with the engine's receiver thread).
    std::unique_ptr<ReceiveBatch> batch;
    // The id text of the last fragment read, the MessageId it gave and
    // whether it carries the tag of a Kuvo sender; the index and count of
    // the last fragment reassembly decoded.
    struct {
        bool valid = false;
        bool tagged = false;
        char text[32];
        MessageId id;
    } lastId;
    uint32_t lastFragmentIndex = 0, lastFragmentCount = 0;

    // Recovery: the sending side (shared, under its own mutex) and the
    // receiving side (receiver thread only).
    recovery::Outbox outbox;
    recovery::ReceiverFlows flows;
    double statusTimerAt;   // steady time of the next idle report

private:
    bool createWakePair();
    void startReceiver();
};

// Process-wide engine (exports.cpp). ensureEngine creates it on first use;
// null only when not even the engine object could be allocated.
UdpEngine* ensureEngine();
UdpEngine* currentEngine();
void destroyEngine();

// Turns an address text into 16 IPv6 address bytes: a dotted text without
// ':' is read as "::FFFF:<text>". False when the text is no numeric address.
bool parseAddressText(const char* text, uint8_t address[16]);

// True for an IPv6 multicast address or the mapped form of an IPv4 one.
bool isMulticastAddress(const uint8_t address[16]);

// The text of a sender address: dotted IPv4 for mapped addresses, the
// standard IPv6 text otherwise. `out` holds 64 bytes; returns the length.
size_t addressText(const uint8_t address[16], char out[64]);

}  // namespace kuvo

#endif  // KUVO_ENGINE_H
