// The receive-side records: partial messages per sender of each socket, and
// the queue of complete messages per socket. A message has one owner at a
// time (its MessageTable entry, a DeliveryQueue, or one Kuvorecv batch) and
// moves by pointer, never by copy.
#ifndef KUVO_RECORDS_H
#define KUVO_RECORDS_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "md5.h"
#include "platform/platform.h"

namespace kuvo {

struct EndpointLess {
    bool operator()(const Endpoint& a, const Endpoint& b) const {
        int c = std::memcmp(a.address, b.address, sizeof a.address);
        return c != 0 ? c < 0 : a.port < b.port;
    }
};

inline bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

class PagePool;
class PartialLedger;
struct PartialState;

// One message, from its first accepted fragment (or its one datagram) until
// it is freed. The record and a small buffer share one allocation. A message
// of more than 64 fragments keeps its first fragments in the record (staged)
// and only then gets a buffer of its own: zero pages from the system that cost
// memory only where fragments are written, or the warm buffer of an earlier
// message from the PagePool. A claimed size costs nothing until
// fragments prove it, and a claim that stops after a fragment or two never
// costs a system call.
class ReceivedMessage {
public:
    static constexpr uint32_t kFragmentSize = 1000;
    // count x 1000 + 10 must fit the 32-bit length.
    static constexpr uint32_t kMaxFragments = (UINT32_MAX - 10) / kFragmentSize;
    // Larger messages get a buffer of system pages of their own, after
    // kStagedFragments fragments kept in the record.
    static constexpr uint32_t kMaxInlineFragments = 64;
    static constexpr uint32_t kStagedFragments = 2;

    // A message of `count` fragments (1 to kMaxFragments), all missing, with
    // a buffer of count x 1000 + 10 bytes. Null when memory is short.
    static std::unique_ptr<ReceivedMessage> create(uint32_t count, double firstArrival);
    // A complete message of one datagram: a copy of `bytes`, then a zero.
    static std::unique_ptr<ReceivedMessage> createWhole(const uint8_t* bytes, uint32_t length, double firstArrival);

    ~ReceivedMessage();
    ReceivedMessage(const ReceivedMessage&) = delete;
    ReceivedMessage& operator=(const ReceivedMessage&) = delete;
    static void operator delete(void* p) { std::free(p); }

    uint32_t fragmentCount() const { return fragmentCount_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    // The slot of a stored fragment, or of one about to be stored (a staged
    // message then needs room: see stagingFull).
    uint8_t* slot(uint32_t index);
    // A staged message whose record holds no more fragments: it must move
    // to its page buffer before the next fragment is stored.
    bool stagingFull() const;
    bool isStaged() const;
    // Gives a staged message its page buffer from `pool` and moves the staged
    // fragments there; false when the system refuses the memory. A warm
    // buffer's resident pages count as taken ahead (preparedEnd).
    bool moveToPages(PagePool& pool);
    // The buffer's size: count x 1000 + 10, or length + 1 for a whole datagram.
    size_t capacity() const;
    // True when the buffer is pages of its own (from the system or the pool).
    bool hasPageBuffer() const;
    bool isStored(uint32_t index) const;
    void markStored(uint32_t index);
    // True when some fragment from `first` to `last` (inclusive) is stored.
    bool anyStored(uint32_t first, uint32_t last) const;
    // Memory the message holds, for the delivery queue's caps.
    uint64_t footprint() const;
    // The part of footprint() that comes from the allocator; a page buffer
    // goes straight back to the system.
    uint64_t heapBytes() const;
    // Called once fragment `index` of a page buffer is stored: when the
    // message has shown it is real, takes the page faults of the slots ahead
    // of it in one step, at most `room` bytes. Returns the bytes taken.
    uint64_t prepareAhead(uint32_t index, uint64_t room);
    // Bytes from the start of the buffer whose pages were taken ahead.
    size_t preparedEnd() const;

    uint32_t remainingFragments = 0;   // 0: complete
    uint32_t length = 0;               // exact once the last fragment is stored
    double deadline = 0;               // passTime + 30 at the last stored fragment
    double firstArrival = 0;           // orders the delivery queue

    // Bookkeeping of a message that can be partial; null for a whole datagram.
    PartialState* partial() const { return partial_; }

private:
    ReceivedMessage() = default;

    uint32_t fragmentCount_ = 0;
    uint8_t* data_ = nullptr;
    PartialState* partial_ = nullptr;   // in the same allocation as the record
};

using MessagePtr = std::unique_ptr<ReceivedMessage>;
using MessageTable = std::map<MessageId, MessagePtr, MessageIdLess>;
using SenderTable = std::map<Endpoint, MessageTable, EndpointLess>;

// What a message that can be partial carries besides its buffer: its fragment
// bitmap and its place in the engine's PartialLedger.
struct PartialState {
    uint64_t* bits = nullptr;       // one per fragment; inlineBits or at the start of the page buffer
    uint64_t inlineBits = 0;
    uint32_t stagedCount = 0;       // fragments staged in the record (large messages)
    uint32_t stagedIndex[ReceivedMessage::kStagedFragments] = {};
    size_t pageBytes = 0;           // size of the page buffer, 0 when inline
    size_t preparedEnd = 0;         // data bytes whose pages were taken ahead (or came warm)
    size_t writtenEnd = 0;          // data bytes up to the end of the last slot written
    PagePool* pool = nullptr;       // where the page buffer goes back (outlives the message)
    PartialLedger* ledger = nullptr;
    ReceivedMessage* older = nullptr;
    ReceivedMessage* newer = nullptr;
    MessageTable* table = nullptr;   // holds the message at `entry`
    MessageTable::iterator entry;
    SocketHandle socket = invalidSocket;
    uint64_t charged = 0;           // bytes charged to the ledger
    uint64_t justified = 0;         // of them, stored payload bytes
};

// The accessors reassembly calls for every fragment, inline.
inline bool ReceivedMessage::isStaged() const { return partial_ != nullptr && data_ == nullptr; }

inline bool ReceivedMessage::stagingFull() const {
    return isStaged() && partial_->stagedCount == kStagedFragments;
}

inline size_t ReceivedMessage::capacity() const {
    return partial_ != nullptr ? size_t(fragmentCount_) * kFragmentSize + 10 : size_t(length) + 1;
}

inline bool ReceivedMessage::hasPageBuffer() const { return partial_ != nullptr && partial_->pageBytes != 0; }

inline bool ReceivedMessage::isStored(uint32_t index) const {
    if (partial_ == nullptr) return true;
    if (isStaged()) return anyStored(index, index);
    return ((partial_->bits[index / 64] >> (index % 64)) & 1u) != 0;
}

inline size_t ReceivedMessage::preparedEnd() const { return partial_ != nullptr ? partial_->preparedEnd : 0; }

inline uint8_t* ReceivedMessage::slot(uint32_t index) {
    if (!isStaged()) return data_ + size_t(index) * kFragmentSize;
    uint8_t* staged = reinterpret_cast<uint8_t*>(partial_ + 1);
    uint32_t k = 0;
    while (k < partial_->stagedCount && partial_->stagedIndex[k] != index) ++k;
    return staged + size_t(k) * kFragmentSize;
}

inline void ReceivedMessage::markStored(uint32_t index) {
    if (partial_ == nullptr) return;
    if (isStaged()) {
        partial_->stagedIndex[partial_->stagedCount++] = index;
        return;
    }
    partial_->bits[index / 64] |= uint64_t(1) << (index % 64);
    // The last slot reaches 10 bytes further; the page rounding covers them.
    partial_->writtenEnd = std::max(partial_->writtenEnd, size_t(index + 1) * kFragmentSize + 10);
}

struct QueuedMessage {
    MessagePtr message;
    Endpoint sender;
};

// Complete messages of one socket in delivery order: ascending firstArrival,
// and in completion order within one firstArrival.
struct DeliveryQueue {
    std::deque<QueuedMessage> messages;
    uint64_t bytes = 0;   // footprints of the messages and their slots

    static uint64_t costOf(const ReceivedMessage& m) { return m.footprint() + sizeof(QueuedMessage); }
    // What freeing the message gives back to the allocator.
    static uint64_t heapCostOf(const ReceivedMessage& m) { return m.heapBytes() + sizeof(QueuedMessage); }
    // Puts a message in its place, normally at the back. May throw bad_alloc.
    void push(QueuedMessage m);
};

}  // namespace kuvo

#endif  // KUVO_RECORDS_H
