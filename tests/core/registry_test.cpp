// Opening and closing sockets: how they are configured, when the close
// operations know a socket, what they close, that a port belongs to one
// socket, that hundreds of sockets all work, and the error a failed open
// leaves.
#include <climits>

#include "test_support.h"

namespace kuvo::test {
namespace {

using RegistryTest = EngineTest;

// Zero-filled: Wine writes some options as one byte where Windows writes four.
int intOption(SocketHandle s, int level, int name) {
    int value = 0;
    socklen_t n = sizeof value;
    if (::getsockopt(RawSocket(s), level, name, reinterpret_cast<char*>(&value), &n) != 0) return -1;
    return value;
}

// The receive buffer the system grants at most: Linux caps it at
// net.core.rmem_max, Windows grants what is asked.
long receiveBufferLimit() {
#if defined(_WIN32)
    return 8 << 20;
#else
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long v = 0;
    in >> v;
    return v;
#endif
}

TEST_F(RegistryTest, SocketsAreDualStackNonBlockingAndNotInherited) {
    const SocketHandle s = openAdopted();
#if !defined(_WIN32)
    // Windows has no call that reads a socket's blocking mode back.
    EXPECT_NE(::fcntl(int(s), F_GETFL) & O_NONBLOCK, 0);
#endif
    EXPECT_FALSE(isInheritable(s));
    EXPECT_EQ(intOption(s, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    const long wanted = std::min<long>(8 << 20, receiveBufferLimit());
    EXPECT_GE(intOption(s, SOL_SOCKET, SO_RCVBUF), wanted);
    for (SocketHandle wake : {internals(engine()).wakeReceiver(), internals(engine()).wakeSender()})
        EXPECT_FALSE(isInheritable(wake));

    // IPv4 and IPv6 peers reach the same socket.
    Peer v4(AF_INET), v6(AF_INET6);
    ASSERT_TRUE(v4.sendTo(portOf(s), "from v4"));
    ASSERT_TRUE(v6.sendTo(portOf(s), "from v6"));
    auto got = collect(s, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data + "," + got[1].data, "from v4,from v6");
}

// Each close returns with the socket closed, whether the receiver thread has
// adopted it or not yet: its port can be bound again at once, and the engine
// knows the handle no more. Rounds without a pause meet the socket in every
// state, also opened the same instant as the close.
TEST_F(RegistryTest, EveryCloseClosesAtOnceAdoptedOrNot) {
    struct Case {
        const char* what;
        int (*close)(SocketHandle s, uint16_t port);
        int closed;   // the result of a successful close
    };
    const Case cases[] = {
        {"Kuvoclose", [](SocketHandle s, uint16_t) { return Kuvoclose(s); }, 1},
        {"KuvoclosePort", [](SocketHandle, uint16_t port) { return KuvoclosePort(port); }, 1},
        {"KuvocloseALL", [](SocketHandle, uint16_t) { return KuvocloseALL(); }, 0},
    };
    constexpr int kRounds = 40;
    for (const Case& c : cases) {
        for (bool adopted : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (adopted ? ", adopted" : ", just opened"));
            SocketHandle s = Kuvoinit(0);
            ASSERT_NE(s, invalidSocket);
            const uint16_t port = portOf(s);
            for (int round = 0; round < kRounds; ++round) {
                if (adopted) {
                    ASSERT_TRUE(waitRegistered(s));
                }
                ASSERT_EQ(c.close(s, port), c.closed) << "round " << round;
                ASSERT_TRUE(portIsFree(port)) << "round " << round;
                ASSERT_FALSE(isRegistered(s));
                KuvoStats st;
                EXPECT_EQ(Kuvostats(s, &st), 0);
                s = Kuvoinit(port);
                ASSERT_NE(s, invalidSocket) << "reopen failed in round " << round << ", error " << lastSocketError();
            }
            EXPECT_EQ(Kuvoclose(s), 1);
            EXPECT_EQ(Kuvoclose(s), 0) << "a closed handle is unknown";
        }
    }
}

// A wait on a socket the receiver thread has not adopted yet ends when the
// socket is closed; closing it leaves no trace in the engine.
TEST_F(RegistryTest, ClosingAWaitingSocketEndsWaitsOnIt) {
    ensureEngine();
    ASSERT_TRUE(stopReceiver());   // nothing adopts it any more
    const SocketHandle s = Kuvoinit(0);
    ASSERT_NE(s, invalidSocket);
    std::thread closer([s] {
        EXPECT_TRUE(waitUntil([] {
            EngineLock lock(internals(engine()).mutex());
            return internals(engine()).shared().waiters == 1;
        }));
        EXPECT_EQ(Kuvoclose(s), 1);
    });
    uint64_t queued = 1;
    EXPECT_EQ(Kuvowait(&s, 1, std::chrono::duration<double>(kPatience * 2).count(), &queued), 0);
    EXPECT_EQ(queued, 0u);
    closer.join();
    EngineLock lock(internals(engine()).mutex());
    EXPECT_TRUE(internals(engine()).shared().openRequests.empty());
    EXPECT_EQ(internals(engine()).lockFree().pendingOpens.load(), 0u);
    EXPECT_EQ(internals(engine()).shared().statsTable.count(s), 0u);
}

TEST_F(RegistryTest, CloseDropsQueuedMessagesAtOnce) {
    const SocketHandle s = openAdopted();
    Peer peer;
    ASSERT_TRUE(peer.sendTo(portOf(s), "one"));
    ASSERT_TRUE(peer.sendTo(portOf(s), "two"));
    ASSERT_TRUE(waitQueued(s, 2));
    EXPECT_EQ(Kuvoclose(s), 1);
    Collector c;
    EXPECT_TRUE(c.receive(s));
    EXPECT_TRUE(c.messages.empty());
}

TEST_F(RegistryTest, APortIsOneSocketsAndClosePortClosesIt) {
    const SocketHandle s = openAdopted();
    const uint16_t port = portOf(s);
    // A second socket on the port, of this process, is refused; the first
    // keeps its traffic.
    EXPECT_EQ(Kuvoinit(port), invalidSocket);
    EXPECT_EQ(lastSocketError(), platform::kErrorAddressInUse);
    Peer peer;
    ASSERT_TRUE(peer.sendTo(port, "still mine"));
    auto got = collect(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "still mine");

    EXPECT_EQ(KuvoclosePort(port), 1);
    EXPECT_TRUE(waitUntil([&] { return !isRegistered(s); }, 10s));
    EXPECT_EQ(KuvoclosePort(port), 0);
    EXPECT_TRUE(portIsFree(port));
}

// A plain socket of another program, with the options such programs set to
// share a port.
struct Rival {
    RawSocket fd = kNoRawSocket;
    ~Rival() {
        if (fd != kNoRawSocket) closeRawSocket(fd);
    }
    // Binds the port (0: any) on the any-address of `family`; false if refused.
    bool bind(int family, uint16_t port, bool reuseAddress, bool reusePort) {
        fd = ::socket(family, SOCK_DGRAM, 0);
        const int on = 1, off = 0;
        auto set = [&](int level, int name, const int& value) {
            ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
        };
        if (reuseAddress) set(SOL_SOCKET, SO_REUSEADDR, on);
#if defined(SO_REUSEPORT)
        if (reusePort) set(SOL_SOCKET, SO_REUSEPORT, on);
#else
        (void)reusePort;
#endif
        sockaddr_storage a{};
        socklen_t length;
        if (family == AF_INET6) {
            set(IPPROTO_IPV6, IPV6_V6ONLY, off);
            auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
            a6 = {};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(port);
            length = sizeof a6;
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(a);
            a4.sin_family = AF_INET;
            a4.sin_port = htons(port);
            length = sizeof a4;
        }
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
    }
    uint16_t port() const {
        sockaddr_in6 a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin6_port);   // same place in sockaddr_in
    }
    std::string read() const {
        if (!waitReadable(fd, int(std::chrono::milliseconds(kPatience).count()))) return "";
        char buf[64] = {};
        long n = ::recv(fd, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
};

TEST_F(RegistryTest, ATakenPortIsRefusedWhateverTheOtherProgramSets) {
    struct Case {
        int family;
        bool reuseAddress, reusePort;
    };
    const Case cases[] = {{AF_INET6, false, false}, {AF_INET6, true, false}, {AF_INET6, false, true},
                          {AF_INET6, true, true},   {AF_INET, true, false},  {AF_INET, true, true}};
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " SO_REUSEADDR " << c.reuseAddress
                                        << " SO_REUSEPORT " << c.reusePort);
        {
            // The other program came first: Kuvoinit fails and takes nothing.
            Rival rival;
            ASSERT_TRUE(rival.bind(c.family, 0, c.reuseAddress, c.reusePort));
            EXPECT_EQ(Kuvoinit(rival.port()), invalidSocket);
            EXPECT_EQ(lastSocketError(), platform::kErrorAddressInUse);
            ASSERT_TRUE(peer.sendTo(rival.port(), "rival's"));
            EXPECT_EQ(rival.read(), "rival's");
        }
        {
            // Kuvo came first: the other program cannot bind its port.
            const SocketHandle s = openAdopted();
            Rival rival;
            EXPECT_FALSE(rival.bind(c.family, portOf(s), c.reuseAddress, c.reusePort));
            ASSERT_TRUE(peer.sendTo(portOf(s), "Kuvo's"));
            auto got = collect(s, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, "Kuvo's");
            EXPECT_EQ(Kuvoclose(s), 1);
        }
    }
}

TEST_F(RegistryTest, ClosePortOutsideThePortRangeMatchesNothing) {
    const SocketHandle s = openAdopted();
    const int port = portOf(s);
    for (int p : {-1, 65536, 70000, port + 65536, port - 65536, INT_MIN, INT_MAX})
        EXPECT_EQ(KuvoclosePort(p), 0) << p;
    EXPECT_TRUE(isRegistered(s));
}

TEST_F(RegistryTest, CloseAllWhileRunning) {
    EXPECT_EQ(KuvocloseALL(), 0);   // nothing to close

    std::vector<SocketHandle> sockets = {openAdopted(), openAdopted(), openAdopted()};
    Peer peer;
    ASSERT_TRUE(peer.sendTo(portOf(sockets[1]), "queued"));
    ASSERT_TRUE(waitQueued(sockets[1], 1));
    std::vector<uint16_t> ports;
    for (SocketHandle s : sockets) ports.push_back(portOf(s));

    EXPECT_EQ(KuvocloseALL(), 0);
    Collector c;
    EXPECT_TRUE(c.receive(sockets[1]));
    EXPECT_TRUE(c.messages.empty()) << "queued messages are dropped at once";
    for (uint16_t p : ports) EXPECT_TRUE(waitPortFree(p)) << p;
    EXPECT_TRUE(waitUntil([] {
        EngineLock lock(internals(engine()).mutex());
        return internals(engine()).receiveTable().empty();
    }));
}

TEST_F(RegistryTest, StoppedReceiverKeepsRegisteredSocketsOpen) {
    const SocketHandle withMessage = openAdopted(), other = openAdopted();
    Peer peer;
    ASSERT_TRUE(peer.sendTo(portOf(withMessage), "queued"));
    ASSERT_TRUE(waitQueued(withMessage, 1));
    ASSERT_TRUE(stopReceiver());
    const SocketHandle waiting = Kuvoinit(0);
    ASSERT_NE(waiting, invalidSocket);
    const uint16_t waitingPort = portOf(waiting), registeredPort = portOf(withMessage);

    // Two closes of one handle leave one request.
    EXPECT_EQ(Kuvoclose(other), 1);
    EXPECT_EQ(Kuvoclose(other), 1);
    {
        EngineLock lock(internals(engine()).mutex());
        EXPECT_EQ(internals(engine()).shared().closeRequests.size(), 1u);
        EXPECT_TRUE(internals(engine()).shared().closeRequests.contains(other));
    }

    // Refused without a running receiver, after closing the waiting socket and
    // dropping every queued message.
    EXPECT_EQ(KuvocloseALL(), -1);
    EXPECT_TRUE(portIsFree(waitingPort));
    EXPECT_FALSE(portIsFree(registeredPort));
    EXPECT_TRUE(isRegistered(withMessage));
    EXPECT_EQ(queuedCount(withMessage), 0u);
}

TEST_F(RegistryTest, HundredsOfSocketsAllReceiveAndAllClose) {
    constexpr size_t kSockets = 300;
    std::vector<SocketHandle> sockets;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < kSockets; ++i) {
        sockets.push_back(openAdopted());
        ASSERT_NE(sockets.back(), invalidSocket) << "socket " << i;
        ports.push_back(portOf(sockets.back()));
    }
    Peer peer;
    for (size_t i = 0; i < kSockets; ++i) ASSERT_TRUE(peer.sendTo(ports[i], "to " + std::to_string(i)));
    for (size_t i = 0; i < kSockets; ++i) {
        auto got = collect(sockets[i], 1);
        ASSERT_EQ(got.size(), 1u) << "socket " << i << " received nothing";
        EXPECT_EQ(got[0].data, "to " + std::to_string(i));
    }

    // Every socket gets its close request in one call; the test waits on the
    // registry (which the receiver empties as it closes), not on the ports,
    // which other programs on the machine may take as soon as they are free.
    EXPECT_EQ(KuvocloseALL(), 0);
    EXPECT_TRUE(waitUntil(
        [] {
            EngineLock lock(internals(engine()).mutex());
            return internals(engine()).receiveTable().empty();
        },
        10s));
    size_t stillBound = 0;
    for (uint16_t p : ports) stillBound += portIsFree(p) ? 0 : 1;
    EXPECT_LE(stillBound, 2u) << "ports still bound after every socket was retired";
    EXPECT_EQ(internals(engine()).rx().watchSet.size(), 1u) << "only the wake socket stays watched";
}

TEST_F(RegistryTest, FailedOpenLeavesTheErrorCodeAndNoDescriptor) {
    Peer blocker(AF_INET6, 0, /*anyAddress=*/true);
    ASSERT_TRUE(blocker.ok());
    ensureEngine();
    const size_t descriptors = settledDescriptors();
    EXPECT_EQ(Kuvoinit(blocker.port()), invalidSocket);
    EXPECT_EQ(lastSocketError(), platform::kErrorAddressInUse);
    EXPECT_TRUE(noDescriptorLeft(descriptors));
}

// Options from callers of every header version: a smaller size keeps the
// defaults of the fields it leaves out; a size the library does not know
// or a value out of range opens nothing and says why.
TEST_F(RegistryTest, OptionsAreReadUpToTheCallersSizeAndCheckedForRange) {
    ensureEngine();
    struct Case {
        const char* what;
        void (*change)(KuvoOptions&);
        bool opens;
        bool recovery;
    };
    const Case cases[] = {
        {"defaults", [](KuvoOptions&) {}, true, true},
        {"recovery off", [](KuvoOptions& o) { o.recovery = 0; }, true, false},
        {"older caller: size and recovery only",
         [](KuvoOptions& o) { o.size = 16; o.recovery = 0; o.sharePort = 7; }, true, false},
        {"size too small", [](KuvoOptions& o) { o.size = 4; }, false, false},
        {"size larger than known", [](KuvoOptions& o) { o.size = sizeof o + 8; }, false, false},
        {"recovery 2", [](KuvoOptions& o) { o.recovery = 2; }, false, false},
        {"ttl 256", [](KuvoOptions& o) { o.multicastTtl = 256; }, false, false},
        {"ttl -2", [](KuvoOptions& o) { o.multicastTtl = -2; }, false, false},
        {"loopback 2", [](KuvoOptions& o) { o.multicastLoopback = 2; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KuvoOptions o;
        KuvoDefaultOptions(&o);
        c.change(o);
        const size_t descriptors = settledDescriptors();
        const SocketHandle s = KuvoinitWith(0, &o);
        if (!c.opens) {
            EXPECT_EQ(s, invalidSocket);
            EXPECT_EQ(lastSocketError(), platform::kErrorInvalid);
            EXPECT_TRUE(noDescriptorLeft(descriptors));
            continue;
        }
        ASSERT_NE(s, invalidSocket);
        {
            EngineLock lock(internals(engine()).mutex());
            EXPECT_EQ(internals(engine()).shared().statsTable.at(s).recovery, c.recovery);
        }
        EXPECT_EQ(Kuvoclose(s), 1);
    }
    const SocketHandle s = KuvoinitWith(0, nullptr);
    ASSERT_NE(s, invalidSocket) << "null options are the defaults";
    EXPECT_EQ(Kuvoclose(s), 1);
}

}  // namespace
}  // namespace kuvo::test
