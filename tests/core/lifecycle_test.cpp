// The engine's life: creation on first use, destruction by releaseUDP, the
// states reached when a part of the start fails, and a receiver thread that
// stops on its own.
#include <functional>
#include <set>
#include <string>

#include "test_support.h"

namespace kuvo::test {
namespace {

using LifecycleTest = EngineTest;

TEST_F(LifecycleTest, NoEngineUntilASocketCall) {
    EXPECT_EQ(currentEngine(), nullptr);
    lastSocketError();
    EXPECT_EQ(currentEngine(), nullptr);
    releaseUDP();
    EXPECT_EQ(currentEngine(), nullptr);
}

bool refuseAll(const char*, uint32_t, uint32_t, uint32_t, void*) { return false; }
bool refuseAddress(const char*, uint64_t, uint32_t, uint32_t, void*) { return false; }
bool refusePort(uint16_t, uint32_t, uint32_t, void*) { return false; }

TEST_F(LifecycleTest, EverySocketCallCreatesARunningEngine) {
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"Kuvoinit", [] { Kuvoinit(0); }},
        {"Kuvoclose", [] { Kuvoclose(123456); }},
        {"KuvoclosePort", [] { KuvoclosePort(-1); }},
        {"KuvocloseALL", [] { KuvocloseALL(); }},
        {"Kuvosend", [] { Kuvosend(invalidSocket, "127.0.0.1", 9, "x"); }},
        {"KuvosendBytes", [] { KuvosendBytes(invalidSocket, "127.0.0.1", 9, "x", 1); }},
        {"Kuvorecv", [] { Kuvorecv(123456, 1, refuseAll, refuseAddress, refusePort, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        ASSERT_EQ(currentEngine(), nullptr) << name;
        call();
        UdpEngine* e = currentEngine();
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(internals(e).lockFree().engineState.load(), Running) << name;
        EXPECT_TRUE(internals(e).receiverThreadExists()) << name;
        releaseUDP();
        EXPECT_EQ(currentEngine(), nullptr) << name;
    }
}

TEST_F(LifecycleTest, FreshEngineKnowsNoOldHandle) {
    const SocketHandle s = openAdopted();
    const uint16_t port = portOf(s);
    Peer peer;
    ASSERT_TRUE(peer.sendTo(port, "queued"));
    ASSERT_TRUE(waitQueued(s, 1));

    releaseUDP();
    EXPECT_TRUE(portIsFree(port));

    EXPECT_EQ(Kuvoclose(s), 0);
    EXPECT_EQ(internals(engine()).lockFree().engineState.load(), Running);
    Collector c;
    EXPECT_TRUE(c.receive(s));
    EXPECT_TRUE(c.messages.empty());
}

TEST_F(LifecycleTest, ThreadNames) {
    // Windows keeps names apart from the process's name; on Linux the main
    // thread's name is the process's.
    const std::string& receiverName = kReceiverThreadName;
#if !defined(_WIN32)
    const std::string mainName = readFirstLine("/proc/self/comm");
#endif
    ensureEngine();
    EXPECT_EQ(threadNames().count(receiverName), 1u);
#if !defined(_WIN32)
    EXPECT_EQ(readFirstLine("/proc/self/comm"), mainName) << "the main thread keeps its name";
#endif
    releaseUDP();
    EXPECT_EQ(threadNames().count(receiverName), 0u);

    // A calling thread other than the main thread is named.
    std::string workerName;
    std::thread worker([&] {
        ensureEngine();
        workerName = callingThreadName();
    });
    worker.join();
    EXPECT_EQ(workerName.rfind("Matlab mex", 0), 0u) << workerName;
}

// Threads whose first calls meet find one engine: a socket either opened
// is held by the engine the process keeps (on a second engine it would be
// lost, and that engine with it).
TEST_F(LifecycleTest, RacingFirstCallsShareOneEngine) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(currentEngine(), nullptr);
        std::atomic<int> ready{0};
        SocketHandle opened[2] = {invalidSocket, invalidSocket};
        std::thread threads[2];
        for (int t = 0; t < 2; ++t)
            threads[t] = std::thread([&, t] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                opened[t] = Kuvoinit(0);
            });
        for (auto& t : threads) t.join();
        for (SocketHandle s : opened) {
            ASSERT_NE(s, invalidSocket);
            KuvoStats stats{};
            EXPECT_EQ(Kuvostats(s, &stats), 1) << "a socket of a second engine";
        }
        releaseUDP();
    }
}

struct StartFailure {
    const char* name;
    std::function<void(platform::TestSeam&)> arrange;
    EngineState state;
    bool mutex;
};

TEST_F(LifecycleTest, StartFailuresLeaveAnEngineWithoutReceiver) {
    const StartFailure failures[] = {
        {"startup", [](auto& s) { s.failStartup = true; }, Unavailable, false},
        {"mutex", [](auto& s) { s.failMutex = true; }, NoReceiver, false},
        {"wake pair", [](auto& s) { s.failWakePair = true; }, NoReceiver, true},
        {"thread start", [](auto& s) { s.failThreadStart = true; }, NoReceiver, true},
        {"first wait", [](auto& s) { s.failWaits = 1; }, NoReceiver, true},
    };
    Peer peer;
    ASSERT_TRUE(peer.ok());
    // The first engine of a process makes the system load what it then keeps
    // for the process's lifetime (on Windows: handles of the random number
    // provider and of the socket layer); those are no leak.
    const SocketHandle first = Kuvoinit(0);
    ASSERT_EQ(KuvosendBytes(first, "127.0.0.1", peer.port(), "warm up", 7), 7);
    ASSERT_TRUE(peer.receive().has_value());
    releaseUDP();
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        const size_t descriptors = settledDescriptors();
        f.arrange(platform::testSeam());
        const SocketHandle s = Kuvoinit(0);
        resetSeam();

        UdpEngine& e = engine();
        EXPECT_EQ(internals(e).lockFree().engineState.load(), f.state);
        EXPECT_EQ(internals(e).mutex().exists(), f.mutex);
        EXPECT_FALSE(internals(e).receiverThreadExists());
        EXPECT_EQ(internals(e).wakeReceiver(), invalidSocket);
        EXPECT_EQ(internals(e).wakeSender(), invalidSocket);
        EXPECT_EQ(internals(e).rx().watchSet.size(), 0u);

        if (f.state == Unavailable) {
            EXPECT_EQ(s, invalidSocket);
            EXPECT_EQ(lastSocketError(), platform::kErrorNotInitialised);
        } else {
            // A send-only socket: it sends, nothing sent to it is read, and no
            // close operation knows it.
            ASSERT_NE(s, invalidSocket);
            EXPECT_EQ(KuvosendBytes(s, "127.0.0.1", peer.port(), "hello", 5), 5);
            auto d = peer.receive();
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->bytes, "hello");
            EXPECT_EQ(d->port, portOf(s));
            peer.sendTo(portOf(s), "unread");
            EXPECT_EQ(Kuvoclose(s), 0);
            EXPECT_EQ(KuvoclosePort(portOf(s)), 0);
        }
        EXPECT_EQ(KuvocloseALL(), 0);
        Collector c;
        EXPECT_TRUE(c.receive(s));
        EXPECT_TRUE(c.messages.empty());

        releaseUDP();
        if (s != invalidSocket) closeIfOpen(s);
        EXPECT_TRUE(noDescriptorLeft(descriptors)) << "descriptors left behind";
    }
}

// Destroying the engine closes every socket it opened, the send-only ones of
// an engine without receiver too: no later call could close them.
TEST_F(LifecycleTest, SendOnlySocketsCloseWithTheEngine) {
    platform::testSeam().failThreadStart = true;
    const SocketHandle s = Kuvoinit(0);
    resetSeam();
    ASSERT_NE(s, invalidSocket);
    const uint16_t port = portOf(s);
    releaseUDP();
    EXPECT_TRUE(portIsFree(port));
    closeIfOpen(s);
}

TEST_F(LifecycleTest, StoppedReceiverStillClosesEverySocketAtDestruction) {
    const SocketHandle adopted = openAdopted();
    ASSERT_TRUE(stopReceiver());
    const SocketHandle waiting = Kuvoinit(0);
    ASSERT_NE(waiting, invalidSocket);

    // Nothing adopts or closes sockets any more, and a close does not wait
    // for that; one that still waits for adoption the close closes itself.
    const uint16_t adoptedPort = portOf(adopted), waitingPort = portOf(waiting);
    EXPECT_EQ(Kuvoclose(adopted), 1);
    EXPECT_EQ(Kuvoclose(waiting), 1);
    EXPECT_TRUE(portIsFree(waitingPort));
    {
        // The stopped thread will never take the request: the socket stays open.
        EngineLock lock(internals(engine()).mutex());
        EXPECT_TRUE(internals(engine()).shared().closeRequests.contains(adopted));
    }
    EXPECT_FALSE(portIsFree(adoptedPort));

    releaseUDP();
    EXPECT_TRUE(portIsFree(adoptedPort));
}

}  // namespace
}  // namespace kuvo::test
