// Warm page buffers: the pool never lends a buffer twice and keeps within the
// budgets and its bound; messages built in a buffer an earlier message left
// dirty hold exactly their own bytes; idle buffers go back to the system.
#include <cmath>
#include <iterator>
#include <set>

#include "reassembly_fixture.h"

namespace kuvo::test {
namespace {

constexpr double kNow = FakeClock::kEpochNow;
constexpr uint64_t kMiB = uint64_t(1) << 20;

// ------------------------------------------------------------- the pool alone

class PagePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ledger.setPool(&pool);
        ASSERT_TRUE(pool.create(&ledger));
    }
    // A block as a message gives it back: `resident` bytes written.
    PageBlock taken(size_t bytes, size_t resident) {
        PageBlock b = pool.take(bytes);
        EXPECT_NE(b.start, nullptr);
        std::memset(b.start, 0x5A, resident);
        b.resident = resident;
        return b;
    }

    PartialLedger ledger;   // no messages: the pool alone fills the budgets
    PagePool pool;
};

TEST_F(PagePoolTest, NeverLendsABlockTwiceAndReusesOnlyItsSizeClass) {
    const size_t small = PagePool::blockSize(26 * 4096), large = PagePool::blockSize(300 * 4096);
    ASSERT_NE(small, large);
    std::vector<PageBlock> lent;
    std::set<uint8_t*> inUse;
    // A bounded mix of takes and gives of two sizes: a block is lent out
    // again only after it came back, with what was written in it resident.
    for (int step = 0; step < 200; ++step) {
        const bool give = !lent.empty() && (step % 3 == 2 || lent.size() > 20);
        if (give) {
            PageBlock b = lent[size_t(step) % lent.size()];
            lent.erase(lent.begin() + long(size_t(step) % lent.size()));
            inUse.erase(b.start);
            b.resident = b.bytes;
            pool.give(b);
            continue;
        }
        const size_t bytes = step % 5 == 0 ? large : small;
        const PageBlock b = pool.take(bytes);
        ASSERT_NE(b.start, nullptr);
        EXPECT_EQ(b.bytes, bytes);
        EXPECT_TRUE(inUse.insert(b.start).second) << "a block lent out twice, step " << step;
        EXPECT_TRUE(b.resident == 0 || b.resident == b.bytes);
        lent.push_back(b);
        EXPECT_LE(pool.blocks(), PagePool::kMaxBlocks);
    }
    for (const PageBlock& b : lent) pool.give(b);
}

TEST_F(PagePoolTest, KeepsWithinTheBudgetsAndItsBound) {
    const size_t bytes = PagePool::blockSize(64 * 4096);
    constexpr int kGiven = PagePool::kMaxBlocks + 4;
    struct Case {
        const char* name;
        uint64_t limit, claimLimit;
        int kept;   // of kGiven blocks given back
    } cases[] = {
        {"claims", UINT64_MAX, 3 * bytes + bytes / 2, 3},
        {"all memory", 2 * bytes, UINT64_MAX, 2},
        {"nothing", 0, UINT64_MAX, 0},
        {"bound", UINT64_MAX, UINT64_MAX, PagePool::kMaxBlocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ledger.setLimits(c.limit, c.claimLimit);
        std::vector<PageBlock> blocks;
        for (int i = 0; i < kGiven; ++i) blocks.push_back(taken(bytes, bytes));
        for (const PageBlock& b : blocks) pool.give(b);
        EXPECT_EQ(pool.blocks(), c.kept);
        EXPECT_EQ(pool.bytes(), uint64_t(c.kept) * bytes);
        // What the budgets need comes out of the pool first.
        if (std::min(c.limit, c.claimLimit) >= 2 * bytes) {
            EXPECT_TRUE(ledger.makeRoom(2 * bytes, 2 * bytes, nullptr));
            EXPECT_GE(ledger.room(), 2 * bytes);
            const uint64_t fitting = std::min(c.limit, c.claimLimit) / bytes - 2;
            EXPECT_EQ(uint64_t(pool.blocks()), std::min(uint64_t(c.kept), fitting));
        }
        while (pool.releaseOldest()) {
        }
        EXPECT_EQ(pool.bytes(), 0u);
    }
}

TEST_F(PagePoolTest, IdleBlocksGoBackAfterASecond) {
    const size_t bytes = PagePool::blockSize(30 * 4096);
    EXPECT_TRUE(std::isinf(pool.secondsToRelease(0)));
    PageBlock b = taken(bytes, bytes);
    EXPECT_LE(pool.secondsToRelease(0), PagePool::kIdleSeconds) << "a lent block may come back while idle";
    pool.give(b);
    const double now = platform::steadyTime();
    ASSERT_EQ(pool.blocks(), 1);
    EXPECT_LE(pool.secondsToRelease(now), PagePool::kIdleSeconds);
    pool.releaseIdle(now);
    EXPECT_EQ(pool.blocks(), 1) << "a block just given back stays";
    pool.releaseIdle(now + PagePool::kIdleSeconds + 0.01);
    EXPECT_EQ(pool.blocks(), 0);
    EXPECT_EQ(pool.bytes(), 0u);
    EXPECT_TRUE(std::isinf(pool.secondsToRelease(now)));
}

// ------------------------------------------------- messages in warm buffers

class WarmBufferTest : public ReassemblyFixture {
protected:
    PagePool& pool() { return internals(e).pagePool(); }
    PartialLedger& ledger() { return internals(e).rx().partials; }

    // Feeds the datagrams in order; the bytes of the message they complete
    // (which is freed), or "" when none completes.
    std::string assemble(const std::vector<std::string>& datagrams) {
        FragmentOutcome last{};
        for (const auto& d : datagrams) last = feed(d);
        if (last.kind != FragmentOutcome::Complete) return "";
        const ReceivedMessage& m = *last.entry->second;
        std::string bytes(reinterpret_cast<const char*>(m.data()), m.length);
        messages.erase(last.entry);
        return bytes;
    }
};

// A buffer of `fragments` fragments as moveToPages sizes it.
size_t blockFor(size_t fragments) {
    const size_t bitmap = ((fragments + 63) / 64 * 8 + 4095) / 4096 * 4096;
    return PagePool::blockSize(bitmap + (fragments * 1000 + 10 + 4095) / 4096 * 4096);
}

TEST_F(WarmBufferTest, AMessageInADirtyBufferHoldsExactlyItsBytes) {
    ASSERT_EQ(blockFor(124), blockFor(120)) << "the cases below need one size class";
    // A message one byte short of 120 fragments, whose fragment 7 is short
    // (the sender's business): its slot holds zeros behind the payload.
    std::string shortSeventh = pattern(119999, 3);
    auto shortDatagrams = datagramsOf(shortSeventh, kIdB);
    shortDatagrams[7] = fragment("xy", fixedDigits(1, 3, true), fixedDigits(7, 4, true), fixedDigits(120, 4, true), kIdB);
    shortSeventh.replace(7000, 1000, "xy" + std::string(998, '\0'));
    auto reversed = datagramsOf(pattern(100000, 4), kIdA);
    std::reverse(reversed.begin(), reversed.end());
    reversed.insert(reversed.begin() + 20, reversed[10]);   // a duplicate

    struct Case {
        const char* name;
        std::string dirt;                      // what the buffer held before
        std::vector<std::string> datagrams;    // the next message
        std::string expected;
    } cases[] = {
        {"short fragments after a larger message", pattern(124000, 1), shortDatagrams, shortSeventh},
        {"reversed after the same size", pattern(100000, 2), reversed, pattern(100000, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (pool().releaseOldest()) {
        }
        ASSERT_EQ(assemble(datagramsOf(c.dirt, kIdA)), c.dirt);
        ASSERT_EQ(pool().blocks(), 1) << "the buffer waits in the pool";
        const std::string got = assemble(c.datagrams);
        EXPECT_EQ(pool().blocks(), 1) << "the message took the warm buffer and gave it back";
        ASSERT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected) << "old bytes in a delivered message";
        EXPECT_EQ(ledger().bytes(), 0u);
    }
}

TEST_F(WarmBufferTest, AWarmBufferIsChargedOnceForItsPages) {
    const std::string first = pattern(200000, 1), second = pattern(200000, 2);
    ASSERT_EQ(assemble(datagramsOf(first, kIdA)), first);
    const uint64_t pooled = pool().bytes();
    ASSERT_GT(pooled, 200000u);
    const auto datagrams = datagramsOf(second, kIdB);
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(feed(datagrams[i]).kind, FragmentOutcome::Stored);
    EXPECT_EQ(pool().bytes(), 0u);
    const uint64_t charged = ledger().bytes();
    EXPECT_GE(charged, pooled) << "the resident pages moved to the message's charge";
    EXPECT_LE(ledger().claimBytes(), charged);
    for (size_t i = 3; i + 1 < datagrams.size(); ++i) ASSERT_EQ(feed(datagrams[i]).kind, FragmentOutcome::Stored);
    EXPECT_EQ(ledger().bytes(), charged) << "resident pages are not charged again when written";
    EXPECT_LT(ledger().claimBytes(), 64 * 4096u) << "stored payload justifies the pages";
    FragmentOutcome last = feed(datagrams.back());
    ASSERT_EQ(last.kind, FragmentOutcome::Complete);
    EXPECT_EQ(ledger().bytes(), 0u);
}

TEST_F(WarmBufferTest, BudgetsTakeThePoolBeforeAnyMessage) {
    const std::string big = pattern(500000, 1);
    ASSERT_EQ(assemble(datagramsOf(big, kIdA)), big);
    ASSERT_EQ(pool().blocks(), 1);
    // A partial message of another size, then budgets with no room beside
    // the pool: its next fragment empties the pool and evicts nothing.
    const auto other = datagramsOf(pattern(100000, 2), kIdB);
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(feed(other[i]).kind, FragmentOutcome::Stored);
    ledger().setLimits(ledger().bytes() + pool().bytes(), UINT64_MAX);
    for (size_t i = 5; i < 40; ++i) ASSERT_EQ(feed(other[i]).kind, FragmentOutcome::Stored);
    EXPECT_EQ(pool().blocks(), 0);
    EXPECT_EQ(ledger().evicted(), 0u);
    EXPECT_EQ(ledger().messages(), 1u);
}

// --------------------------------------------------- through the receiver

class PagePoolEngineTest : public EngineTest {};

TEST_F(PagePoolEngineTest, AStreamOfValuesArrivesIntactAndIdleBuffersGoBack) {
    const SocketHandle receiver = openAdopted(), sender = openAdopted();
    const uint16_t port = portOf(receiver);
    PagePool& pool = internals(*currentEngine()).pagePool();
    // Sizes that share buffers and sizes that do not, with short last fragments.
    const size_t sizes[] = {100000, 100000, 99500, 250001, 100000, 66000, 250001, 100000};
    for (uint32_t round = 0; round < 3; ++round)
        for (size_t i = 0; i < std::size(sizes); ++i) {
            const std::string value = pattern(sizes[i], round * 100 + uint32_t(i));
            ASSERT_EQ(KuvosendBytes(sender, "127.0.0.1", port, value.data(), int(value.size())), int(value.size()));
            const auto got = collect(receiver, 1);
            ASSERT_EQ(got.size(), 1u);
            ASSERT_TRUE(got[0].data == value) << "round " << round << ", value " << i;
            EXPECT_TRUE(got[0].zeroAfterData);
        }
    EXPECT_GT(pool.blocks(), 0) << "delivered buffers wait for the next value";
    EXPECT_TRUE(waitUntil([&] { return pool.blocks() == 0; }, 5s)) << "idle buffers stay";
}

}  // namespace
}  // namespace kuvo::test
