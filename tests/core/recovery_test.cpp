// Flow control and repair between two Kuvo sockets on loopback, with a test
// seam that drops, duplicates and reorders chosen datagrams: every case must
// deliver the value intact, and the counters must show how. A plain socket
// that speaks only the datagram format gets no control and draws none.
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "recovery/control_format.h"
#include "recovery/id_tag.h"
#include "recovery_fixture.h"

namespace kuvo::test {
namespace {

TEST_F(RecoveryTest, RepairsWhatWasLost) {
    std::mt19937 random(5);
    std::set<uint32_t> half;
    for (uint32_t i = 0; i < 1000; ++i)
        if (random() % 2) half.insert(i);
    auto firstSendOf = [](std::function<bool(uint32_t, uint32_t)> chosen) {
        return Rule{[chosen](uint32_t i, uint32_t n, uint32_t send) {
                        return send == 0 && chosen(i, n) ? Fate::Drop : Fate::Send;
                    },
                    nullptr};
    };
    struct Case {
        const char* name;
        Rule rule;
        uint64_t lost;   // fragments whose first send is lost
    };
    const Case cases[] = {
        {"first", firstSendOf([](uint32_t i, uint32_t) { return i == 0; }), 1},
        {"last", firstSendOf([](uint32_t i, uint32_t n) { return i + 1 == n; }), 1},
        {"a burst", firstSendOf([](uint32_t i, uint32_t) { return i >= 100 && i < 200; }), 100},
        {"half at random", firstSendOf([&half](uint32_t i, uint32_t) { return half.count(i) != 0; }), half.size()},
        {"a lost repair", Rule{[](uint32_t i, uint32_t, uint32_t send) { return i == 5 && send < 2 ? Fate::Drop : Fate::Send; }, nullptr}, 1},
        {"duplicates and reordering",
         Rule{[](uint32_t i, uint32_t, uint32_t send) {
                  return send > 0 ? Fate::Send : i % 10 == 3 ? Fate::Duplicate : i % 7 == 0 ? Fate::Delay : Fate::Send;
              },
              nullptr},
         0},
    };
    uint64_t resentBefore = 0;
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        filter(c.rule);
        EXPECT_TRUE(deliver(pattern(1000 * 1000 - 17, uint32_t(k)))) << "value damaged or lost";
        const KuvoStats st = fullStats(sender);
        EXPECT_GE(st.fragmentsResent - resentBefore, c.lost);
        EXPECT_EQ(st.repairsGivenUp, 0u);
        resentBefore = st.fragmentsResent;
    }
    const KuvoStats got = fullStats(receiver);
    EXPECT_GT(got.fragmentsRequested, 0u);
    EXPECT_EQ(got.controlRejected, 0u);
    EXPECT_GT(fullStats(sender).peerWindow, 0u);
}

// No control datagram gets through: the sender hears nothing and goes on as
// it would to any receiver; with nothing else lost (a value the smallest
// receive buffer holds) the value arrives.
TEST_F(RecoveryTest, EveryControlLostFallsBack) {
    filter(Rule{nullptr, [](uint8_t, uint8_t) { return Fate::Drop; }});
    EXPECT_TRUE(deliver(pattern(150000, 3)));
    EXPECT_GE(fullStats(sender).fallbacks, 1u);
    EXPECT_EQ(fullStats(sender).fragmentsResent, 0u);
}

// A send buffer that stays full for a while (a link slower than the sender)
// holds the send back; it neither fails nor loses the value.
TEST_F(RecoveryTest, AFullSendBufferHoldsTheSendBack) {
    ASSERT_TRUE(deliver(pattern(5000, 1)));   // the receiver has answered once
    platform::testSeam().sendsBlocked = 100;  // several times what one batch's retries take
    EXPECT_TRUE(deliver(pattern(300000, 8)));
    platform::testSeam().sendsBlocked = 0;
    EXPECT_EQ(fullStats(sender).sendFailures, 0u);
}

// The unconfirmed tail does not fit the retention budget: the receiver is
// told at once and frees the partial message instead of waiting 30 s.
TEST_F(RecoveryTest, RetentionBudgetExhaustedSendsGone) {
    ASSERT_TRUE(deliver(pattern(5000, 1)));   // the receiver has answered once
    {
        EngineLock lock(internals(engine()).outbox().mutex);
        internals(engine()).outbox().retainBudget = 0;
    }
    filter(Rule{[](uint32_t i, uint32_t n, uint32_t) { return i + 1 == n ? Fate::Drop : Fate::Send; }, nullptr});
    const std::string message = pattern(40000, 9);
    EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, message.data(), int(message.size())), int(message.size()));
    EXPECT_TRUE(waitUntil([&] { return fullStats(receiver).repairsGivenUp == 1; }));
    EXPECT_EQ(fullStats(receiver).partialMessages, 0u);
    EXPECT_EQ(fullStats(sender).repairsGivenUp, 1u);
    EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, "after", 5), 5);
    EXPECT_TRUE(collectUntil(receiver, "after").empty()) << "no incomplete value is delivered";
}

// A sender that closes its socket right after the call still delivers: the
// close waits for the tail it must still repair.
TEST_F(RecoveryTest, CloseWaitsForTheTail) {
    filter(Rule{[](uint32_t i, uint32_t n, uint32_t send) { return i + 1 == n && send == 0 ? Fate::Drop : Fate::Send; },
                nullptr});
    const std::string message = pattern(300000, 4);
    EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, message.data(), int(message.size())), int(message.size()));
    EXPECT_EQ(Kuvoclose(sender), 1);
    const auto got = collect(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].data == message);
}

}  // namespace
}  // namespace kuvo::test

namespace kuvo::test {
namespace {

// A plain socket speaking only the datagram format, both ways: it gets
// exactly the datagrams of the format and nothing else, and what it sends
// draws nothing back. Releasing the engine ends everything it could still
// send, so "nothing" is checked without a time limit.
TEST_F(RecoveryTest, APlainPeerGetsTheFormatAndNothingElse) {
    Peer plain;
    ASSERT_TRUE(plain.ok());
    std::vector<std::string> sent;
    for (size_t size : {5000, 70000, 300}) {
        sent.push_back(pattern(size, uint32_t(size)));
        EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", plain.port(), sent.back().data(), int(size)), int(size));
    }
    // Plain to Kuvo: a complete message, and one with a gap that stays open.
    auto incomplete = datagramsOf(pattern(5000, 77), kIdA);
    incomplete.erase(incomplete.begin() + 2);
    ASSERT_TRUE(plain.sendAll(port, datagramsOf(pattern(3000, 78), kIdB)));
    ASSERT_TRUE(plain.sendAll(port, incomplete));
    ASSERT_TRUE(waitUntil([&] { return fullStats(receiver).datagramsReceived == 3 + incomplete.size(); }));
    releaseUDP();

    std::vector<Datagram> got;
    while (auto d = plain.receive(0ms)) got.push_back(*d);
    size_t at = 0;
    for (const std::string& message : sent) {
        const size_t count = message.size() <= 1000 ? 1 : (message.size() + 999) / 1000;
        ASSERT_GE(got.size(), at + count);
        const std::string id = message.size() > 1000 ? got[at].bytes.substr(1011, 32) : "";
        if (!id.empty()) {
            EXPECT_TRUE(recovery::hasTag(id.c_str())) << id;
        }
        const auto want = datagramsOf(message, id);
        for (size_t i = 0; i < count; ++i) EXPECT_TRUE(got[at + i].bytes == want[i]) << "datagram " << at + i;
        at += count;
    }
    EXPECT_EQ(got.size(), at) << "datagrams beyond the format";
}

// A forged tagged id from an address that never returns the token: the
// receiver sends it no more than its small allowance.
TEST_F(RecoveryTest, AnAddressThatNeverEchoesGetsLittle) {
    if (underWine()) GTEST_SKIP() << "Wine reports no kernel drops, so the test cannot tell when all arrived";
    Peer plain;
    char id[33];
    std::snprintf(id, sizeof id, "%032X", 12345);
    recovery::tagId(id);
    const auto start = Clock::now();
    for (uint32_t round = 0; round < 40; ++round) {
        auto fragments = datagramsOf(pattern(20000, round), std::string(id, 32));
        for (size_t i = 0; i < fragments.size(); i += 2) plain.sendTo(port, fragments[i]);   // gaps everywhere
        std::snprintf(id, sizeof id, "%032X", 12346 + round);
        recovery::tagId(id);
    }
    ASSERT_TRUE(waitUntil([&] {
        const KuvoStats st = fullStats(receiver);
        return st.datagramsReceived + uint64_t(std::max<int64_t>(st.kernelDrops, 0)) >= 400;
    }));
    releaseUDP();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t controls = 0;
    while (auto d = plain.receive(0ms)) controls += d->bytes.size() == recovery::kControlSize ? 1 : 0;
    EXPECT_LE(double(controls), 4 + seconds / 0.25 + 1);
}

}  // namespace
}  // namespace kuvo::test

namespace kuvo::test {
namespace {

// A send that waits for an answer asks the caller's interrupt check and ends
// at once when it says no; the receiver is told the message is gone.
TEST_F(RecoveryTest, AnInterruptEndsAWaitingSend) {
    ASSERT_TRUE(deliver(pattern(5000, 1)));   // the receiver has answered once
    filter(Rule{nullptr, [](uint8_t type, uint8_t) {
                    return type == uint8_t(recovery::ControlType::Gone) ? Fate::Send : Fate::Drop;
                }});
    static std::atomic<int> asked;
    asked = 0;
    // The check may call Kuvo: it runs without the engine's locks.
    static SocketHandle asking;
    asking = sender;
    KuvoSetInterruptCheck(
        [](void*) {
            KuvoStats st;
            return KuvostatsSized(asking, &st, sizeof st) == 1 && ++asked < 3;
        },
        nullptr);
    const std::string message = pattern(5000000, 6);   // more than any window
    EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, message.data(), int(message.size())), -1);
    EXPECT_EQ(lastSocketError(), 10004);
    KuvoSetInterruptCheck(nullptr, nullptr);
    EXPECT_EQ(asked.load(), 3);
    EXPECT_TRUE(waitUntil([&] { return fullStats(receiver).repairsGivenUp == 1; }));
    EXPECT_EQ(fullStats(receiver).partialMessages, 0u);
    EXPECT_EQ(fullStats(sender).sendFailures, 1u);
}

// A receiver that answers every few milliseconds but never stores a
// fragment would hold the send for ever: the sender gives the message up.
TEST_F(RecoveryTest, AnswersWithoutProgressEndTheSend) {
    Peer stuck;
    ASSERT_TRUE(stuck.ok());
    std::atomic<int> result{0};
    std::thread send([&] {
        const std::string message = pattern(200000, 7);
        result = KuvosendBytes(sender, "127.0.0.1", stuck.port(), message.data(), int(message.size()));
        result = result == -1 ? -lastSocketError() : result.load();
    });
    recovery::Control status;
    bool answering = false;
    // Bounded: when the fake stops answering, the send ends as to a silent
    // receiver, with success, and the test fails instead of hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result == 0 && std::chrono::steady_clock::now() < end) {
        if (auto d = stuck.receive(std::chrono::milliseconds(20)); d && d->bytes.size() == wire::kFragmentSize) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d->bytes.data());
            status = recovery::Control{};
            status.type = recovery::ControlType::Status;
            status.count = look(bytes, d->bytes.size()).count;
            std::memcpy(status.id, Md5Digest::parseHex(d->bytes.data() + wire::kIdField).digest(), 16);
            answering = true;
        }
        if (!answering) continue;
        uint8_t control[recovery::kControlSize];
        recovery::encodeControl(status, control);
        stuck.sendTo(portOf(sender), std::string(reinterpret_cast<char*>(control), sizeof control));
    }
    send.join();
    EXPECT_EQ(result.load(), -10060);
    EXPECT_EQ(fullStats(sender).repairsGivenUp, 1u);
}

}  // namespace
}  // namespace kuvo::test

