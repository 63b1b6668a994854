// Hostile traffic at small scale, against budgets made small for the tests:
// claims of huge messages from many ports, count switching, a flood nobody
// collects, and control datagrams from addresses that are no peer, for ids
// never sent, replayed or malformed. Memory is measured from /proc/self/status (resident set and page
// tables) with generous margins; legitimate messages sent meanwhile must
// arrive intact. The budgets' rules are also checked on an engine without
// receiver thread, where the test drives reassembly and queueing itself.
#include <memory>
#include <random>

#include "recovery/control_format.h"
#include "recovery/id_tag.h"
#include "test_support.h"

namespace kuvo::test {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// The sanitizers' allocators keep freed memory and add their own to every
// block: memory is measured only without them, and where /proc tells it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// Resident set plus page tables of this process.
size_t memoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t kb = 0, total = 0;
    while (status >> key)
        if ((key == "VmRSS:" || key == "VmPTE:") && status >> kb) total += kb * 1024;
    return total;
}

ReceiveLimits smallLimits() {
    ReceiveLimits l;
    l.partialBytes = 256 * kMiB;
    l.partialClaimBytes = 16 * kMiB;
    l.queueBytesPerSocket = 64 * kMiB;
    l.queueMessagesPerSocket = 100000;
    l.queueBytesTotal = 128 * kMiB;
    l.queueMessagesTotal = 200000;
    return l;
}

// Engines made in these tests get `limits`.
class LimitedEngineTest : public EngineTest {
protected:
    void SetUp() override {
        limitsForTests = &limits;
        EngineTest::SetUp();
    }
    void TearDown() override {
        EngineTest::TearDown();
        limitsForTests = nullptr;
    }
    ReceiveLimits limits = smallLimits();
};

// A fragment of a message claiming `count` fragments, in base64url numbers.
std::string claim(uint32_t index, uint32_t count, uint32_t id) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032X", id);
    return fragment(pattern(1000, id), "APn", fixedDigits(index, 4, true), fixedDigits(count, 4, true), hex);
}

// ------------------------------------------------------- through sockets

class HostileTrafficTest : public LimitedEngineTest {
protected:
    void SetUp() override {
        LimitedEngineTest::SetUp();
        s = openAdopted();
        port = portOf(s);
    }

    // Sends one datagram to the socket; after every bufferful, waits until
    // the receiver has taken what was sent, so that the system drops none
    // however loaded the machine.
    // After a failure it sends nothing more, so that the test ends soon.
    void send(const Peer& from, const std::string& datagram, size_t step = kBufferedDatagrams) {
        if (HasFatalFailure()) return;
        ASSERT_TRUE(from.sendTo(port, datagram));
        if (++sentDatagrams % step == 0) drain();
    }
    // Waits until the receiver has taken every datagram sent.
    void drain() {
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitUntil([&] { return datagramsTaken(s) >= sentDatagrams; }))
            << datagramsTaken(s) << " of " << sentDatagrams << " datagrams taken";
    }

    // Sends a legitimate message in its fragments and remembers it.
    void sendLegitimate(size_t size) {
        sent.push_back(pattern(size, uint32_t(sent.size() + 100)));
        char id[33];
        std::snprintf(id, sizeof id, "ABCDEF%026X", ++legitimateCount);
        for (const auto& d : datagramsOf(sent.back(), id)) send(legitimatePeer, d);
        drain();
    }
    // What was delivered is the legitimate messages sent since the last
    // check, intact and in order.
    void expectLegitimate(const std::vector<Delivered>& got) {
        EXPECT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < std::min(got.size(), sent.size()); ++i)
            EXPECT_TRUE(got[i].data == sent[i]) << "legitimate message " << i << " damaged";
        sent.clear();
    }
    // Every legitimate message arrived intact: a probe sent last from the
    // same peer comes after all of them.
    void expectLegitimateArrived() {
        const std::string probe = "probe";
        send(legitimatePeer, probe);
        expectLegitimate(collectUntil(s, probe));
    }
    // Partial messages processed so far: kept or evicted.
    static uint64_t claimsSeen() {
        const PartialLedger& partials = internals(engine()).rx().partials;
        return partials.messages() + partials.evicted();
    }

    SocketHandle s = invalidSocket;
    uint16_t port = 0;
    Peer legitimatePeer;
    uint32_t legitimateCount = 0;
    std::vector<std::string> sent;
    uint64_t sentDatagrams = 0;
};

TEST_F(HostileTrafficTest, ClaimsFromManyPortsStayWithinTheBudget) {
    constexpr size_t kPorts = 300, kRounds = 80;
    constexpr uint32_t kHugeCount = 4294967;   // almost 4 GiB each
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < kPorts; ++i) peers.push_back(std::make_unique<Peer>());
    const size_t before = memoryBytes();
    size_t peak = before;
    std::mt19937 random(7);
    uint64_t claims = 0;
    for (size_t round = 0; round < kRounds && !HasFatalFailure(); ++round) {
        for (size_t p = 0; p < kPorts; ++p, ++claims)
            send(*peers[p], claim(random() % kHugeCount, kHugeCount, uint32_t(round * kPorts + p)));
        if (round % 10 == 5) sendLegitimate(300000);
        drain();
        ASSERT_TRUE(waitUntil([&] { return claimsSeen() >= claims; })) << "claims lost before reassembly";
        peak = std::max(peak, memoryBytes());
    }
    expectLegitimateArrived();
    EXPECT_GT(internals(engine()).rx().partials.evicted(), 0u) << "the budget was never reached";
    KuvoStats stats;
    ASSERT_EQ(Kuvostats(s, &stats), 1);
    EXPECT_EQ(stats.messagesEvicted, internals(engine()).rx().partials.evicted());
    EXPECT_EQ(stats.partialMessages, internals(engine()).rx().partials.messages());
    EXPECT_LE(internals(engine()).rx().partials.claimBytes(), limits.partialClaimBytes);
    RecordProperty("claims", int(claims));
    RecordProperty("growth KiB", int((peak - before) / 1024));
    if (kMemoryMeasured) {
        EXPECT_LT(peak, before + limits.partialClaimBytes + 48 * kMiB)
            << "grew by " << (peak - before) / kMiB << " MiB for " << claims << " claims";
    }
}

TEST_F(HostileTrafficTest, CountSwitchingCostsWhatArrives) {
    constexpr uint32_t kIds = 10, kRounds = 40;
    Peer hostile;
    const size_t before = memoryBytes();
    size_t peak = before;
    std::mt19937 random(11);
    for (uint32_t round = 0; round < kRounds && !HasFatalFailure(); ++round) {
        // Each datagram claims another count for a pending id: a new message
        // of about 30 MB replaces the old one each time.
        for (uint32_t id = 0; id < kIds; ++id) send(hostile, claim(random() % 29999, round % 2 ? 30000 : 29999, id));
        if (round % 10 == 5) sendLegitimate(300000);
        const std::string probe = "round " + std::to_string(round);
        send(hostile, probe);
        expectLegitimate(collectUntil(s, probe));   // the receiver has taken the round
        peak = std::max(peak, memoryBytes());
    }
    sendLegitimate(300000);
    sendLegitimate(1000000);
    expectLegitimateArrived();
    EXPECT_LE(internals(engine()).rx().partials.messages(), kIds);
    RecordProperty("growth KiB", int((peak - before) / 1024));
    if (kMemoryMeasured) {
        EXPECT_LT(peak, before + 32 * kMiB) << "grew by " << (peak - before) / kMiB << " MiB";
    }
}

TEST_F(HostileTrafficTest, UncollectedFloodIsCappedAndItsMemoryReturns) {
    if (underWine()) GTEST_SKIP() << "Wine's sockets cannot follow a flood of 150,000 datagrams in time";
    constexpr uint64_t kSent = 150000;
    Peer hostile;
    const std::string datagram = pattern(100);
    const size_t before = memoryBytes();
    // Paced by the receiver in steps the smallest receive buffer holds: a
    // 100-byte datagram costs it 832 bytes where a fragment costs 2304.
    for (uint64_t i = 0; i < kSent && !HasFatalFailure(); ++i) send(hostile, datagram, 3 * kBufferedDatagrams);
    drain();
    ASSERT_FALSE(HasFatalFailure());
    KuvoStats read;
    ASSERT_EQ(Kuvostats(s, &read), 1);
    const uint64_t reached = read.datagramsReceived;
    auto processed = [] {
        EngineLock lock(internals(engine()).mutex());
        return internals(engine()).lockFree().queuedMessages + internals(engine()).shared().messagesDiscarded;
    };
    ASSERT_TRUE(waitUntil([&] { return processed() == reached; })) << processed() << " of " << reached << " queued";
    const size_t flooded = memoryBytes();
    const uint64_t cap = limits.queueMessagesPerSocket;
    ASSERT_GT(reached, cap) << "too few datagrams reached Kuvo to fill its queue";
    EXPECT_EQ(queuedCount(s), cap);
    KuvoStats stats;
    ASSERT_EQ(Kuvostats(s, &stats), 1);
    EXPECT_EQ(stats.messagesDiscarded, reached - cap);
    EXPECT_EQ(stats.queuedMessages, cap);
    EXPECT_EQ(stats.queuedBytes, cap * datagram.size());
    // A queued 100-byte message costs its payload and about 100 bytes more.
    RecordProperty("bytes per queued message", int((flooded - before) / cap));
    if (kMemoryMeasured) {
        EXPECT_LT(flooded, before + cap * 250 + 8 * kMiB) << "grew by " << (flooded - before) / kMiB << " MiB";
    }

    // Counted, not kept, so that only the engine's memory is measured.
    uint64_t collected = 0;
    auto count = [](const char*, uint32_t length, uint32_t, uint32_t, void* user) {
        *static_cast<uint64_t*>(user) += length == 100 ? 1 : 0;
        return true;
    };
    EXPECT_TRUE(Kuvorecv(s, UINT64_MAX, count, nullptr, nullptr, &collected));
    EXPECT_EQ(collected, cap);
    if (kMemoryMeasured) {
        EXPECT_LT(memoryBytes(), before + 8 * kMiB) << "memory not returned after collecting";
    }
}

// ------------------------------------------- the rules, driven directly

class BudgetRulesTest : public LimitedEngineTest {
protected:
    void SetUp() override {
        LimitedEngineTest::SetUp();
        e = engineWithoutReceiver(FakeClock::kEpochNow);
        if (!internals(e).rx().batch) internals(e).rx().batch = std::make_unique<ReceiveBatch>();
    }
    void TearDown() override {
        messages.clear();
        LimitedEngineTest::TearDown();
    }
    FragmentOutcome feed(const std::string& datagram) {
        std::memcpy(datagramBuffer, datagram.data(), 1043);
        datagramBuffer[1043] = 0;
        return internals(e).acceptFragment(messages, datagramBuffer);
    }
    bool holds(uint32_t id) const {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032X", id);
        return messages.count(Md5Digest::parseHex(hex)) != 0;
    }

    UdpEngine* e = nullptr;
    MessageTable messages;
    uint8_t datagramBuffer[wire::kDatagramBufferSize] = {};
};

TEST_F(BudgetRulesTest, TheLeastRecentlyStoredMessageIsEvictedFirst) {
    ASSERT_EQ(feed(claim(0, 100, 1)).kind, FragmentOutcome::Stored);
    const uint64_t one = internals(e).rx().partials.claimBytes();
    ASSERT_GT(one, 0u);
    internals(e).rx().partials.setLimits(UINT64_MAX, 3 * one + one / 2);
    ASSERT_EQ(feed(claim(0, 100, 2)).kind, FragmentOutcome::Stored);
    ASSERT_EQ(feed(claim(0, 100, 3)).kind, FragmentOutcome::Stored);
    ASSERT_EQ(feed(claim(1, 100, 1)).kind, FragmentOutcome::Stored);   // 1 is now the most recent
    ASSERT_EQ(feed(claim(0, 100, 4)).kind, FragmentOutcome::Stored);
    EXPECT_TRUE(holds(1));
    EXPECT_FALSE(holds(2)) << "the least recently stored message goes first";
    EXPECT_TRUE(holds(3));
    EXPECT_TRUE(holds(4));
    EXPECT_EQ(internals(e).rx().partials.evicted(), 1u);
    EXPECT_EQ(internals(e).rx().partials.messages(), 3u);
}

TEST_F(BudgetRulesTest, AMessageBeyondTheWholeBudgetIsGivenUpAndTheLedgerEmpties) {
    internals(e).rx().partials.setLimits(400000, UINT64_MAX);
    const auto tooLarge = datagramsOf(pattern(600000), kIdA);
    size_t stored = 0;
    for (const auto& d : tooLarge) {
        const FragmentOutcome o = feed(d);
        if (o.kind != FragmentOutcome::Stored) {
            EXPECT_EQ(o.kind, FragmentOutcome::Dropped);
            break;
        }
        ++stored;
    }
    EXPECT_LT(stored, tooLarge.size() - 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(internals(e).rx().partials.evicted(), 1u);
    EXPECT_EQ(internals(e).rx().partials.bytes(), 0u);

    // A message within the budget still completes, whatever came before;
    // complete, it no longer counts against the budget.
    const std::string fits = pattern(300000, 5);
    FragmentOutcome last{};
    for (const auto& d : datagramsOf(fits, kIdB)) last = feed(d);
    ASSERT_EQ(last.kind, FragmentOutcome::Complete);
    const ReceivedMessage& m = *last.entry->second;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.length), fits);
    EXPECT_EQ(internals(e).rx().partials.bytes(), 0u);
    EXPECT_EQ(internals(e).rx().partials.messages(), 0u);
}

TEST_F(BudgetRulesTest, QueueCapsDiscardNewMessagesAndCountThem) {
    const uint64_t cost = DeliveryQueue::costOf(*ReceivedMessage::createWhole(
        reinterpret_cast<const uint8_t*>("012345678"), 9, 0));
    struct Case {
        const char* name;
        uint64_t ReceiveLimits::*field;
        uint64_t value;
        size_t queuedA, queuedB;
    };
    // Five messages go to socket A, then three to B.
    const Case cases[] = {
        {"messages per socket", &ReceiveLimits::queueMessagesPerSocket, 3, 3, 3},
        {"bytes per socket", &ReceiveLimits::queueBytesPerSocket, 2 * cost + cost / 2, 2, 2},
        {"messages in all", &ReceiveLimits::queueMessagesTotal, 6, 5, 1},
        {"bytes in all", &ReceiveLimits::queueBytesTotal, 4 * cost, 4, 0},
    };
    const SocketHandle a = 1u << 30, b = (1u << 30) + 1;
    Endpoint from{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        internals(e).limits() = smallLimits();
        internals(e).limits().*c.field = c.value;
        for (int i = 0; i < 8; ++i) {
            const std::string text = "message " + std::to_string(i);
            ReceiveBatch& batch = *internals(e).rx().batch;
            batch.completed[0] = {ReceivedMessage::createWhole(reinterpret_cast<const uint8_t*>(text.data()), 9, i), from};
            batch.completedCount = 1;
            internals(e).queueCompleted(i < 5 ? a : b);
        }
        EXPECT_EQ(queuedCount(a), c.queuedA);
        EXPECT_EQ(queuedCount(b), c.queuedB);
        EngineLock lock(internals(e).mutex());
        EXPECT_EQ(internals(e).shared().messagesDiscarded, 8 - c.queuedA - c.queuedB);
        internals(e).dropDeliveryQueues(a);
        internals(e).dropDeliveryQueues(b);
        EXPECT_EQ(internals(e).lockFree().queuedMessages, 0u);
        EXPECT_EQ(internals(e).shared().queuedBytes, 0u);
        internals(e).shared().messagesDiscarded = 0;
    }
}

// ------------------------------------------------------- control datagrams

KuvoStats fullStats(SocketHandle s) {
    KuvoStats st{};
    KuvostatsSized(s, &st, sizeof st);
    return st;
}

std::string controlBytes(const recovery::Control& c) {
    std::string out(recovery::kControlSize, '\0');
    recovery::encodeControl(c, reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

class HostileControlTest : public EngineTest {};

// A status that says "all stored" for `id` (32 hex digits).
std::string completeStatus(const std::string& id, uint32_t count) {
    recovery::Control c;
    c.type = recovery::ControlType::Status;
    c.flags = recovery::kFlagComplete;
    c.window = 1000;
    const MessageId parsed = Md5Digest::parseHex(id.c_str());
    std::memcpy(c.id, parsed.digest(), 16);
    c.count = c.cum = c.seen = count;
    return controlBytes(c);
}

// An id that comes back with another count is another message: how far the
// old one had arrived must not be reported, nor read, of the new one's
// smaller fragment bitmap.
TEST(ReceiverFlowsTest, AnIdBackWithAnotherCountIsTrackedAfresh) {
    recovery::ReceiverFlow flow;
    const MessageId id = Md5Digest::parseHex(kIdA.c_str());
    recovery::TrackedMessage* t = recovery::ReceiverFlows::track(flow, id, 300, 1.0);
    ASSERT_NE(t, nullptr);
    t->cum = 200;
    t->seen = 251;
    t = recovery::ReceiverFlows::track(flow, id, 12, 2.0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 12u);
    EXPECT_EQ(t->cum, 0u);
    EXPECT_EQ(t->seen, 0u);
    EXPECT_EQ(recovery::ReceiverFlows::track(flow, id, 0, 3.0), t) << "a lookup without count changes nothing";
    EXPECT_EQ(flow.messages.size(), 1u);
}

// Control for a live message from an address that is not its destination is
// rejected: it neither confirms nor stops the send, and that address gets
// nothing. The destination here is a plain socket, which never answers.
TEST_F(HostileControlTest, ControlFromAnotherAddressIsRejected) {
    const SocketHandle s = openAdopted();
    Peer destination, third;
    const std::string message = pattern(150000, 3);
    std::thread send([&] {
        EXPECT_EQ(KuvosendBytes(s, "127.0.0.1", destination.port(), message.data(), int(message.size())),
                  int(message.size()));
    });
    auto first = destination.receive();
    ASSERT_TRUE(first.has_value());
    const std::string id = first->bytes.substr(1011, 32);
    ASSERT_TRUE(third.sendTo(portOf(s), completeStatus(id, 150)));
    // Malformed control: the magic, then nothing valid.
    ASSERT_TRUE(third.sendTo(portOf(s), completeStatus(id, 150).substr(0, 7) +
                                            std::string(recovery::kControlSize - 7, 'x')));
    send.join();
    const std::vector<Datagram> rest = destination.receiveMany(149);
    EXPECT_EQ(rest.size(), 149u) << "the forged confirmation stopped the send";
    EXPECT_TRUE(waitUntil([&] { return fullStats(s).controlRejected == 2; }));
    EXPECT_EQ(fullStats(s).controlReceived, 0u);
    releaseUDP();
    EXPECT_FALSE(third.receive(0ms).has_value());
}

// A flood of 1024-byte control datagrams: the magic followed by random bytes,
// and well-formed statuses, echoes and notices for ids never sent. All are counted and dropped, nothing
// goes anywhere, and the engine's memory stays flat.
TEST_F(HostileControlTest, ForgedControlFloodGetsNothing) {
    if (underWine()) GTEST_SKIP() << "Wine's sockets cannot follow a flood of 20,000 datagrams in time";
    const SocketHandle s = openAdopted();
    Peer hostile;
    std::mt19937 random(3);
    const size_t before = memoryBytes();
    constexpr uint32_t kRounds = 40, kPerRound = 500;
    uint64_t sent = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        for (uint32_t i = 0; i < kPerRound; ++i) {
            recovery::Control c;
            c.type = recovery::ControlType(1 + random() % 3);
            c.window = random();
            c.token = c.type == recovery::ControlType::Echo ? random() | 1 : 0;
            for (uint8_t& b : c.id) b = uint8_t(random());
            c.count = c.type == recovery::ControlType::Echo ? 0 : 2 + random() % 1000;
            c.seen = c.type == recovery::ControlType::Status ? c.count : 0;
            std::string bytes = controlBytes(c);
            if (i % 5 == 0)
                for (size_t k = 7; k < bytes.size(); ++k) bytes[k] = char(random());
            sent += hostile.sendTo(portOf(s), bytes) ? 1 : 0;
        }
        waitUntil([&] {
            const KuvoStats st = fullStats(s);
            return st.datagramsReceived + uint64_t(std::max<int64_t>(st.kernelDrops, 0)) >= sent;
        });
    }
    const KuvoStats st = fullStats(s);
    EXPECT_GT(st.controlRejected, 0u);
    EXPECT_EQ(st.controlRejected, st.datagramsReceived);
    EXPECT_EQ(st.controlReceived + st.controlSent + st.messagesReceived, 0u);
    if (kMemoryMeasured) {
        EXPECT_LT(memoryBytes(), before + 4 * kMiB) << "grew by " << (memoryBytes() - before) / 1024 << " KiB";
    }
    releaseUDP();
    EXPECT_FALSE(hostile.receive(0ms).has_value());
}

// The receiver's own statuses, sent again after the message was delivered,
// find no live message: rejected, and nothing is resent.
TEST_F(HostileControlTest, ReplayedStatusIsRejected) {
    const SocketHandle a = openAdopted(), b = openAdopted();
    static std::mutex lock;
    static std::vector<std::string> statuses;
    platform::testSeam().sendFilter = [](const uint8_t* bytes, size_t length) {
        if (length == recovery::kControlSize && bytes[8] == uint8_t(recovery::ControlType::Status)) {
            std::lock_guard<std::mutex> guard(lock);
            statuses.emplace_back(reinterpret_cast<const char*>(bytes), length);
        }
        return platform::TestSeam::Fate::Send;
    };
    const std::string message = pattern(300000, 8);
    ASSERT_EQ(KuvosendBytes(a, "127.0.0.1", portOf(b), message.data(), int(message.size())), int(message.size()));
    ASSERT_EQ(collect(b, 1).size(), 1u);
    ASSERT_TRUE(waitUntil([&] {
        EngineLock held(internals(engine()).outbox().mutex);
        return internals(engine()).outbox().messages.empty();
    }));
    platform::testSeam().sendFilter = nullptr;
    const KuvoStats before = fullStats(a);
    std::vector<std::string> replay;
    {
        std::lock_guard<std::mutex> guard(lock);
        replay = statuses;
    }
    ASSERT_FALSE(replay.empty());
    Endpoint to{};
    ASSERT_TRUE(parseAddressText("127.0.0.1", to.address));
    to.port = portOf(a);
    for (const std::string& d : replay) platform::sendDatagram(b, d.data(), d.size(), to);
    EXPECT_TRUE(waitUntil([&] { return fullStats(a).controlRejected == before.controlRejected + replay.size(); }));
    EXPECT_EQ(fullStats(a).fragmentsResent, before.fragmentsResent);
}

}  // namespace
}  // namespace kuvo::test
