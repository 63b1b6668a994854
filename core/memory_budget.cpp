/*
 * Sets the default receive limits from physical memory and keeps the ledger of partial messages: a
 * doubly linked list from oldest_ to newest_, threaded through each message's PartialState, with
 * running totals of charged and justified bytes. enter links a message as newest, charge adds to
 * its totals and moves it to the newest end, and leave unlinks it and takes its totals back.
 * makeRoom frees pooled pages first, then evicts from the oldest end. Eviction erases the
 * message's table entry, which frees the message and takes it out of the ledger.
 */
#include "memory_budget.h"

#include <algorithm>

#include "page_pool.h"

namespace kuvo {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
// The largest message the format carries is 4,294,967,000 bytes (4 GiB less
// a little); a budget or cap of at least this much lets it through.
constexpr uint64_t kLargestMessageRoom = 4 * kGiB + 256 * kMiB;

}  // namespace

ReceiveLimits ReceiveLimits::forMachine(uint64_t physicalMemory) {
    const uint64_t memory = physicalMemory != 0 ? physicalMemory : 8 * kGiB;
    ReceiveLimits l;
    l.partialBytes = std::max(memory / 4, kLargestMessageRoom);
    l.partialClaimBytes = std::clamp(memory / 128, 32 * kMiB, 128 * kMiB);
    l.queueBytesPerSocket = std::max(memory / 4, kLargestMessageRoom);
    l.queueMessagesPerSocket = uint64_t(1) << 20;
    l.queueBytesTotal = std::max(memory / 2, 2 * kLargestMessageRoom);
    l.queueMessagesTotal = uint64_t(1) << 22;
    return l;
}

// Only detaches the messages still linked. The totals and the hook are left untouched, and the
// next link is read before it is cleared.
PartialLedger::~PartialLedger() {
    for (ReceivedMessage* m = oldest_; m != nullptr;) {
        PartialState& p = *m->partial();
        m = p.newer;
        p.ledger = nullptr;
        p.older = p.newer = nullptr;
    }
}

uint64_t PartialLedger::pooledBytes() const { return pool_ != nullptr ? pool_->bytes() : 0; }

// Each page the pool gives back is followed by a fresh fits() test, so no message is evicted while
// pooled memory can still cover the request.
bool PartialLedger::makeRoom(uint64_t bytes, uint64_t claim, const ReceivedMessage* keep) {
    ReceivedMessage* victim = oldest_;
    while (!fits(bytes, claim)) {
        // An evicted message's buffer may land in the pool: it goes first.
        if (pool_ != nullptr && pool_->releaseOldest()) continue;
        // Only one message is protected, so stepping past it once is enough; if nothing lies past
        // it, the loop fails.
        if (victim == keep && victim != nullptr) victim = victim->partial()->newer;
        if (victim == nullptr) return false;
        // The next link is read first because evict frees the victim.
        ReceivedMessage* next = victim->partial()->newer;
        evict(*victim);
        victim = next;
    }
    return true;
}

void PartialLedger::evict(ReceivedMessage& m) {
    PartialState& p = *m.partial();
    evicted_.add();
    if (hook_ != nullptr) hook_(hookContext_, p.socket, Event::Evict);
    p.table->erase(p.entry);   // frees the message, which leaves the ledger
}

void PartialLedger::enter(ReceivedMessage& m, MessageTable& table, MessageTable::iterator entry,
                          SocketHandle socket) {
    PartialState& p = *m.partial();
    p.ledger = this;
    p.table = &table;
    p.entry = entry;
    p.socket = socket;
    p.charged = p.justified = 0;
    linkNewest(m);
    count_.add();
    if (hook_ != nullptr) hook_(hookContext_, socket, Event::Enter);
}

void PartialLedger::charge(ReceivedMessage& m, uint64_t bytes, uint64_t justified) {
    PartialState& p = *m.partial();
    p.charged += bytes;
    p.justified += justified;
    bytes_.add(int64_t(bytes));
    justified_.add(int64_t(justified));
    // A message that is already newest stays in place; any other is moved to the newest end, so
    // eviction order follows the most recent stored fragment.
    if (newest_ != &m) {
        unlink(m);
        linkNewest(m);
    }
}

void PartialLedger::leave(ReceivedMessage& m) {
    PartialState& p = *m.partial();
    // A message that is not in this ledger is ignored, so its totals are never taken back twice.
    if (p.ledger != this) return;
    unlink(m);
    bytes_.add(-int64_t(p.charged));
    justified_.add(-int64_t(p.justified));
    count_.add(-1);
    p.ledger = nullptr;
    p.charged = p.justified = 0;
    if (hook_ != nullptr) hook_(hookContext_, p.socket, Event::Leave);
}

void PartialLedger::unlink(ReceivedMessage& m) {
    PartialState& p = *m.partial();
    (p.older != nullptr ? p.older->partial()->newer : oldest_) = p.newer;
    (p.newer != nullptr ? p.newer->partial()->older : newest_) = p.older;
    p.older = p.newer = nullptr;
}

void PartialLedger::linkNewest(ReceivedMessage& m) {
    PartialState& p = *m.partial();
    p.older = newest_;
    p.newer = nullptr;
    (newest_ != nullptr ? newest_->partial()->newer : oldest_) = &m;
    newest_ = &m;
}

}  // namespace kuvo
