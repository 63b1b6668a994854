// Receiver passes driven one at a time: the engine's own thread is stopped
// and the test runs its passes, so it can see what each pass read. A pass
// reads a bounded batch from every readable socket, keeps each socket's
// messages in order, and counts what the kernel dropped.
#include "test_support.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace kuvo::test {
namespace {

class ReceiverPassTest : public EngineTest {
protected:
    // One pass, made to return at once even when nothing is waiting.
    static void pass() {
        UdpEngine& e = engine();
        internals(e).signalWake();
        ASSERT_TRUE(internals(e).receiverPass());
    }

    static std::vector<std::string> collectAll(SocketHandle s) {
        Collector c;
        EXPECT_TRUE(c.receive(s));
        std::vector<std::string> out;
        for (auto& m : c.messages) out.push_back(std::move(m.data));
        return out;
    }

    static std::vector<std::string> numbered(const std::string& prefix, int first, int count) {
        std::vector<std::string> out;
        for (int i = first; i < first + count; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }

    static KuvoStats stats(SocketHandle s) {
        KuvoStats st{};
        EXPECT_EQ(Kuvostats(s, &st), 1);
        return st;
    }
};

TEST_F(ReceiverPassTest, BurstOnTwoSocketsStaysInOrderAndACloseTakesEffectAtTheNextPass) {
    const int kBatch = ReceiveBatch::kCapacity;
    const SocketHandle a = openAdopted(), b = openAdopted();
    ASSERT_TRUE(stopReceiver());
    Peer peer;

    // a: 150 whole datagrams. b: 30 whole, a message of 70 fragments that
    // spans two batches, 30 whole: 130 datagrams, three batches.
    const std::vector<std::string> toA = numbered("a", 0, 150);
    const std::string big = pattern(70000);
    std::vector<std::string> toB = numbered("b", 0, 30);
    for (const auto& f : datagramsOf(big, kIdA)) toB.push_back(f);
    for (const auto& m : numbered("b", 30, 30)) toB.push_back(m);
    ASSERT_TRUE(peer.sendAll(portOf(a), toA));
    ASSERT_TRUE(peer.sendAll(portOf(b), toB));

    pass();   // one batch from each socket
    EXPECT_EQ(collectAll(a), numbered("a", 0, kBatch)) << "a bounded batch, in order";
    EXPECT_EQ(collectAll(b), numbered("b", 0, 30)) << "b was read in the same pass";

    ASSERT_TRUE(Kuvoclose(a));
    pass();   // a is retired before it is read again; b goes on
    EXPECT_FALSE(isRegistered(a));
    EXPECT_EQ(queuedCount(a), 0u);
    std::vector<std::string> expected = {big};
    for (const auto& m : numbered("b", 30, 28)) expected.push_back(m);
    EXPECT_EQ(collectAll(b), expected) << "the message completes in the second batch";

    pass();
    EXPECT_EQ(collectAll(b), numbered("b", 58, 2));
    EXPECT_EQ(stats(b).datagramsReceived, toB.size());
}

TEST_F(ReceiverPassTest, KernelDropsAreCountedPerSocket) {
    const SocketHandle s = openAdopted(), quiet = openAdopted();
    int granted = 0;
    socklen_t size = sizeof granted;
    ASSERT_EQ(::getsockopt(RawSocket(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &size), 0);
    if (stats(s).kernelDrops < 0) GTEST_SKIP() << "this system does not report its drops";
    EXPECT_EQ(stats(s).kernelDrops, 0);
    ASSERT_TRUE(stopReceiver());

    // Twice the buffer's bytes in payload alone: the kernel must drop some.
    const size_t sent = std::min<size_t>(size_t(granted) * 2 / 1000 + 100, 200000);
    Peer peer;
    const std::string datagram(1000, 'x');
    for (size_t i = 0; i < sent; ++i) ASSERT_TRUE(peer.sendTo(portOf(s), datagram));

    size_t queued = 0;
    for (size_t passes = 0; passes < sent / 64 + 10; ++passes) {
        pass();
        const size_t now = queuedCount(s);
        if (now == queued) break;
        queued = now;
    }
    ASSERT_GT(queued, 0u);
    ASSERT_LT(queued, sent);
    const int64_t dropped = int64_t(sent - queued);
    EXPECT_EQ(stats(s).kernelDrops, dropped) << "Kuvostats asks the system";
    // The reads learn the count with the next datagram the kernel queues.
    ASSERT_TRUE(peer.sendTo(portOf(s), "after"));
    pass();
    EXPECT_EQ(int64_t(internals(engine()).receiverStats(s).kernelDrops.get()), dropped);
    EXPECT_EQ(stats(s).kernelDrops, dropped);
    EXPECT_EQ(stats(s).datagramsReceived, queued + 1);
    EXPECT_EQ(stats(quiet).kernelDrops, 0);
}

// Bytes of [start, start + length) whose pages are resident; SIZE_MAX when
// the system does not tell.
size_t residentIn(const uint8_t* start, size_t length) {
#if defined(_WIN32)
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
#else
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
#endif
    const uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    const size_t pages = (reinterpret_cast<uintptr_t>(start) + length - first + page - 1) / page;
    size_t n = 0;
#if defined(_WIN32)
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> in(pages);
    for (size_t i = 0; i < pages; ++i) in[i].VirtualAddress = reinterpret_cast<void*>(first + i * page);
    if (!::K32QueryWorkingSetEx(::GetCurrentProcess(), in.data(), DWORD(pages * sizeof in[0]))) return SIZE_MAX;
    for (const auto& p : in) n += p.VirtualAttributes.Valid;
#else
    std::vector<unsigned char> in(pages);
    if (::mincore(reinterpret_cast<void*>(first), pages * page, in.data()) != 0) return SIZE_MAX;
    for (unsigned char c : in) n += c & 1;
#endif
    return n * page;
}

// Fragments of a message claiming 4,294,967 fragments (almost 4 GiB): the
// receiver prepares pages ahead of a message only as far as the message has
// proven real, so its buffer holds about what was sent.
TEST_F(ReceiverPassTest, HugeClaimedMessageHoldsAboutWhatItCarries) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator fills zeroed allocations, touching every page";
#endif
    const SocketHandle s = openAdopted();
    ASSERT_TRUE(stopReceiver());
    Peer peer;
    constexpr int kFragments = 200;
    // A pass after each batch's worth: the socket's buffer never overflows.
    for (int i = 0; i < kFragments; ++i) {
        ASSERT_TRUE(peer.sendTo(portOf(s), fragment(pattern(1000, uint32_t(i)), "APn",
                                                    fixedDigits(uint64_t(i), 4, true), "QYk3", kIdA)));
        if ((i + 1) % ReceiveBatch::kCapacity == 0 || i + 1 == kFragments) pass();
    }
    ASSERT_EQ(stats(s).datagramsReceived, uint64_t(kFragments));

    const SenderTable& senders = internals(engine()).receiveTable().at(s);
    ASSERT_EQ(senders.size(), 1u);
    const MessageTable& messages = senders.begin()->second;
    ASSERT_EQ(messages.size(), 1u);
    const ReceivedMessage& m = *messages.begin()->second;
    EXPECT_EQ(m.remainingFragments, ReceivedMessage::kMaxFragments - kFragments);
    const size_t resident = residentIn(m.data(), size_t(64) << 20);
    RecordProperty("resident KiB", int(resident / 1024));
    EXPECT_LE(resident, size_t(2 * kFragments * 1000 + 2 * 4096)) << resident / 1024 << " KiB resident";
}

}  // namespace
}  // namespace kuvo::test
