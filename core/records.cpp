#include "records.h"

#include <algorithm>
#include <new>

#include "memory_budget.h"
#include "page_pool.h"

namespace kuvo {
namespace {

constexpr size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Allocator bookkeeping per block, counted in a message's footprint.
constexpr size_t kBlockOverhead = 16;

// The fragment bitmap of a page buffer: its words, and the pages they fill.
size_t bitmapBytes(uint32_t count) { return (size_t(count) + 63) / 64 * 8; }
size_t bitmapPages(uint32_t count) { return roundUp(bitmapBytes(count), size_t(kPageBytes)); }

}  // namespace

std::unique_ptr<ReceivedMessage> ReceivedMessage::create(uint32_t count, double firstArrival) {
    if (count == 0 || count > kMaxFragments) return nullptr;
    const size_t bufferBytes = size_t(count) * kFragmentSize + 10;
    const bool inlineBuffer = count <= kMaxInlineFragments;
    const size_t head = sizeof(ReceivedMessage) + sizeof(PartialState);
    void* block = std::malloc(head + (inlineBuffer ? bufferBytes : kStagedFragments * kFragmentSize));
    if (block == nullptr) return nullptr;
    std::unique_ptr<ReceivedMessage> m(new (block) ReceivedMessage);
    PartialState* p = new (static_cast<char*>(block) + sizeof(ReceivedMessage)) PartialState;
    m->partial_ = p;
    if (inlineBuffer) {
        // Every byte is written before it is read: fragments fill their
        // slots, reassembly zeroes what a short fragment leaves.
        m->data_ = static_cast<uint8_t*>(block) + head;
        p->bits = &p->inlineBits;
    }
    m->fragmentCount_ = count;
    m->remainingFragments = count;
    m->length = uint32_t(bufferBytes - 10);
    m->firstArrival = firstArrival;
    return m;
}

bool ReceivedMessage::moveToPages(PagePool& pool) {
    // The fragment bitmap on pages of its own before the data, so that what
    // a buffer has written is a prefix of it; untouched pages cost no memory.
    const size_t bitBytes = bitmapPages(fragmentCount_);
    const size_t dataBytes = roundUp(size_t(fragmentCount_) * kFragmentSize + 10, size_t(kPageBytes));
    const PageBlock block = pool.take(PagePool::blockSize(bitBytes + dataBytes));
    if (block.start == nullptr) return false;
    // A warm buffer holds an earlier message's bytes: the bitmap starts
    // clear, and reassembly writes each slot whole before it counts.
    std::memset(block.start, 0, std::min(bitmapBytes(fragmentCount_), block.resident));
    const uint8_t* staged = reinterpret_cast<const uint8_t*>(partial_ + 1);
    partial_->pool = &pool;
    partial_->pageBytes = block.bytes;
    partial_->preparedEnd = block.resident > bitBytes ? block.resident - bitBytes : 0;
    partial_->bits = reinterpret_cast<uint64_t*>(block.start);
    data_ = block.start + bitBytes;
    for (uint32_t k = 0; k < partial_->stagedCount; ++k) {
        const uint32_t index = partial_->stagedIndex[k];
        std::memcpy(slot(index), staged + size_t(k) * kFragmentSize, kFragmentSize);
        markStored(index);
    }
    partial_->stagedCount = 0;
    return true;
}

std::unique_ptr<ReceivedMessage> ReceivedMessage::createWhole(const uint8_t* bytes, uint32_t length,
                                                               double firstArrival) {
    void* block = std::malloc(sizeof(ReceivedMessage) + size_t(length) + 1);
    if (block == nullptr) return nullptr;
    std::unique_ptr<ReceivedMessage> m(new (block) ReceivedMessage);
    m->data_ = static_cast<uint8_t*>(block) + sizeof(ReceivedMessage);
    std::memcpy(m->data_, bytes, length);
    m->data_[length] = 0;
    m->fragmentCount_ = 1;
    m->length = length;
    m->firstArrival = firstArrival;
    return m;
}

ReceivedMessage::~ReceivedMessage() {
    if (partial_ == nullptr) return;
    if (partial_->ledger != nullptr) partial_->ledger->leave(*this);
    if (partial_->pageBytes == 0) return;
    // What any message wrote in the buffer, for the next one to count.
    uint8_t* start = reinterpret_cast<uint8_t*>(partial_->bits);
    const size_t written = roundUp(std::max(partial_->preparedEnd, partial_->writtenEnd), size_t(kPageBytes));
    const size_t resident = std::min(size_t(data_ - start) + written, partial_->pageBytes);
    partial_->pool->give({start, partial_->pageBytes, resident});
}

bool ReceivedMessage::anyStored(uint32_t first, uint32_t last) const {
    if (partial_ == nullptr) return true;
    if (isStaged()) {
        for (uint32_t k = 0; k < partial_->stagedCount; ++k)
            if (partial_->stagedIndex[k] >= first && partial_->stagedIndex[k] <= last) return true;
        return false;
    }
    const uint64_t* bits = partial_->bits;
    for (uint32_t word = first / 64; word <= last / 64; ++word) {
        uint64_t mask = ~uint64_t(0);
        if (word == first / 64) mask &= ~uint64_t(0) << (first % 64);
        if (word == last / 64) mask &= ~uint64_t(0) >> (63 - last % 64);
        if ((bits[word] & mask) != 0) return true;
    }
    return false;
}

uint64_t ReceivedMessage::footprint() const {
    uint64_t bytes = sizeof(ReceivedMessage) + kBlockOverhead;
    if (partial_ == nullptr) return bytes + length + 1;
    bytes += sizeof(PartialState);
    if (fragmentCount_ <= kMaxInlineFragments) return bytes + capacity();
    return bytes + kStagedFragments * kFragmentSize + partial_->pageBytes;
}

uint64_t ReceivedMessage::heapBytes() const {
    return footprint() - (partial_ != nullptr ? partial_->pageBytes : 0);
}

namespace {

// A message must have stored this many bytes before its buffer is prepared
// ahead, and is prepared at most as far ahead as it has stored, up to the
// step: a sender claiming a huge message costs no more than it sends.
constexpr size_t kProvenBytes = 64 * 1000;
constexpr size_t kMostAhead = 1 << 20;

}  // namespace

uint64_t ReceivedMessage::prepareAhead(uint32_t index, uint64_t room) {
    if (!hasPageBuffer()) return 0;
    const size_t stored = size_t(fragmentCount_ - remainingFragments) * kFragmentSize;
    if (stored < kProvenBytes) return 0;
    const size_t slotEnd = (size_t(index) + 1) * kFragmentSize;
    const size_t ahead = std::min(stored, kMostAhead);
    size_t& prepared = partial_->preparedEnd;
    if (prepared >= slotEnd + ahead / 2) return 0;   // enough is ready
    const size_t from = roundUp(std::max(slotEnd, prepared), size_t(kPageBytes));
    size_t to = std::min(size_t(fragmentCount_) * kFragmentSize, slotEnd + ahead);
    to = std::min(to, from + size_t(room) / kPageBytes * kPageBytes) / kPageBytes * kPageBytes;
    if (to <= from) return 0;
    platform::prefaultForWriting(data_ + from, to - from);
    prepared = to;
    return to - from;
}

void DeliveryQueue::push(QueuedMessage m) {
    const double arrival = m.message->firstArrival;
    const uint64_t cost = costOf(*m.message);
    auto at = messages.end();
    // A message whose first fragment came before others completed later
    // goes in front of them.
    if (!messages.empty() && messages.back().message->firstArrival > arrival)
        at = std::upper_bound(messages.begin(), messages.end(), arrival,
                              [](double t, const QueuedMessage& q) { return t < q.message->firstArrival; });
    messages.insert(at, std::move(m));
    bytes += cost;
}

}  // namespace kuvo
