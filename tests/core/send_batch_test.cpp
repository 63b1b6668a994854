// Batched sends: whichever way the system takes a batch of fragments
// (segmentation offload, many datagrams per call, one per call, a few at a
// time), the same datagrams reach the wire in the same order, and a full send
// buffer is retried per batch as it is per fragment.
#include "test_support.h"

namespace kuvo::test {
namespace {

using platform::SendPath;

// Names the first datagram that differs instead of printing kilobytes.
void expectSame(const std::vector<Datagram>& got, const std::vector<std::string>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(got[i].bytes == want[i]) << "datagram " << i << " of " << want.size() << " differs";
}

uint64_t sendsOn(SendPath p) { return platform::testSeam().sendsByPath[int(p)].load(); }

// Sends made on `p` or a slower path: a system that lacks `p` itself (as
// Windows lacks many-datagram sends) steps further down.
uint64_t sendsFrom(SendPath p) {
    uint64_t n = 0;
    for (int k = int(p); k <= int(SendPath::Single); ++k) n += sendsOn(SendPath(k));
    return n;
}

class SendBatchTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        sender = Kuvoinit(0);
        ASSERT_NE(sender, invalidSocket);
        // Every path is under test here, segmentation offload included.
        internals(ensureEngine()).setFirstSendPath(SendPath::Segmented);
    }
    void TearDown() override {
        auto& seam = platform::testSeam();
        seam.refuseSegmentation = false;
        seam.refuseMultiple = false;
        seam.sendsBlocked = 0;
        seam.sendBatchLimit = 0;
        EngineTest::TearDown();
    }
    // Sends the message and checks every datagram the peer receives.
    void sendAndCompare(const Peer& peer, const std::string& message) {
        ASSERT_EQ(KuvosendBytes(sender, peer.loopbackText(), peer.port(), message.data(), int(message.size())),
                  int(message.size()));
        const auto got = peer.receiveMany((message.size() + 999) / 1000);
        ASSERT_FALSE(got.empty());
        expectSame(got, datagramsOf(message, got[0].bytes.substr(1011, 32)));
        expectProbeNext(sender, peer);   // no datagram beyond the message
    }
    SocketHandle sender = invalidSocket;
};

TEST_F(SendBatchTest, EveryPathPutsTheSameDatagramsOnTheWire) {
    struct Case {
        const char* name;
        bool refuseSegmentation;
        bool refuseMultiple;
        int batchLimit;
        SendPath expected;   // the fastest path that may carry the sends
    };
    const Case cases[] = {
        {"segmentation refused", true, false, 0, SendPath::Multiple},
        {"segmentation and multiple sends refused", true, true, 0, SendPath::Single},
        {"system takes five at a time", false, false, 5, SendPath::Segmented},
        {"system takes one at a time", false, false, 1, SendPath::Multiple},
        {"as the system offers", false, false, 0, SendPath::Segmented},
    };
    // Two fragments, a full batch, one past a batch with a short last
    // fragment, and several batches in base64url numbering.
    const size_t sizes[] = {1001, 62000, 63001, 130500};
    auto& seam = platform::testSeam();
    for (int family : {AF_INET, AF_INET6}) {
        Peer peer(family);
        ASSERT_TRUE(peer.ok());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (family == AF_INET ? " to 127.0.0.1" : " to ::1"));
            seam.refuseSegmentation = c.refuseSegmentation;
            seam.refuseMultiple = c.refuseMultiple;
            seam.sendBatchLimit = c.batchLimit;
            const SendPath faster = c.expected == SendPath::Segmented ? c.expected : SendPath(int(c.expected) - 1);
            const uint64_t fasterBefore = sendsOn(faster);
            const uint64_t expectedBefore = sendsFrom(c.expected);
            for (size_t size : sizes) {
                SCOPED_TRACE(std::to_string(size) + " bytes");
                sendAndCompare(peer, pattern(size, uint32_t(size), true));
            }
            // A refused path carries nothing. Where the system itself lacks
            // segmentation offload the other cases fall back as well; there
            // the datagrams are what count.
            if (c.expected != SendPath::Segmented) {
                EXPECT_EQ(sendsOn(faster), fasterBefore);
                EXPECT_GT(sendsFrom(c.expected), expectedBefore);
            }
        }
    }
}

TEST_F(SendBatchTest, DatagramsOfUnequalLengthAreNeverCutByTheSystem) {
    // Segmentation cuts at the first datagram's length: a batch that does not
    // fit that shape must go another way, and arrive as given.
    const std::vector<std::vector<size_t>> batches = {
        {1043, 1043, 1043}, {1043, 1043, 500}, {1043, 1043, 1050}, {500, 1043, 1043}, {1043}, {1, 1, 1, 1},
    };
    Peer peer;
    ASSERT_TRUE(peer.ok());
    Endpoint to{};
    ASSERT_TRUE(parseAddressText("127.0.0.1", to.address));
    to.port = peer.port();
    for (const auto& lengths : batches) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        std::vector<std::string> want;
        std::vector<platform::OutgoingDatagram> out;
        for (size_t n : lengths) want.push_back(pattern(n, uint32_t(want.size() + n)));
        for (const auto& w : want) {
            const size_t half = w.size() / 2;   // two ranges, an empty one between
            out.push_back({{{w.data(), half}, {nullptr, 0}, {w.data() + half, w.size() - half}}});
        }
        SendPath path = SendPath::Segmented;
        ASSERT_EQ(platform::sendDatagrams(sender, out.data(), out.size(), to, path), long(out.size()));
        expectSame(peer.receiveMany(want.size()), want);
        expectProbeNext(sender, peer);
    }
}

TEST_F(SendBatchTest, FullSendBufferIsRetriedTwentyTimesPerBatch) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    auto& seam = platform::testSeam();
    const std::string message = pattern(130500);
    seam.sendsBlocked = 20;   // the 21st attempt finds room
    sendAndCompare(peer, message);
    EXPECT_EQ(seam.sendsBlocked.load(), 0);

    seam.sendsBlocked = 21;   // no room in 21 attempts: the send fails
    EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", peer.port(), message.data(), int(message.size())), -1);
    EXPECT_EQ(seam.sendsBlocked.load(), 0);
    expectProbeNext(sender, peer);   // nothing of the failed send went out

    // After a refused send the socket sends again.
    sendAndCompare(peer, message);
}

}  // namespace
}  // namespace kuvo::test
