// Kuvowait and Kuvostats: waiting for queued messages across threads, and
// the counters of what each socket did.
#include <cstddef>
#include <cmath>
#include <future>
#include <limits>

#include "test_support.h"

namespace kuvo::test {
namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct WaitResult {
    int result = -2;   // -2: the wait did not end within the patience
    std::vector<uint64_t> queued;
};

// Runs Kuvowait on a thread of its own, so that a wait that never ends fails
// the test instead of hanging it: after the patience the engine is released,
// which ends every wait.
WaitResult waitOn(std::vector<SocketHandle> handles, double timeout,
                  const std::function<void()>& meanwhile = [] {}) {
    auto waiting = std::async(std::launch::async, [handles, timeout] {
        WaitResult r;
        r.queued.assign(handles.size(), 99);
        r.result = Kuvowait(handles.data(), uint32_t(handles.size()), timeout, r.queued.data());
        return r;
    });
    meanwhile();
    if (waiting.wait_for(kPatience * 5) == std::future_status::ready) return waiting.get();
    ADD_FAILURE() << "the wait did not end";
    releaseUDP();
    waiting.wait();
    return WaitResult{};
}

// True once `n` threads sleep in Kuvowait.
bool waitersAre(uint32_t n) {
    return waitUntil([n] {
        UdpEngine& e = *currentEngine();
        EngineLock lock(internals(e).mutex());
        return internals(e).shared().waiters == n;
    });
}

KuvoStats statsOf(SocketHandle s) {
    KuvoStats st;
    std::memset(&st, 0xAB, sizeof st);
    Kuvostats(s, &st);
    return st;
}

using WaitTest = EngineTest;

TEST_F(WaitTest, LooksAtOnceWhenThereIsNothingToWaitFor) {
    SocketHandle a = openAdopted(), b = openAdopted(), closed = openAdopted();
    Peer peer;
    ASSERT_TRUE(peer.sendTo(portOf(b), "one") && peer.sendTo(portOf(b), "two"));
    ASSERT_TRUE(waitQueued(b, 2));
    ASSERT_EQ(Kuvoclose(closed), 1);

    struct Case {
        const char* what;
        std::vector<SocketHandle> handles;
        double timeout;
        int result;
        std::vector<uint64_t> queued;
    };
    const Case cases[] = {
        {"timeout 0 only looks", {a}, 0, 0, {0}},
        {"queued messages are counted", {b}, 0, 1, {2}},
        {"the handle with data is reported", {a, b}, kNoLimit, 1, {0, 2}},
        {"the same handle twice", {b, b}, kNoLimit, 2, {2, 2}},
        {"a closed handle ends the wait", {closed}, kNoLimit, 0, {0}},
        {"a made-up handle ends the wait", {12345678}, kNoLimit, 0, {0}},
        {"no handles", {}, kNoLimit, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WaitResult r = waitOn(c.handles, c.timeout);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.queued, c.queued);
    }
    // Looking takes nothing from the queue.
    EXPECT_EQ(collect(b, 2).size(), 2u);
}

TEST_F(WaitTest, RefusesInvalidArguments) {
    SocketHandle a = openAdopted();
    uint64_t queued = 7;
    EXPECT_EQ(Kuvowait(nullptr, 1, 0, &queued), -1);
    EXPECT_EQ(Kuvowait(&a, 1, 0, nullptr), -1);
    EXPECT_EQ(Kuvowait(&a, 1, -0.5, &queued), -1);
    EXPECT_EQ(Kuvowait(&a, 1, std::nan(""), &queued), -1);
    EXPECT_EQ(Kuvowait(&a, 1, -kNoLimit, &queued), -1);
    EXPECT_EQ(queued, 7u);
    EXPECT_EQ(Kuvowait(nullptr, 0, 0, nullptr), 0);
}

TEST_F(WaitTest, TimesOutWithZerosNoEarlierThanItsTimeout) {
    SocketHandle a = openAdopted();
    const auto start = Clock::now();
    WaitResult r = waitOn({a}, 0.3);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.queued, std::vector<uint64_t>{0});
    EXPECT_GE(waited, 0.29);
}

TEST_F(WaitTest, WakesWhenTheReceiverQueuesAMessage) {
    SocketHandle a = openAdopted(), b = openAdopted();
    Peer peer;
    const auto fragments = datagramsOf(pattern(2500), kIdA);
    WaitResult r = waitOn({a, b}, kNoLimit, [&] {
        ASSERT_TRUE(waitersAre(1));
        ASSERT_TRUE(peer.sendAll(portOf(b), fragments));
    });
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.queued, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(collect(b, 1).at(0).data, pattern(2500));
}

// Another thread of the host ends a wait at once, with zeros, by releasing
// the engine or by closing the sockets waited on.
TEST_F(WaitTest, ReleaseOrCloseFromAnotherThreadEndsTheWait) {
    struct Case {
        const char* what;
        std::function<void(SocketHandle)> end;
    };
    const Case cases[] = {
        {"releaseUDP", [](SocketHandle) { releaseUDP(); }},
        {"KuvocloseALL", [](SocketHandle) { EXPECT_EQ(KuvocloseALL(), 0); }},
        {"Kuvoclose", [](SocketHandle s) { EXPECT_EQ(Kuvoclose(s), 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        releaseUDP();
        SocketHandle a = openAdopted();
        WaitResult r = waitOn({a}, kNoLimit, [&] {
            ASSERT_TRUE(waitersAre(1));
            c.end(a);
        });
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.queued, std::vector<uint64_t>{0});
    }
    // A fresh engine works after the release.
    EXPECT_NE(openAdopted(), invalidSocket);
}

using StatsTest = EngineTest;

TEST_F(StatsTest, CountsWhatTheSocketSentAndReceived) {
    SocketHandle s = openAdopted();
    Peer peer;
    EXPECT_EQ(Kuvosend(s, "127.0.0.1", peer.port(), "hi"), 2);
    const std::string big = pattern(2500);
    EXPECT_EQ(KuvosendBytes(s, "127.0.0.1", peer.port(), big.data(), int(big.size())), 2500);
    EXPECT_EQ(Kuvosend(s, "no address", peer.port(), "lost"), -1);

    const auto whole = datagramsOf(big, kIdA);
    const std::vector<std::string> arriving = {
        "one",                          // a whole message
        whole[0], whole[0],             // a fragment and its duplicate
        whole[1], whole[2],             // the rest of that message
        fragment("x", "000", "0000", "0000", kIdB),   // a malformed fragment (count 0)
        datagramsOf(pattern(3000), kIdB)[0],   // a message that stays partial
    };
    ASSERT_TRUE(peer.sendAll(portOf(s), arriving));
    ASSERT_TRUE(waitUntil([s] {
        KuvoStats st = statsOf(s);
        return st.datagramsReceived == 7 && st.messagesReceived == 2;
    }));

    KuvoStats st = statsOf(s);
    EXPECT_EQ(st.open, 1u);
    EXPECT_EQ(st.port, portOf(s));
    EXPECT_EQ(st.queuedMessages, 2u);
    EXPECT_EQ(st.queuedBytes, 3u + 2500u);
    EXPECT_EQ(st.partialMessages, 1u);
    EXPECT_EQ(st.datagramsDropped, 2u);
    EXPECT_EQ(st.messagesExpired, 0u);
    EXPECT_GT(st.receiveBufferBytes, 0u);
    EXPECT_EQ(st.messagesSent, 2u);
    EXPECT_EQ(st.bytesSent, 2502u);
    EXPECT_EQ(st.sendFailures, 1u);
    EXPECT_EQ(st.messagesEvicted, 0u);
    EXPECT_EQ(st.messagesDiscarded, 0u);

    // Delivery empties the queue; what was received stays counted.
    EXPECT_EQ(collect(s, 2).size(), 2u);
    st = statsOf(s);
    EXPECT_EQ(st.queuedMessages, 0u);
    EXPECT_EQ(st.queuedBytes, 0u);
    EXPECT_EQ(st.messagesReceived, 2u);
}

TEST_F(StatsTest, AHandleNotHeldGivesZeros) {
    SocketHandle s = openAdopted();
    ASSERT_EQ(Kuvoclose(s), 1);
    const KuvoStats zeros{};
    for (SocketHandle h : {s, SocketHandle(987654), invalidSocket}) {
        KuvoStats st;
        std::memset(&st, 0xAB, sizeof st);
        EXPECT_EQ(KuvostatsSized(h, &st, sizeof st), 0);
        EXPECT_EQ(std::memcmp(&st, &zeros, sizeof st), 0);
    }
    EXPECT_EQ(Kuvostats(s, nullptr), -1);
    EXPECT_EQ(KuvostatsSized(s, nullptr, sizeof(KuvoStats)), -1);
}

// A caller built against the header before recovery has a smaller KuvoStats:
// Kuvostats writes exactly that prefix, KuvostatsSized exactly the size given.
TEST_F(StatsTest, WritesNoFieldTheCallerDoesNotKnow) {
    SocketHandle s = openAdopted();
    const size_t oldSize = offsetof(KuvoStats, controlSent);
    for (size_t size : {oldSize, size_t(8), sizeof(KuvoStats)}) {
        uint8_t bytes[sizeof(KuvoStats) + 16];
        std::memset(bytes, 0xAB, sizeof bytes);
        KuvoStats* st = reinterpret_cast<KuvoStats*>(bytes);
        EXPECT_EQ(size == oldSize ? Kuvostats(s, st) : KuvostatsSized(s, st, size), 1);
        EXPECT_EQ(st->open, 1u);
        for (size_t i = size; i < sizeof bytes; ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " of " << size;
    }
}

// The engine's clock is the test's: a partial message expires 30 s after its
// last fragment, at the next receiver pass.
TEST_F(StatsTest, CountsAnExpiredPartialMessage) {
    FakeClock clock;
    SocketHandle s = openAdopted();
    Peer peer;
    ASSERT_TRUE(peer.sendTo(portOf(s), datagramsOf(pattern(3000), kIdA)[0]));
    ASSERT_TRUE(waitUntil([s] { return statsOf(s).partialMessages == 1; }));
    clock.set(FakeClock::kEpochNow + 31);
    ASSERT_TRUE(peer.sendTo(portOf(s), "wake"));
    // The two counters change one after the other: wait for both.
    EXPECT_TRUE(waitUntil([s] {
        const KuvoStats st = statsOf(s);
        return st.messagesExpired == 1 && st.partialMessages == 0;
    }));
    EXPECT_EQ(statsOf(s).messagesReceived, 1u);
}

}  // namespace
}  // namespace kuvo::test
