// Warm page buffers for large received messages. When a message with a page
// buffer is delivered or dropped, its buffer waits here for the next message
// of its size class, so that a stream of values reuses resident pages instead
// of mapping, faulting in, zeroing and unmapping fresh ones for every value.
//
// The pool is bounded: at most kMaxBlocks blocks, and only as many bytes as
// the partial messages' budgets leave free, since what it holds counts
// against both of them (see PartialLedger). It gives blocks back to the
// system after kIdleSeconds unused, when the budgets need the room, and when
// it ends.
//
// Threads: a host thread gives a block back when it frees a delivered
// message; the receiver thread takes blocks, gives back those of dropped
// messages and releases idle ones. A block is in the pool or in one message,
// never in both.
#ifndef KUVO_PAGE_POOL_H
#define KUVO_PAGE_POOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kuvo {

class PartialLedger;

// A page buffer of `bytes` from the system at `start`. Its first `resident`
// bytes may hold pages already given (with old bytes in them); the rest are
// untouched zero pages.
struct PageBlock {
    uint8_t* start = nullptr;
    size_t bytes = 0;
    size_t resident = 0;
};

class PagePool {
public:
    static constexpr int kMaxBlocks = 64;
    static constexpr double kIdleSeconds = 1.0;

    PagePool() = default;
    ~PagePool();   // gives every pooled block back
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // Lets the pool keep blocks, within the room `budgets` leaves. Without
    // this (or without a mutex) every block goes straight back.
    bool create(const PartialLedger* budgets);

    // The block size for a buffer of `bytes`: its size class, at most an
    // eighth more (exact from 1 GiB up, so the largest messages fit their caps).
    static size_t blockSize(size_t bytes);
    // A pooled block of `bytes` (a blockSize), most recently pooled first,
    // or else fresh zero pages of the system; null start when the system
    // refuses.
    PageBlock take(size_t bytes);
    // Keeps a block no message uses any more, or gives it back to the system
    // when the pool or the budgets have no room for it.
    void give(PageBlock block);
    // Gives back the blocks pooled kIdleSeconds or longer before `now`
    // (steady time). Cheap when none is due.
    void releaseIdle(double now);
    // Gives back the least recently pooled block; false when none is pooled.
    bool releaseOldest();
    // Seconds from `now` until releaseIdle has something to do: infinity
    // while no block is pooled or lent out.
    double secondsToRelease(double now) const;

    // Readable from any thread.
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }   // resident bytes pooled
    int blocks() const { return count_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        PageBlock block;
        double pooledAt;
    };
    // Removes entry `i`, keeping the order (lock held).
    PageBlock removeAt(int i) KUVO_REQUIRES(mutex_);
    void updateLockFree() KUVO_REQUIRES(mutex_);

    platform::Mutex mutex_;
    const PartialLedger* budgets_ = nullptr;
    Entry entries_[kMaxBlocks] KUVO_GUARDED_BY(mutex_) = {};   // oldest first
    int used_ KUVO_GUARDED_BY(mutex_) = 0;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int> count_{0};
    std::atomic<int64_t> lent_{0};   // blocks taken and not yet given back
    std::atomic<double> nextIdle_{0.0};   // when the oldest pooled block becomes idle
};

}  // namespace kuvo

#endif  // KUVO_PAGE_POOL_H
