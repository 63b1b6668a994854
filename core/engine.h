// The one engine of the process: every socket, the receiver thread that reads
// them, and the tables of partial and complete messages.
//
// Threads: the host's threads call the public operations (the exports); the
// receiver thread alone reads sockets, adopts and retires them. Its state is
// `rx`; engineMutex guards `shared` and the insertion and erasure of
// receiveTable entries (whose values only the receiver thread touches);
// `lockFree` is read and written without the lock. engineMutex is never held
// while the receiver waits or while a Kuvorecv callback runs.
#ifndef KUVO_ENGINE_H
#define KUVO_ENGINE_H

#include <cstdint>
#include <map>
#include <vector>

#include "engine_state.h"
#include "kuvo.h"
#include "page_pool.h"
#include "recovery/outbox.h"
#include "socket_options.h"
#include "wire_format.h"

namespace kuvo {

class FragmentBatches;
namespace recovery {
struct RepairWork;
}

// A partial message expires this many seconds after its last stored fragment.
constexpr double kMessageLifetime = 30.0;

// Holds a mutex for a scope, when it exists and the wait succeeds. Without
// it the engine runs unlocked and without a receiver thread, so the thread
// safety analysis counts the mutex as held either way.
class KUVO_SCOPED_CAPABILITY EngineLock {
public:
    explicit EngineLock(platform::Mutex& m) KUVO_ACQUIRE(m) KUVO_NO_THREAD_SAFETY_ANALYSIS
        : mutex_(m), held_(m.exists() && m.lock()) {}
    ~EngineLock() KUVO_RELEASE() { release(); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    void release() KUVO_RELEASE() KUVO_NO_THREAD_SAFETY_ANALYSIS {
        if (held_) mutex_.unlock();
        held_ = false;
    }
    void acquire() KUVO_ACQUIRE() KUVO_NO_THREAD_SAFETY_ANALYSIS {
        if (!held_) held_ = mutex_.exists() && mutex_.lock();
    }

private:
    platform::Mutex& mutex_;
    bool held_;
};

// How the intake of a datagram, or of a batch, ended.
enum class IntakeOutcome {
    Taken,         // stored, queued or dropped; for a batch also nothing to read
    OutOfMemory,   // a datagram lost for want of memory; the socket stays
    SocketFailed,  // the socket reported an error: it is retired
};

// How a control datagram was taken: rejected (not valid, or for nothing
// live), taken, or taken as the status of a message this engine sent that
// says the message is complete.
enum class ControlTaken { Rejected, Taken, Completion };

// Outcome of acceptFragment.
struct FragmentOutcome {
    enum Kind { Dropped, OutOfMemory, Stored, Complete } kind;
    uint32_t payloadLength;           // Stored
    MessageTable::iterator entry;     // Stored, Complete: the message's table entry
    bool replacedExpired = false;     // a message past its deadline made way
};

// A fragment as read: its payload, and its 43-byte trailer with one writable
// byte behind it. A plain read has the trailer right behind the payload; a
// scatter read puts the payload straight into its message's slot and the
// trailer aside.
struct FragmentBytes {
    uint8_t* payload;
    char* trailer;
    static FragmentBytes of(uint8_t* datagram) {
        return {datagram, reinterpret_cast<char*>(datagram) + wire::kPayloadSize};
    }
};

// Where a scatter read put a fragment: in the slot of fragment `index` of
// the message at `entry`, whose count, index and id it matched.
struct Placement {
    MessageTable::iterator entry;
    uint32_t index;
};

// The trailer fields of a fragment, decoded.
struct FragmentTrailer {
    uint32_t count, index;
    uint32_t payloadLength;   // 1 to 1000
    bool last;
};

// The sender of the previous datagram of a batch, so that consecutive
// datagrams of one sender skip the table lookup; and the steady time of the
// current system call's reads, taken once for all the fragments they hold
// (negative until a fragment needs it).
struct SenderCache {
    bool valid = false;
    Endpoint from;
    SenderTable::iterator sender;
    double readTime = -1;
};

// The state of one batch's intake: its socket's counters, the sender of the
// previous datagram, the control datagrams read and the completions among
// them, and the batch's result (the first failure, else Taken).
struct ReadContext {
    SocketStats& stats;
    SenderCache cache{};
    uint32_t controlRead = 0;
    uint32_t completions = 0;       // of them, statuses completing a message of this engine
    bool coalescedRead = false;     // the datagram taken came in a coalesced read
    IntakeOutcome result = IntakeOutcome::Taken;
    void note(IntakeOutcome r) {
        if (result == IntakeOutcome::Taken) result = r;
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

    // The operations of the exports, for any host thread.
    SocketHandle openSocket(const Endpoint& local, const SocketOptions& options = SocketOptions());
    bool closeSocket(SocketHandle s);
    bool closePort(int32_t port);
    bool closeAll();
    int32_t sendMessage(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length);
    // One datagram of exactly the bytes given, at most wire::kLargestRawSend.
    int32_t sendRaw(SocketHandle s, const Endpoint& to, const uint8_t* data, int32_t length);
    // Group membership (multicast.cpp): 0, or -1 with the socket error set.
    int changeMembership(SocketHandle s, const char* group, const char* interfaceAddress, bool join);
    bool receiveMessages(SocketHandle s, uint64_t count, DataCallback onData,
                         AddressCallback onAddress, PortCallback onPort, void* userValue);
    int waitForMessages(const SocketHandle* handles, uint32_t count, double timeoutSeconds, uint64_t* queued);
    void countSend(SocketHandle s, int32_t result, int32_t length);
    bool readStats(SocketHandle s, KuvoStats& out);

private:
    friend class EngineProbe;   // the tests' view of the internals

    // Lifecycle (engine.cpp).
    void startReceiver();
    void signalWake();
    // Notes freed message memory; past a threshold, hands the allocator's
    // free memory back to the system.
    void noteFreed(uint64_t bytes);
    // Keeps a socket's partial-message counters as the ledger reports.
    static void countPartial(void* engine, SocketHandle s, PartialLedger::Event event);
    // Adds a socket to rx.watchSet (and the poller that waits on it) by the
    // set's rules, and takes it out again.
    void watch(SocketHandle s);
    void unwatch(SocketHandle s);

    // Registry (registry.cpp); engineMutex held unless said otherwise.
    void retireSocket(ReceiveTable::iterator entry) KUVO_REQUIRES(engineMutex);
    void dropDeliveryQueues(SocketHandle s) KUVO_REQUIRES(engineMutex);
    // Closes `s` if it still waits in openRequests: false when it does not.
    bool closeWaiting(SocketHandle s) KUVO_REQUIRES(engineMutex);
    // Requests the close of registered socket `s` and waits for it; false
    // only when memory for the request is short.
    bool requestClose(EngineLock& lock, SocketHandle s) KUVO_REQUIRES(engineMutex);
    template <class Pending>
    void awaitRetirement(EngineLock& lock, Pending pending) KUVO_REQUIRES(engineMutex) KUVO_NO_THREAD_SAFETY_ANALYSIS;

    // Sending (sender.cpp): fragments first, first+1, ... of `data` without
    // feedback.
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
    // Receiver thread: a 1024-byte datagram; rejected when it is no valid
    // control for a live message.
    ControlTaken takeControl(SocketHandle s, const platform::DatagramSlot& datagram);
    // Receiver thread: a fragment with a tagged id was stored, completed a
    // message, or was dropped; statuses due go out with sendDueStatus.
    // `flow` is the sender's flow when known (else it is found or made).
    void noteTaggedFragment(SocketHandle s, const Endpoint& from, recovery::ReceiverFlow* flow,
                            FragmentOutcome::Kind kind, bool coalesced, double now);
    void sendDueStatus();
    // Receiver thread: socket `s` has nothing more to read; what its Kuvo
    // senders sent since their last status is reported now.
    void reportDrained(SocketHandle s);
    // Receiver thread: a fragment of a message completed lately (a repair
    // or probe that came late): true, and its completion is confirmed again.
    // `flow` becomes the sender's flow, or null when it has none.
    bool repeatOfCompleted(SocketHandle s, const Endpoint& from, const char* trailer, recovery::ReceiverFlow*& flow);
    // Receiver thread: seconds until the next recovery timer, and the timers.
    double recoveryTimeout();
    void runRecoveryTimers();
    void reportIdleMessages(double now);
    // Repairs retained tails (of one destination, or all) and runs their timers.
    void serviceRetained(double now, const recovery::FlowKey* only);
    // Sends what serviceRetained picked, outside the outbox lock.
    void sendRepairs(std::vector<recovery::RepairWork>& work);
    // Sends a status on a tracked message; false when the message is gone.
    bool sendStatus(const recovery::FlowKey& key, recovery::ReceiverFlow& flow, recovery::TrackedMessage& t,
                    uint8_t flags, double now);

    // Receiver thread (receiver_loop.cpp, intake.cpp, reassembly.cpp).
    static void receiverThreadMain(void* engine);
    bool receiverPass();
    void sweep();
    IntakeOutcome intakeBatch(ReceiveTable::iterator entry);
    // Waits for ready sockets; after a pass that read, polls briefly first.
    int waitForSockets(platform::WaitItem* ready, size_t capacity, double timeout);
    // False, with the read counted where it lost a datagram, when a read's
    // error means the socket failed; true when it only had nothing to read.
    bool readFailed(ReadContext& ctx);
    // The datagrams of one read in `read.data`, but for the segments that
    // `skip` marks (bit j: segment j).
    void intakeRead(ReceiveTable::iterator entry, const platform::DatagramSlot& read, ReadContext& ctx,
                    uint64_t skip);
    IntakeOutcome intakeDatagram(ReceiveTable::iterator entry, const platform::DatagramSlot& datagram,
                                 ReadContext& ctx);
    IntakeOutcome intakeFragment(ReceiveTable::iterator entry, const FragmentBytes& f, const Endpoint& from,
                                 ReadContext& ctx, const Placement* placed = nullptr);
    // Points the cache at the sender's table, made when absent; false
    // without memory.
    bool findSender(ReceiveTable::iterator entry, const Endpoint& from, SenderCache& cache);
    // Scatter reads (scatter_reads.cpp): the slot after fragment
    // rx.lastFragmentIndex of `m` is where the socket's next fragment is
    // expected; a plan for the socket's next reads (at most `most` of them),
    // when one can be made, and its parts; the planned reads and their
    // intake (how many were read, or -1 with the error set); the intake of
    // `readCount` reads that the plan placed; the segments of one read that
    // landed in their slots (a bit each, `count` planned segments from plan
    // segment `first`), with the rest moved to `read.data`; and the intake
    // of those in place (a bit per plan segment).
    void predictNext(SocketHandle s, const Endpoint& from, ReceivedMessage& m);
    bool planRead(ReceiveTable::iterator entry, int most);
    void layOutReads(ReadPlan& plan);
    int intakePlannedReads(ReceiveTable::iterator entry, ReadContext& ctx);
    void intakeScatteredReads(ReceiveTable::iterator entry, int readCount, ReadContext& ctx);
    uint64_t sortSegments(const platform::DatagramSlot& read, uint32_t first, uint32_t count);
    void intakePlaced(ReceiveTable::iterator entry, const Endpoint& from, uint64_t placed, ReadContext& ctx);
    // Reassembles the 1043-byte fragment in `datagram`, followed by one
    // writable byte, that socket `s` read; overwrites its trailer fields in
    // place.
    FragmentOutcome acceptFragment(SocketHandle s, MessageTable& messages, uint8_t* datagram);
    // acceptFragment once readFragmentId has read this fragment's id; the
    // payload may lie in its slot already (a scatter read, `placed`).
    FragmentOutcome acceptFragmentRead(SocketHandle s, MessageTable& messages, const FragmentBytes& f,
                                       const Placement* placed = nullptr);
    // Parts of acceptFragmentRead: the message the fragment belongs to (at
    // `entry` when Stored), the payload stored in it, and a staged message
    // moved to its page buffer.
    FragmentOutcome::Kind findMessage(SocketHandle s, MessageTable& messages, const FragmentTrailer& t,
                                      const uint8_t* bytes, MessageTable::iterator& entry, bool& expired);
    FragmentOutcome storeFragment(MessageTable& messages, MessageTable::iterator entry, const FragmentTrailer& t,
                                  const uint8_t* bytes, bool expired);
    FragmentOutcome::Kind moveToPages(MessageTable& messages, MessageTable::iterator entry, uint32_t count);
    // Reads the id in a fragment's trailer into rx.lastId (once per id).
    void readFragmentId(const char* trailer);
    // Queues the complete messages of the current batch under one lock.
    void queueCompleted(SocketHandle s);
    // Puts a new message of socket `s` for `count` fragments at `entry`
    // (whose message is null) within the budgets: Stored on success, else
    // Dropped (over budget) or OutOfMemory, with the entry erased.
    FragmentOutcome::Kind startMessage(SocketHandle s, MessageTable& messages, MessageTable::iterator entry,
                                       uint32_t count);

    // Waiting and counting (waiting.cpp, stats.cpp).
    void endWaits();
    // These with engineMutex held, the first two through `lock`, which they
    // release for a while.
    bool lookBeforeSleeping(EngineLock& lock, double timeoutSeconds) KUVO_REQUIRES(engineMutex)
        KUVO_NO_THREAD_SAFETY_ANALYSIS;
    void releaseWakingWaiters(EngineLock& lock) KUVO_REQUIRES(engineMutex) KUVO_NO_THREAD_SAFETY_ANALYSIS;
    void wakeWaiters() KUVO_REQUIRES(engineMutex);
    bool noteOpened(SocketHandle s, const SocketOptions& options) KUVO_REQUIRES(engineMutex);
    void noteClosing(SocketHandle s) KUVO_REQUIRES(engineMutex);
    void forgetSocket(SocketHandle s) KUVO_REQUIRES(engineMutex);
    void adoptStats(SocketHandle s) KUVO_REQUIRES(engineMutex);   // receiver thread
    void noteQueued(SocketStats* stats, uint32_t length) KUVO_REQUIRES(engineMutex);
    void noteDelivered(SocketHandle s, uint64_t messages, uint64_t bytes) KUVO_REQUIRES(engineMutex);
    SocketStats& receiverStats(SocketHandle s);   // receiver thread

    // What the receive side may hold, set at construction.
    ReceiveLimits limits;
    // Warm page buffers for received messages; declared before every message
    // holder, so that it outlives them all. Thread-safe.
    PagePool pagePool;
    ReceiverState rx;
    // Inserted and erased by the receiver thread under engineMutex (or by a
    // host thread while none runs); host threads look into it under the lock.
    ReceiveTable receiveTable;
    SharedState shared KUVO_GUARDED_BY(engineMutex);
    LockFreeState lockFree;

    platform::Thread receiverThread;
    platform::Mutex engineMutex;
    platform::Condition messageQueued;   // wakes the waiters of SharedState
    SocketHandle wakeReceiver = invalidSocket;
    SocketHandle wakeSender = invalidSocket;

    // Sender side: fragmented messages get ids of their own, the MD5 of a
    // random seed drawn once per engine and a per-message counter.
    uint8_t idSeed[16] = {};
    char sessionText[33] = {};   // MD5 of the seed in hex: a tagged id's session digits
    // The send path a message starts on without feedback: many datagrams
    // per call, which a receiver thread keeps up with. Segmentation offload
    // sends several times faster than any receiver that copies the bytes out
    // can read (UDP has no flow control, so its socket buffer would overflow
    // and one lost fragment loses the whole value); it is used where a Kuvo
    // receiver's credit holds the sender back (sendRecovering).
    platform::SendPath firstSendPath = platform::SendPath::Multiple;

    // Recovery's sending side, shared under its own mutex.
    recovery::Outbox outbox;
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
