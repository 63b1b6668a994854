/*
 * Keeps page blocks oldest first in a fixed array under the mutex. Their count, pooled bytes and
 * next idle deadline are mirrored in atomics, so take, releaseIdle and secondsToRelease can skip
 * the lock when nothing is pooled or due. Blocks leaving the pool are gathered in a Releases list
 * whose destructor unmaps them once the mutex is free. Until create sets budgets, give returns
 * every block to the system.
 */
#include "page_pool.h"

#include <limits>

#include "memory_budget.h"

namespace kuvo {
namespace {

// From this size on blocks are mapped exactly: a message of nearly 4 GiB
// must stay within the caps made for it.
constexpr size_t kExactFromPages = size_t(1) << 18;   // 1 GiB

// Blocks given back outside the lock; munmap may wait for other processors.
struct Releases {
    // Room for all kMaxBlocks pooled blocks plus the one handed to give, the most one give call
    // can release.
    PageBlock blocks[PagePool::kMaxBlocks + 1];
    int count = 0;
    void add(const PageBlock& b) { blocks[count++] = b; }
    ~Releases() {
        for (int i = 0; i < count; ++i) platform::releaseReserved(blocks[i].start, blocks[i].bytes);
    }
};

}  // namespace

// Loops until releaseOldest finds nothing pooled, or its lock fails.
PagePool::~PagePool() {
    while (releaseOldest()) {
    }
    mutex_.destroy();
}

bool PagePool::create(const PartialLedger* budgets) {
    budgets_ = budgets;
    return mutex_.create();
}

// Rounds pages up to an eighth of their highest power of two: 100 pages gives top 64 and step 8,
// so 104 pages. Below 8 pages the step is 1 page.
size_t PagePool::blockSize(size_t bytes) {
    const size_t pages = (bytes + kPageBytes - 1) / kPageBytes;
    if (pages >= kExactFromPages) return pages * kPageBytes;
    size_t top = 1;
    while (top * 2 <= pages) top *= 2;
    const size_t step = top >= 8 ? top / 8 : 1;
    return (pages + step - 1) / step * step * kPageBytes;
}

PageBlock PagePool::take(size_t bytes) {
    PageBlock found;
    // count_ is read without the lock only to skip it on an empty pool; a block pooled meanwhile
    // is merely missed.
    if (count_.load(std::memory_order_relaxed) != 0 && mutex_.exists() && mutex_.lock()) {
        for (int i = used_ - 1; i >= 0; --i)
            if (entries_[i].block.bytes == bytes) {
                found = removeAt(i);
                break;
            }
        mutex_.unlock();
    }
    // A fresh block has resident 0: all its pages are untouched zeros.
    if (found.start == nullptr) found = {static_cast<uint8_t*>(platform::reserveZeroed(bytes)), bytes, 0};
    if (found.start != nullptr) lent_.fetch_add(1, std::memory_order_relaxed);
    return found;
}

void PagePool::give(PageBlock block) {
    if (block.start == nullptr) return;
    lent_.fetch_sub(1, std::memory_order_relaxed);
    Releases releases;   // declared before the lock: releases after it
    if (budgets_ == nullptr || !mutex_.exists() || !mutex_.lock()) {
        releases.add(block);
        return;
    }
    // The newest block is the likeliest to be wanted: older ones make room,
    // when that is enough.
    if (used_ == kMaxBlocks) releases.add(removeAt(0));
    // Evicts older blocks only when evicting every one could make room; otherwise this block alone
    // goes back.
    if (budgets_->room() + bytes() >= block.resident)
        while (used_ > 0 && budgets_->room() < block.resident) releases.add(removeAt(0));
    if (budgets_->room() >= block.resident) {
        entries_[used_++] = {block, platform::steadyTime()};
        bytes_.fetch_add(block.resident, std::memory_order_relaxed);
        updateLockFree();
    } else {
        releases.add(block);
    }
    mutex_.unlock();
}

void PagePool::releaseIdle(double now) {
    // Lock-free check so the receiver's periodic call costs little when nothing is due.
    if (count_.load(std::memory_order_relaxed) == 0 || now < nextIdle_.load(std::memory_order_relaxed)) return;
    Releases releases;
    if (!mutex_.lock()) return;
    while (used_ > 0 && entries_[0].pooledAt + kIdleSeconds <= now) releases.add(removeAt(0));
    mutex_.unlock();
}

bool PagePool::releaseOldest() {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    Releases releases;
    if (!mutex_.lock()) return false;
    if (used_ > 0) releases.add(removeAt(0));
    mutex_.unlock();
    return releases.count != 0;
}

double PagePool::secondsToRelease(double now) const {
    if (count_.load(std::memory_order_relaxed) != 0) {
        const double due = nextIdle_.load(std::memory_order_relaxed) - now;
        return due > 0 ? due : 0;
    }
    // A block lent out may come back while the receiver sleeps.
    return lent_.load(std::memory_order_relaxed) > 0 ? kIdleSeconds : std::numeric_limits<double>::infinity();
}

PageBlock PagePool::removeAt(int i) {
    const PageBlock b = entries_[i].block;
    // Shifting keeps entries oldest first, which releaseIdle and nextIdle_ rely on.
    for (int k = i + 1; k < used_; ++k) entries_[k - 1] = entries_[k];
    --used_;
    bytes_.fetch_sub(b.resident, std::memory_order_relaxed);
    updateLockFree();
    return b;
}

void PagePool::updateLockFree() {
    count_.store(used_, std::memory_order_relaxed);
    // 0 when empty; readers check count_ before nextIdle_.
    nextIdle_.store(used_ > 0 ? entries_[0].pooledAt + kIdleSeconds : 0.0, std::memory_order_relaxed);
}

}  // namespace kuvo
