#include "records.h"

#include <algorithm>
#include <new>

namespace kuvo {

std::unique_ptr<ReceivedMessage> ReceivedMessage::create(uint32_t count, double firstArrival) {
    if (count == 0 || count > kMaxFragments) return nullptr;
    std::unique_ptr<ReceivedMessage> m(new (std::nothrow) ReceivedMessage);
    if (!m) return nullptr;
    // calloc hands out untouched zero pages for large blocks, so a message
    // whose fragments never come costs address space, not memory.
    m->data_.reset(static_cast<uint8_t*>(std::calloc(size_t(count) * kFragmentSize + 10, 1)));
    if (!m->data_) return nullptr;
    if (count > 64) {
        m->stored_.reset(static_cast<uint64_t*>(std::calloc((size_t(count) + 63) / 64, sizeof(uint64_t))));
        if (!m->stored_) return nullptr;
    }
    m->fragmentCount_ = count;
    m->remainingFragments = count;
    m->length = count * kFragmentSize;
    m->firstArrival = firstArrival;
    return m;
}

namespace {

// A message must have stored this many bytes before its buffer is prepared
// ahead, and is prepared at most as far ahead as it has stored, up to the
// step: a sender claiming a huge message costs no more than it sends.
constexpr size_t kProvenBytes = 64 * 1000;
constexpr size_t kMostAhead = 1 << 20;

}  // namespace

void ReceivedMessage::prepareAhead(uint32_t index) {
    const size_t stored = size_t(fragmentCount_ - remainingFragments) * kFragmentSize;
    if (stored < kProvenBytes) return;
    const size_t slotEnd = (size_t(index) + 1) * kFragmentSize;
    const size_t ahead = std::min(stored, kMostAhead);
    if (preparedEnd_ >= slotEnd + ahead / 2) return;   // enough is ready
    const size_t from = std::max(slotEnd, preparedEnd_);
    const size_t to = std::min(size_t(fragmentCount_) * kFragmentSize, slotEnd + ahead);
    if (to > from) platform::prefaultForWriting(data_.get() + from, to - from);
    preparedEnd_ = to;
}

}  // namespace kuvo
