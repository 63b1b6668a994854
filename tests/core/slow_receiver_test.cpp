// A receiver that is away or slow to answer (a throttled process, a busy
// host): the sender neither floods it with probes nor takes it for a
// receiver of another kind for good, and every value arrives.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "recovery_fixture.h"

namespace kuvo::test {
namespace {

// While the receiver is away, every datagram to it is lost. Many short
// values wait for it meanwhile, each kept for repair. Each is probed once;
// after that, with no answer, the sender probes one at a time, one per probe
// interval (20 ms here), not each value again and again until its probes are
// spent. Once the receiver is back, every value arrives.
TEST_F(RecoveryTest, AReceiverAwayDrawsOneProbeAtATime) {
    ASSERT_TRUE(deliver(pattern(5000, 1)));   // the receiver has answered
    struct Away {
        std::atomic<bool> away{true};
        std::atomic<uint32_t> resent{0};
    };
    auto state = std::make_shared<Away>();
    filter(Rule{[state](uint32_t, uint32_t, uint32_t send) {
                    if (!state->away) return Fate::Send;
                    if (send > 0) ++state->resent;
                    return Fate::Drop;
                },
                [state](uint8_t, uint8_t) { return state->away ? Fate::Drop : Fate::Send; }});
    std::vector<std::string> values;
    for (uint32_t k = 0; k < 30; ++k) values.push_back(pattern(1500, 200 + k));
    for (const std::string& v : values)
        ASSERT_EQ(KuvosendBytes(sender, "127.0.0.1", port, v.data(), int(v.size())), int(v.size()));
    const auto awayFor = std::chrono::milliseconds(200);
    std::this_thread::sleep_for(awayFor);
    state->away = false;
    // A probe each, then 10 intervals, with room for late timers; probing
    // every value up to its limit would be 90.
    EXPECT_LE(state->resent.load(), values.size() + 14) << "probes while the receiver was away";

    const auto got = collect(receiver, values.size());
    std::vector<std::string> arrived;
    for (const Delivered& m : got) arrived.push_back(m.data);
    std::sort(arrived.begin(), arrived.end());
    std::sort(values.begin(), values.end());
    EXPECT_TRUE(arrived == values) << got.size() << " of " << values.size() << " values arrived";
    EXPECT_EQ(fullStats(sender).repairsGivenUp, 0u);
}

// Every answer of the receiver is lost at first, so the sender takes it for
// a receiver of another kind and goes on without repair. Then its answers
// come, as to any sender that has not yet echoed: one in a quarter second.
// The destination is asked again and given a busy receiver's time to
// answer, so repair resumes, instead of its first answer having to come
// within 0.1 s each time, which leaves repair off for good.
TEST_F(RecoveryTest, ADestinationTakenForSilentThatAnswersGetsRepairAgain) {
    auto quiet = std::make_shared<std::atomic<bool>>(true);
    filter(Rule{nullptr, [quiet](uint8_t, uint8_t) { return quiet->load() ? Fate::Drop : Fate::Send; }});
    ASSERT_TRUE(deliver(pattern(150000, 3)));   // more than the first window: it waits for an answer
    ASSERT_GE(fullStats(sender).fallbacks, 1u);
    ASSERT_EQ(fullStats(sender).peerWindow, 0u);
    *quiet = false;

    uint32_t k = 0;
    const bool answered = waitUntil([&] {
        EXPECT_TRUE(deliver(pattern(1500, 10 + k++)));
        return fullStats(sender).peerWindow > 0;
    });
    EXPECT_TRUE(answered) << "no status applied after " << k << " values";
    filter(Rule{[](uint32_t i, uint32_t n, uint32_t send) { return n > 100 && i == 7 && send == 0 ? Fate::Drop : Fate::Send; },
                nullptr});
    EXPECT_TRUE(deliver(pattern(300000, 9))) << "a lost fragment was not repaired";
    EXPECT_EQ(fullStats(sender).repairsGivenUp, 0u);
}

// One loss (a host busy for a moment) sends the next fragments to that
// destination one by one, as a slower link that drops bursts needs; after a
// clean stretch of values segmentation offload is used again, instead of
// every later send to it paying the one-by-one path's cost.
TEST_F(RecoveryTest, OneLossHoldsSegmentationOffloadBackForAStretchOnly) {
    auto segmented = [] { return platform::testSeam().sendsByPath[int(platform::SendPath::Segmented)].load(); };
    ASSERT_TRUE(deliver(pattern(100000, 1)));   // the receiver has answered
    const uint64_t before = segmented();
    ASSERT_TRUE(deliver(pattern(100000, 2)));
    if (segmented() == before) GTEST_SKIP() << "no segmentation offload here";

    filter(Rule{[](uint32_t i, uint32_t, uint32_t send) { return i == 10 && send == 0 ? Fate::Drop : Fate::Send; },
                nullptr});
    ASSERT_TRUE(deliver(pattern(100000, 3)));
    platform::testSeam().sendFilter = nullptr;
    const uint64_t held = segmented();
    ASSERT_TRUE(deliver(pattern(100000, 4)));
    EXPECT_EQ(segmented(), held) << "the offload went on right after a loss";

    // A clean stretch: more fragments confirmed than kOffloadRetryFragments
    // (a loss the host causes meanwhile starts the stretch again).
    const std::string value = pattern(1000000, 5);
    int sent = 0;
    while (segmented() == held && sent < 250) {
        ASSERT_TRUE(deliver(value));
        ++sent;
    }
    EXPECT_GT(segmented(), held) << "no offload after " << sent << " values of 1000 fragments; "
                                 << fullStats(sender).fragmentsResent << " fragments resent";
}

}  // namespace
}  // namespace kuvo::test
