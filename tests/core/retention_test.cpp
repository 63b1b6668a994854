// Unconfirmed tails kept after a send returns: repaired from copies in
// reused blocks, byte for byte, while other threads send; and the credit
// receivers grant.
#include <algorithm>
#include <thread>

#include "recovery/outbox.h"
#include "recovery_fixture.h"

namespace kuvo::test {
namespace {

// Tails are retained in blocks that later tails reuse: each value's lost
// tail, repaired from its copy, carries its own bytes and no other's. Spare
// blocks stay within the retention budget and are given back once idle.
TEST_F(RecoveryTest, RepairedTailsCarryTheirOwnBytes) {
    filter(Rule{[](uint32_t i, uint32_t n, uint32_t send) { return i + 3 >= n && send == 0 ? Fate::Drop : Fate::Send; },
                nullptr});
    recovery::Outbox& box = internals(engine()).outbox();
    auto tailsGone = [&] {
        EngineLock lock(box.mutex);
        return box.messages.empty();
    };
    auto withinBudget = [&] {
        EngineLock lock(box.mutex);
        return box.retainedBytes + box.spareBlocks.size() * recovery::kBlockBytes <= box.retainBudget &&
               box.spareBlocks.size() <= recovery::kSpareBlocks;
    };
    const size_t sizes[] = {3500, 9001, 250000, 9001, 40500, 1001, 250000, 17017, 9001};
    uint64_t lost = 0;
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        SCOPED_TRACE(k);
        // The last value reuses blocks under a budget that holds it alone.
        if (k + 1 == sizeof sizes / sizeof sizes[0]) {
            const size_t fragments = (sizes[k] + 999) / 1000;
            EngineLock lock(box.mutex);
            box.retainBudget = (fragments + recovery::kBlockFragments - 1) / recovery::kBlockFragments * recovery::kBlockBytes;
        }
        EXPECT_TRUE(deliver(pattern(sizes[k], uint32_t(k + 20)))) << "value damaged or lost";
        lost += std::min<size_t>(3, (sizes[k] + 999) / 1000);
        ASSERT_TRUE(waitUntil(tailsGone));   // its blocks are spare before the next tail
        EXPECT_TRUE(withinBudget());
    }
    EXPECT_GE(fullStats(sender).fragmentsResent, lost);
    EXPECT_EQ(fullStats(sender).repairsGivenUp, 0u);
    {
        EngineLock lock(box.mutex);
        EXPECT_EQ(box.retainedBytes, 0u);
        EXPECT_FALSE(box.spareBlocks.empty());
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            EngineLock lock(box.mutex);
            return box.spareBlocks.empty();
        },
        kPatience + std::chrono::seconds(1)));
}

// A kept tail the receiver no longer reports on is probed after its own
// silence, also while statuses about other values to the same receiver keep
// coming: those say nothing of whether its fragments arrived.
TEST_F(RecoveryTest, AQuietTailIsProbedWhileOtherValuesAreAnswered) {
    ASSERT_TRUE(deliver(pattern(5000, 1)));   // the receiver has answered
    // The tail's first send is lost, and so is every idle report about it:
    // only the sender's probe brings it.
    filter(Rule{[](uint32_t i, uint32_t n, uint32_t send) { return n == 4 && i == 3 && send == 0 ? Fate::Drop : Fate::Send; },
                [](uint8_t type, uint8_t flags) {
                    const bool idle = type == uint8_t(recovery::ControlType::Status) && (flags & recovery::kFlagTail) != 0;
                    return idle ? Fate::Drop : Fate::Send;
                }});
    const std::string quiet = pattern(3500, 2);
    ASSERT_EQ(KuvosendBytes(sender, "127.0.0.1", port, quiet.data(), int(quiet.size())), int(quiet.size()));
    // Meanwhile short values, each confirmed on completion, go on.
    Collector c;
    uint32_t k = 0;
    const bool arrived = waitUntil([&] {
        const std::string other = pattern(1500, 100 + k++);
        EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, other.data(), int(other.size())), int(other.size()));
        c.receive(receiver);
        return std::any_of(c.messages.begin(), c.messages.end(), [&](const Delivered& m) { return m.data == quiet; });
    });
    EXPECT_TRUE(arrived) << "the quiet tail was not repaired while " << k << " other values were answered";
    EXPECT_EQ(fullStats(sender).repairsGivenUp, 0u);
}

// A stream of values too short for a status of their own: their
// confirmations grant the window a longer value's statuses grant.
TEST_F(RecoveryTest, ShortValuesGetTheWholeWindow) {
    for (uint32_t k = 0; k < 10; ++k) ASSERT_TRUE(deliver(pattern(5000, k)));
    const uint64_t shortOnes = fullStats(sender).peerWindow;
    ASSERT_TRUE(deliver(pattern(300000, 11)));
    EXPECT_EQ(shortOnes, fullStats(sender).peerWindow);
}

// A receive buffer as small as Linux grants by default, filled at full
// speed: every value arrives; where the system reports its drops (its
// buffer is counted as Linux counts it), the window keeps what is in flight
// within the buffer, so the system drops nothing, and a receiver thread that
// falls behind its socket does not report the fragments still waiting there
// as lost: nothing is sent twice but a probe. Where reads come coalesced, the
// window is counted at a segment's cost: larger than a window of datagrams
// read one by one.
TEST_F(RecoveryTest, ASmallBufferDropsNothingAtFullSpeed) {
    platform::testSeam().receiveBufferCap = 212992;
    const SocketHandle small = openAdopted();
    platform::testSeam().receiveBufferCap = 0;
    const uint64_t coalescedBefore = platform::testSeam().coalescedReads;
    std::vector<std::string> values;
    for (uint32_t k = 0; k < 4; ++k) values.push_back(pattern(2000000 - 7 * k, k + 40));
    for (const std::string& v : values)
        ASSERT_EQ(KuvosendBytes(sender, "127.0.0.1", portOf(small), v.data(), int(v.size())), int(v.size()));
    const auto got = collect(small, values.size());
    ASSERT_EQ(got.size(), values.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k].data == values[k]) << "value " << k;
    const KuvoStats st = fullStats(small);
    if (st.kernelDrops < 0) GTEST_SKIP() << "this system does not report its drops";
    EXPECT_EQ(st.kernelDrops, 0);
    // A probe may go out when this process's one receiver thread pauses for
    // a probe delay (a loaded machine); a loss reported falsely resends many.
    EXPECT_LE(fullStats(sender).fragmentsResent, uint64_t(recovery::kMaxProbes));
    if (platform::testSeam().coalescedReads > coalescedBefore) {
        // More fragments than the buffer would hold as datagrams of their own.
        EXPECT_GT(fullStats(sender).peerWindow, st.receiveBufferBytes / 2368);
    }
}


// Two threads send small fragmented messages through one socket to one
// receiver: each value arrives once, whole, in the order its thread sent it;
// also when every last fragment is lost once, so that the receiver thread
// repairs tails while the senders copy theirs into reused blocks.
TEST_F(RecoveryTest, ThreadsSharingADestination) {
    constexpr uint32_t kPerThread = 200;
    for (bool lostTails : {false, true}) {
        SCOPED_TRACE(lostTails ? "lost tails" : "nothing lost");
        if (lostTails)
            filter(Rule{[](uint32_t i, uint32_t n, uint32_t send) { return i + 1 == n && send == 0 ? Fate::Drop : Fate::Send; },
                        nullptr});
        auto send = [&](char tag) {
            for (uint32_t k = 0; k < kPerThread; ++k) {
                std::string m = pattern(2600, k + (lostTails ? kPerThread : 0));
                m[0] = tag;
                std::memcpy(&m[1], &k, sizeof k);
                EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, m.data(), int(m.size())), int(m.size()));
            }
        };
        std::thread x(send, 'x'), y(send, 'y');
        auto got = collect(receiver, 2 * kPerThread);
        x.join();
        y.join();
        std::map<char, std::vector<uint32_t>> order;
        for (const auto& m : got) {
            uint32_t k;
            std::memcpy(&k, &m.data[1], sizeof k);
            std::string want = pattern(2600, k + (lostTails ? kPerThread : 0));
            want[0] = m.data[0];
            std::memcpy(&want[1], &k, sizeof k);
            EXPECT_TRUE(m.data == want) << "value damaged: " << m.data[0] << k;
            order[m.data[0]].push_back(k);
        }
        EXPECT_EQ(fullStats(receiver).partialMessages, 0u) << "a late repair began a delivered message again";
        for (char tag : {'x', 'y'}) {
            std::vector<uint32_t> want(kPerThread);
            for (uint32_t k = 0; k < kPerThread; ++k) want[k] = k;
            // Repaired values complete in the order their repairs arrive.
            if (lostTails) std::sort(order[tag].begin(), order[tag].end());
            EXPECT_EQ(order[tag], want) << tag;
        }
    }
    EXPECT_GE(fullStats(sender).fragmentsResent, 2 * kPerThread);
}

}  // namespace
}  // namespace kuvo::test
