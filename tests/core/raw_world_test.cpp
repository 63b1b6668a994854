// Kuvo among programs that do not speak its format: datagrams of any length
// arrive whole, raw sends go out exactly as given, and sockets join multicast
// groups, share a port and send to broadcast addresses. Unicast on loopback;
// groups and broadcast only inside a network namespace of the test's own.
#include "private_network.h"
#include "test_support.h"

namespace kuvo::test {
namespace {

constexpr const char* kGroup4 = "239.255.42.99";
constexpr const char* kGroup6 = "ff15::4b75";

KuvoOptions optionsWith(uint64_t KuvoOptions::*flag) {
    KuvoOptions o;
    KuvoDefaultOptions(&o);
    if (flag != nullptr) o.*flag = 1;
    return o;
}

SocketHandle openAdoptedWith(uint16_t port, const KuvoOptions& options) {
    SocketHandle s = KuvoinitWith(port, &options);
    EXPECT_NE(s, invalidSocket) << "error " << lastSocketError();
    if (s != invalidSocket) {
        EXPECT_TRUE(waitRegistered(s));
    }
    return s;
}

int rawSend(SocketHandle s, const char* ip, uint16_t port, const std::string& bytes) {
    return KuvosendDatagram(s, ip, port, bytes.data(), int(bytes.size()));
}

// The datagrams of the socket's queue, until `probe` arrives.
std::vector<std::string> messagesUntil(SocketHandle s, const std::string& probe) {
    std::vector<std::string> out;
    for (auto& m : collectUntil(s, probe)) out.push_back(std::move(m.data));
    return out;
}

// Equality of message lists that names only their lengths when they differ.
::testing::AssertionResult sameMessages(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    auto lengths = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& m : v) out += std::to_string(m.size()) + " ";
        return out;
    };
    return ::testing::AssertionFailure() << "got messages of " << lengths(got) << "bytes, expected "
                                         << lengths(expected);
}

// True when nothing waits for the socket: no queued message and nothing the
// receiver thread has still to read.
bool nothingFor(SocketHandle s) {
    KuvoStats st;
    return Kuvostats(s, &st) == 1 && st.queuedMessages == 0 && !waitReadable(RawSocket(s), 0);
}

TEST_F(EngineTest, ForeignLengthsArriveWholeAndGoBackExactly) {
    const SocketHandle s = openAdopted();
    Peer peer;
    ASSERT_TRUE(peer.ok());
    std::vector<std::string> sent;
    // 1024 bytes without the control magic is a message like any other.
    for (size_t n : {1001, 1024, 1042, 1044, 1206, 1600, 9000, 65507}) sent.push_back(pattern(n, uint32_t(n), true));
    ASSERT_TRUE(peer.sendAll(portOf(s), sent));
    ASSERT_TRUE(peer.sendTo(portOf(s), "probe"));
    const auto got = collectUntil(s, "probe");
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(sent[i].size());
        EXPECT_TRUE(got[i].data == sent[i]);
        EXPECT_EQ(rawSend(s, got[i].address.c_str(), got[i].port, got[i].data), int(sent[i].size()));
        auto back = peer.receive();
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(back->bytes == sent[i]);
    }
}

TEST_F(EngineTest, LargeForeignDatagramsAreHeldToTheQueueCaps) {
    // Room for three of them on the socket: the fourth and fifth are
    // discarded and counted, and the queue holds what it says.
    const std::string datagram = pattern(65507, 5);
    const uint64_t cost =
        DeliveryQueue::costOf(*ReceivedMessage::createWhole(reinterpret_cast<const uint8_t*>(datagram.data()),
                                                            uint32_t(datagram.size()), 0));
    ReceiveLimits limits = ReceiveLimits::forMachine(0);
    limits.queueBytesPerSocket = 3 * cost + cost / 2;
    limitsForTests = &limits;
    const SocketHandle s = openAdopted();
    limitsForTests = nullptr;
    Peer peer;
    for (uint64_t sent = 1; sent <= 5; ++sent) {
        ASSERT_TRUE(peer.sendTo(portOf(s), datagram));
        ASSERT_TRUE(waitUntil([&] {
            KuvoStats st;
            return Kuvostats(s, &st) == 1 && st.queuedMessages + st.messagesDiscarded == sent;
        }));
    }
    KuvoStats st;
    ASSERT_EQ(Kuvostats(s, &st), 1);
    EXPECT_EQ(st.queuedMessages, 3u);
    EXPECT_EQ(st.queuedBytes, 3 * datagram.size());
    EXPECT_EQ(st.messagesDiscarded, 2u);
    const auto got = collect(s, 3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& m : got) EXPECT_TRUE(m.data == datagram);
}

TEST_F(EngineTest, RawSendsAreOneDatagramOfExactlyTheBytes) {
    const SocketHandle s = openAdopted();
    Peer v4, v6(AF_INET6);
    ASSERT_TRUE(v4.ok() && v6.ok());
    for (size_t n : {0, 1, 509, 1000, 1001, 1043, 1600, 65507}) {
        SCOPED_TRACE(n);
        const std::string bytes = pattern(n, uint32_t(n), true);
        for (const Peer* peer : {&v4, &v6}) {
            EXPECT_EQ(rawSend(s, peer->loopbackText(), peer->port(), bytes), int(n));
            auto got = peer->receive();
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(got->bytes == bytes);
            EXPECT_EQ(got->port, portOf(s));
        }
    }
    // Too long for one datagram: refused, nothing sent, the socket works on.
    EXPECT_EQ(rawSend(s, "127.0.0.1", v4.port(), std::string(65508, 'x')), -1);
    EXPECT_EQ(lastSocketError(), platform::kErrorMessageSize);
    EXPECT_EQ(KuvosendDatagram(s, "no address", v4.port(), "x", 1), -1);
    EXPECT_EQ(lastSocketError(), platform::kErrorInvalid);
    EXPECT_EQ(rawSend(s, "127.0.0.1", v4.port(), "after"), 5);
    auto got = v4.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "after");
}

TEST_F(EngineTest, BadMembershipRequestsFailAndTheSocketKeepsWorking) {
    const SocketHandle s = openAdopted();
    struct Case {
        const char* what;
        int (*call)(uint64_t, const char*, const char*);
        const char* group;
        const char* interfaceAddress;
        int error;   // 0: succeeds
    };
    const Case cases[] = {
        {"unicast address as group", Kuvojoin, "10.0.0.1", nullptr, platform::kErrorInvalid},
        {"IPv6 unicast address as group", Kuvojoin, "fd00::1", nullptr, platform::kErrorInvalid},
        {"no address at all", Kuvojoin, "group", nullptr, platform::kErrorInvalid},
        {"interface text no address", Kuvojoin, kGroup4, "eth0", platform::kErrorAddressUnavailable},
        {"no interface has the address", Kuvojoin, kGroup4, "10.99.99.99", platform::kErrorAddressUnavailable},
        {"leaving a group never joined", Kuvoleave, kGroup4, "127.0.0.1", platform::kErrorAddressUnavailable},
        {"joining", Kuvojoin, kGroup4, "127.0.0.1", 0},
        {"joining twice", Kuvojoin, kGroup4, "127.0.0.1", platform::kErrorAddressInUse},
        {"leaving", Kuvoleave, kGroup4, "127.0.0.1", 0},
        {"leaving twice", Kuvoleave, kGroup4, "127.0.0.1", platform::kErrorAddressUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::setLastError(0);
        EXPECT_EQ(c.call(s, c.group, c.interfaceAddress), c.error == 0 ? 0 : -1);
        if (c.error != 0) {
            EXPECT_EQ(lastSocketError(), c.error);
        }
    }
    EXPECT_EQ(Kuvojoin(uint64_t(s) + 1000, kGroup4, nullptr), -1);
    EXPECT_EQ(lastSocketError(), platform::kErrorNotSocket);

    Peer peer;
    ASSERT_TRUE(peer.sendTo(portOf(s), "still here"));
    EXPECT_EQ(collect(s, 1).size(), 1u);
}

TEST_F(EngineTest, OnlySharingSocketsShareAPort) {
    const KuvoOptions shared = optionsWith(&KuvoOptions::sharePort);
    const SocketHandle first = openAdoptedWith(0, shared);
    EXPECT_NE(KuvoinitWith(portOf(first), &shared), invalidSocket);
    // Refused with "address in use" (Windows: "access denied" when the
    // holder keeps its port exclusively).
    auto refused = [] {
        const int code = lastSocketError();
        return code == platform::kErrorAddressInUse || code == platform::kErrorAccess;
    };
    EXPECT_EQ(Kuvoinit(portOf(first)), invalidSocket);
    EXPECT_TRUE(refused()) << lastSocketError();
    const SocketHandle alone = openAdopted();
    EXPECT_EQ(KuvoinitWith(portOf(alone), &shared), invalidSocket);
    EXPECT_TRUE(refused()) << lastSocketError();
}

// ------------------------------------------------ in a network of its own

class PrivateNetworkTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (!enterPrivateNetwork()) GTEST_SKIP() << "no network namespace can be made here";
    }
};

TEST_F(PrivateNetworkTest, SharingSocketsBothReceiveAGroupUntilTheyLeave) {
    for (const char* group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        const KuvoOptions shared = optionsWith(&KuvoOptions::sharePort);
        const SocketHandle a = openAdoptedWith(0, shared);
        const uint16_t port = portOf(a);
        const SocketHandle b = openAdoptedWith(port, shared);
        const SocketHandle sender = openAdopted();
        ASSERT_EQ(Kuvojoin(a, group, nullptr), 0) << lastSocketError();
        ASSERT_EQ(Kuvojoin(b, group, nullptr), 0) << lastSocketError();

        // Every send form reaches every member; a fragmented value is put
        // together at each.
        const std::string big = pattern(5000, 7, true);
        EXPECT_EQ(KuvosendBytes(sender, group, port, big.data(), int(big.size())), int(big.size()));
        // (A raw datagram of a foreign length within one IP packet: the
        // system's copies of IP fragments do not survive the link that is down.)
        EXPECT_EQ(rawSend(sender, group, port, std::string(1200, 'r')), 1200);
        EXPECT_EQ(Kuvosend(sender, group, port, "both"), 4);
        const std::vector<std::string> expected = {big, std::string(1200, 'r')};
        EXPECT_TRUE(sameMessages(messagesUntil(a, "both"), expected));
        EXPECT_TRUE(sameMessages(messagesUntil(b, "both"), expected));

        // Wine's sockets get an IPv6 group's datagrams whether they joined it
        // or not (Linux's default for the sockets of a port, which Wine does
        // not switch off for IPv6 as it does for IPv4): leaving shows nothing.
        if (underWine() && group == kGroup6) {
            EXPECT_EQ(Kuvoleave(a, group, nullptr), 0);
            EXPECT_EQ(Kuvoleave(b, group, nullptr), 0);
            releaseUDP();
            continue;
        }
        // The system hands a group's datagram to all members at once: once
        // one member has it, another that does not never will.
        ASSERT_EQ(Kuvoleave(a, group, nullptr), 0);
        EXPECT_EQ(Kuvosend(sender, group, port, "b only"), 6);
        EXPECT_TRUE(messagesUntil(b, "b only").empty());
        EXPECT_TRUE(nothingFor(a));

        ASSERT_EQ(Kuvoleave(b, group, nullptr), 0);
        ASSERT_EQ(Kuvojoin(a, group, nullptr), 0);
        EXPECT_EQ(Kuvosend(sender, group, port, "a again"), 7);
        EXPECT_TRUE(messagesUntil(a, "a again").empty());
        EXPECT_TRUE(nothingFor(b));
        EXPECT_EQ(KuvocloseALL(), 0);
        releaseUDP();
    }
}

TEST_F(PrivateNetworkTest, BroadcastSendsNeedTheOption) {
    const SocketHandle receiver = openAdopted();
    const uint16_t port = portOf(receiver);
    const SocketHandle plain = openAdopted();
    const SocketHandle broadcaster = openAdoptedWith(0, optionsWith(&KuvoOptions::broadcast));
    for (const char* address : {"255.255.255.255", kPrivateBroadcast}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(Kuvosend(plain, address, port, "refused"), -1);
        EXPECT_EQ(lastSocketError(), platform::kErrorAccess);
        EXPECT_EQ(rawSend(plain, address, port, "refused"), -1);
        EXPECT_EQ(lastSocketError(), platform::kErrorAccess);

        const std::string big = pattern(3000, 3);
        EXPECT_EQ(KuvosendBytes(broadcaster, address, port, big.data(), int(big.size())), 3000);
        EXPECT_EQ(rawSend(broadcaster, address, port, "raw"), 3);
        EXPECT_EQ(Kuvosend(broadcaster, address, port, "probe"), 5);
        EXPECT_TRUE(sameMessages(messagesUntil(receiver, "probe"), {big, "raw"}));
    }
    // The refusals left the plain socket working.
    EXPECT_EQ(Kuvosend(plain, kPrivateAddress, port, "unicast"), 7);
    EXPECT_TRUE(messagesUntil(receiver, "unicast").empty());
}

TEST_F(PrivateNetworkTest, MulticastLoopbackAndHopLimit) {
    const SocketHandle member = openAdopted();
    const uint16_t port = portOf(member);
    ASSERT_EQ(Kuvojoin(member, kGroup4, kPrivateAddress), 0);
    ASSERT_EQ(Kuvojoin(member, kGroup6, kPrivateAddress6), 0);
    KuvoOptions quiet;
    KuvoDefaultOptions(&quiet);
    quiet.multicastLoopback = 0;
    quiet.multicastTtl = 7;
    const SocketHandle silent = openAdoptedWith(0, quiet);
    KuvoOptions loud;
    KuvoDefaultOptions(&loud);
    loud.multicastLoopback = 1;
    const SocketHandle heard = openAdoptedWith(0, loud);
    for (const char* group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        EXPECT_EQ(Kuvosend(silent, group, port, "not looped back"), 15);
        EXPECT_EQ(Kuvosend(heard, group, port, "looped back"), 11);
        EXPECT_TRUE(messagesUntil(member, "looped back").empty());
    }
#if !defined(_WIN32)
    int ttl = 0, hops = 0;
    socklen_t size = sizeof ttl;
    ASSERT_EQ(::getsockopt(int(silent), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size), 0);
    size = sizeof hops;
    ASSERT_EQ(::getsockopt(int(silent), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &size), 0);
    EXPECT_EQ(ttl, 7);
    EXPECT_EQ(hops, 7);
#endif
}

}  // namespace
}  // namespace kuvo::test
