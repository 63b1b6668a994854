// Coalesced reads: where the system joins equal-size datagrams of one sender
// into one read, the engine splits the read where it lies and takes each
// segment as the datagram it was. The reads are made by sending with
// segmentation offload on loopback, which a socket with coalesced reads
// receives as one read.
#include "test_support.h"

#if defined(__linux__)
#include <netinet/udp.h>
#include <sys/uio.h>
#endif

namespace kuvo::test {
namespace {

#if defined(__linux__) && defined(UDP_SEGMENT)

// Sends the datagrams as one segmented send: all but the last must have the
// first one's length. False when the system refuses such sends.
bool sendSegmented(const Peer& peer, uint16_t port, const std::vector<std::string>& datagrams) {
    std::string joined;
    for (const auto& d : datagrams) joined += d;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    iovec iov{joined.data(), joined.size()};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = uint16_t(datagrams.front().size());
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    return ::sendmsg(peer.fd(), &m, 0) == ssize_t(joined.size());
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> slice(const std::vector<std::string>& v, size_t from, size_t to) {
    return {v.begin() + long(from), v.begin() + long(to)};
}

TEST_F(EngineTest, CoalescedReadsAreSplitIntoTheirDatagrams) {
    const std::string a = pattern(1500, 1), b = pattern(2500, 2), c = pattern(4200, 3);
    const std::string whole = pattern(600, 4);
    const auto fa = datagramsOf(a, kIdA), fb = datagramsOf(b, kIdB), fc = datagramsOf(c, kIdA);
    std::vector<std::string> smalls;
    for (int i = 0; i < 150; ++i) smalls.push_back(pattern(100, uint32_t(100 + i)));
    const std::string cutFragment = fa[0].substr(0, 1042);

    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> sends;   // each one segmented send
        std::vector<std::string> expected;
        uint64_t dropped;
    };
    const Case cases[] = {
        {"fragments of two messages in one read", {join(fa, fb)}, {a, b}, 0},
        {"one message across two reads", {slice(fc, 0, 2), slice(fc, 2, 5)}, {c}, 0},
        {"a shorter whole message last", {join(fa, {whole})}, {a, whole}, 0},
        {"a one-byte message last", {join(fb, {"x"})}, {b, "x"}, 0},
        {"a foreign length last is a message of its own", {join(fa, {cutFragment})}, {a, cutFragment}, 0},
        {"more complete messages than a batch holds",
         {slice(smalls, 0, 60), slice(smalls, 60, 120), slice(smalls, 120, 150)}, smalls, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const SocketHandle s = openAdopted();
        ASSERT_TRUE(stopReceiver());
        Peer peer;
        ASSERT_TRUE(peer.ok());
        for (const auto& send : k.sends) {
            if (!sendSegmented(peer, portOf(s), send)) GTEST_SKIP() << "this system refuses segmented sends";
        }
        const uint64_t coalescedBefore = platform::testSeam().coalescedReads.load();
        UdpEngine& e = engine();
        for (size_t i = 0; i < k.sends.size(); ++i) {
            internals(e).signalWake();
            ASSERT_TRUE(internals(e).receiverPass());
        }
        if (platform::testSeam().coalescedReads.load() == coalescedBefore)
            GTEST_SKIP() << "this system does not coalesce reads";
        Collector got;
        ASSERT_TRUE(got.receive(s));
        std::vector<std::string> data;
        for (auto& m : got.messages) {
            EXPECT_EQ(m.address, "127.0.0.1");
            EXPECT_EQ(m.port, peer.port());
            data.push_back(std::move(m.data));
        }
        EXPECT_EQ(data, k.expected);
        KuvoStats st{};
        ASSERT_EQ(Kuvostats(s, &st), 1);
        size_t datagrams = 0;
        for (const auto& send : k.sends) datagrams += send.size();
        EXPECT_EQ(st.datagramsReceived, datagrams) << "a coalesced read counts as its datagrams";
        EXPECT_EQ(st.datagramsDropped, k.dropped);
        releaseUDP();
    }
}

// Reads predict where a socket's next fragments go and put them straight
// into those slots. Whatever comes instead (a later index, a repeat, another
// message, another sender under the same id, a short fragment) is taken from
// where it landed: delivered values hold exactly their own bytes.
TEST_F(EngineTest, PredictedSlotsNeverKeepOtherBytes) {
    const std::string a = pattern(9500, 5), b = pattern(7300, 6), c = pattern(2500, 7), other = pattern(9500, 8);
    const auto fa = datagramsOf(a, kIdA), fb = datagramsOf(b, kIdB), fc = datagramsOf(c, kIdA);
    const auto fo = datagramsOf(other, kIdA);
    // A middle fragment of 500 bytes whose datagram carries 500 more: they
    // are padding, and the message holds zeros there.
    const std::string d0 = pattern(1000, 9), d1 = pattern(1000, 10), d2 = pattern(1000, 11), d3 = pattern(700, 12);
    const std::vector<std::string> fd = {
        fragment(d0, "999", "0000", "0004", kIdB), fragment(d1, "999", "0001", "0004", kIdB),
        fragment(d2, "499", "0002", "0004", kIdB), fragment(d3, "699", "0003", "0004", kIdB)};
    const std::string d = d0 + d1 + d2.substr(0, 500) + std::string(500, '\0') + d3;
    // Base64url fields: 31 fragments, the last of 500 bytes; a rival under
    // the same id; fragment 2 of g with a length field no sender writes.
    const std::string g = pattern(30500, 13), h = pattern(25000, 14);
    const auto fg = datagramsOf(g, kIdA), fh = datagramsOf(h, kIdA);
    auto g2With = [&](const char* length) { return fragment(g.substr(2000, 1000), length, "AAAC", "AAAf", kIdA); };

    struct Send {
        int peer;
        std::vector<std::string> datagrams;   // one segmented send
        bool single = false;                  // or one send each
        bool read = true;                     // the engine reads before the next send
    };
    struct Case {
        const char* name;
        std::vector<Send> sends;
        std::vector<std::string> expected;
        uint64_t dropped;
        int placed = -1;   // fragments read into their slots, when checked
    };
    const Case cases[] = {
        // The second read went to its slots.
        {"in order across reads", {{0, slice(fa, 0, 2)}, {0, slice(fa, 2, 10)}}, {a}, 0, 8},
        {"a later index first",
         {{0, slice(fa, 0, 2)}, {0, slice(fa, 5, 8)}, {0, slice(fa, 2, 5)}, {0, slice(fa, 8, 10)}}, {a}, 0},
        {"repeats of stored fragments", {{0, slice(fa, 0, 3)}, {0, slice(fa, 1, 6)}, {0, slice(fa, 6, 10)}}, {a}, 2},
        {"two messages in one read", {{0, slice(fa, 0, 2)}, {0, join(slice(fa, 2, 10), slice(fb, 0, 3))},
                                      {0, slice(fb, 3, 8)}}, {a, b}, 0},
        {"another sender under the same id",
         {{0, slice(fa, 0, 2)}, {1, slice(fo, 0, 4)}, {0, slice(fa, 2, 10)}, {1, slice(fo, 4, 10)}}, {a, other}, 0},
        {"a new message under the same id within a read", {{0, slice(fa, 0, 2)}, {0, join(slice(fa, 2, 4), fc)}}, {c}, 0},
        {"a short fragment read into its slot", {{0, slice(fd, 0, 2)}, {0, slice(fd, 2, 4)}}, {d}, 0, 2},
        {"base64url fields across reads, a short last fragment", {{0, slice(fg, 0, 2)}, {0, slice(fg, 2, 31)}},
         {g}, 0, 29},
        {"base64url repeats of stored fragments", {{0, slice(fg, 0, 3)}, {0, slice(fg, 1, 6)}, {0, slice(fg, 6, 31)}},
         {g}, 2},
        {"base64url, a new message under the same id within a read",
         {{0, slice(fg, 0, 2)}, {0, join(slice(fg, 2, 4), fh)}}, {h}, 0},
        {"predicted fields with a malformed length",
         {{0, slice(fg, 0, 2)}, {0, {g2With("999")}}, {0, {g2With("APo")}}, {0, {g2With("aAE")}},
          {0, {g2With("A*E")}}, {0, slice(fg, 2, 31), true}}, {g}, 4, 33},   // each read to the predicted slot
        // Datagrams read one each, a batch of reads at a time.
        {"single datagrams in order", {{0, slice(fa, 0, 1), true}, {0, slice(fa, 1, 10), true}}, {a}, 0, 9},
        {"single datagrams, a later one first",
         {{0, slice(fa, 0, 1), true}, {0, join({fa[3], fa[1], fa[2]}, slice(fa, 4, 10)), true}}, {a}, 0},
        {"single datagrams of two senders interleaved",
         {{0, slice(fa, 0, 1), true},
          {1, slice(fo, 0, 1), true, false}, {0, slice(fa, 1, 3), true, false}, {1, slice(fo, 1, 6), true, false},
          {0, slice(fa, 3, 10), true, false}, {1, slice(fo, 6, 10), true}},
         {a, other}, 0},
        {"single datagrams, a repeat and a new message under the same id",
         {{0, slice(fa, 0, 2), true}, {0, join(slice(fa, 1, 3), fc), true}}, {c}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const SocketHandle s = openAdopted();
        ASSERT_TRUE(stopReceiver());
        Peer peers[2];
        ASSERT_TRUE(peers[0].ok() && peers[1].ok());
        UdpEngine& e = engine();
        const uint64_t placedBefore = internals(e).placedFragments();
        for (const auto& send : k.sends) {
            const bool one = send.single || send.datagrams.size() == 1;
            const bool sent = one ? peers[send.peer].sendAll(portOf(s), send.datagrams)
                                  : sendSegmented(peers[send.peer], portOf(s), send.datagrams);
            if (!sent) GTEST_SKIP() << "this system refuses segmented sends";
            if (!send.read) continue;
            internals(e).signalWake();
            ASSERT_TRUE(internals(e).receiverPass());
        }
        Collector got;
        ASSERT_TRUE(got.receive(s));
        std::vector<std::string> data;
        for (auto& m : got.messages) data.push_back(std::move(m.data));
        EXPECT_EQ(data, k.expected);
        KuvoStats st{};
        ASSERT_EQ(Kuvostats(s, &st), 1);
        EXPECT_EQ(st.datagramsDropped, k.dropped);
        if (k.placed >= 0) {
            EXPECT_EQ(internals(e).placedFragments() - placedBefore, uint64_t(k.placed));
        }
        releaseUDP();
    }
}

#endif

}  // namespace
}  // namespace kuvo::test
