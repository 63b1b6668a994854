// What the receive side may hold in memory, whatever arrives on the wire.
//
// Partial messages live under two budgets, as IP reassembly in the kernel
// does: one for all the memory they hold, and a smaller one for the part of it
// that stored fragments do not yet justify (bookkeeping, fragment bitmaps,
// page tables, pages begun but not filled). A datagram claims a message size
// for free; only the bytes that really arrive prove it. When a fragment would
// exceed a budget, the partial messages that received a fragment least
// recently are evicted first: a message that is still arriving stays, a
// stalled claim goes. The warm page buffers of the PagePool count against
// both budgets as memory no stored fragment justifies, and are given back
// before any message is evicted.
//
// Complete messages waiting for Kuvorecv are capped in bytes and in number,
// per socket and for the engine; beyond a cap a new message is discarded.
#ifndef KUVO_MEMORY_BUDGET_H
#define KUVO_MEMORY_BUDGET_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "records.h"
#include "stats.h"

namespace kuvo {

struct ReceiveLimits {
    uint64_t partialBytes;            // every partial message, all its memory
    uint64_t partialClaimBytes;       // the part that stored fragments do not justify
    uint64_t queueBytesPerSocket;     // complete messages waiting for Kuvorecv
    uint64_t queueMessagesPerSocket;
    uint64_t queueBytesTotal;
    uint64_t queueMessagesTotal;

    // The defaults for a machine with this much physical memory (0: unknown).
    static ReceiveLimits forMachine(uint64_t physicalMemory);
};

// Tests: the limits of engines created while set (null: the machine's).
inline std::atomic<const ReceiveLimits*> limitsForTests{nullptr};

// Memory of one page, and the span of memory whose page-table page a first
// touched page brings in (x86-64, ARM64 with 4 KiB pages; Windows likewise).
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kPageTableSpan = uint64_t(2) << 20;

// The partial messages of an engine, in order of their last stored fragment,
// with what they are charged. Receiver thread only (or no receiver thread).
class PagePool;

class PartialLedger {
public:
    PartialLedger() = default;
    ~PartialLedger();   // leaves the messages it still knows unaccounted
    PartialLedger(const PartialLedger&) = delete;
    PartialLedger& operator=(const PartialLedger&) = delete;

    void setLimits(uint64_t bytes, uint64_t claimBytes) {
        limit_ = bytes;
        claimLimit_ = claimBytes;
    }

    // The pool whose pooled bytes count against the budgets.
    void setPool(PagePool* pool) { pool_ = pool; }

    // Gives pooled page buffers back, then evicts least recently stored
    // messages other than `keep`, until `bytes` more, of which `claim`
    // unjustified, fit both budgets. False when they
    // cannot fit even with every other message gone.
    bool makeRoom(uint64_t bytes, uint64_t claim, const ReceivedMessage* keep);

    // Takes a new partial message in as the most recent, held in `table` at
    // `entry` (eviction erases it there), received on `socket`.
    void enter(ReceivedMessage& m, MessageTable& table, MessageTable::iterator entry, SocketHandle socket);
    // Adds to a message's charge and to the stored bytes that justify it,
    // and makes it the most recent.
    void charge(ReceivedMessage& m, uint64_t bytes, uint64_t justified);
    // Forgets a message (complete, expired, evicted or freed).
    void leave(ReceivedMessage& m);
    // Frees a partial message to keep the budgets, and counts it.
    void evict(ReceivedMessage& m);

    // What may still be charged (or pooled) before a budget is reached. Any
    // thread may ask.
    uint64_t room() const {
        const uint64_t pooled = pooledBytes(), b = bytes() + pooled, c = claimBytes() + pooled;
        return std::min(limit_ > b ? limit_ - b : 0, claimLimit_ > c ? claimLimit_ - c : 0);
    }
    // Readable from any thread (for stats and tests).
    uint64_t bytes() const { return bytes_.get(); }
    uint64_t claimBytes() const {
        const uint64_t b = bytes(), j = justified_.get();
        return b > j ? b - j : 0;
    }
    uint64_t messages() const { return count_.get(); }
    uint64_t evicted() const { return evicted_.get(); }
    // Told of every message that enters, leaves (for whatever reason) or is
    // evicted, with its socket, for the socket's counters.
    enum class Event { Enter, Leave, Evict };
    void setHook(void (*hook)(void* context, SocketHandle socket, Event event), void* context) {
        hook_ = hook;
        hookContext_ = context;
    }

private:
    void unlink(ReceivedMessage& m);
    void linkNewest(ReceivedMessage& m);
    uint64_t pooledBytes() const;
    bool fits(uint64_t bytes, uint64_t claim) const {
        const uint64_t pooled = pooledBytes();
        return this->bytes() + pooled + bytes <= limit_ && claimBytes() + pooled + claim <= claimLimit_;
    }

    uint64_t limit_ = UINT64_MAX, claimLimit_ = UINT64_MAX;
    // Written by one thread only; readable by others.
    Counter bytes_, justified_, count_, evicted_;
    ReceivedMessage* oldest_ = nullptr;
    ReceivedMessage* newest_ = nullptr;
    PagePool* pool_ = nullptr;
    void (*hook_)(void*, SocketHandle, Event) = nullptr;
    void* hookContext_ = nullptr;
};

}  // namespace kuvo

#endif  // KUVO_MEMORY_BUDGET_H
