// Reassembly of fragments, driven directly on an engine without receiver
// thread: trailer reading, order, duplicates, conflicting fragments under one
// id, deadlines, and the sweep that frees abandoned messages.
#include <cmath>
#include <limits>
#include <string>

#include "reassembly_fixture.h"

namespace kuvo::test {
namespace {

// The clock of the fixture's engine stands here, so every deadline below is this value plus a
// count of seconds.
constexpr double kNow = FakeClock::kEpochNow;
// nextSweepTime holds this value when no sweep is scheduled, as the end of the sweep test shows.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Adds take() so a completed message can be checked and removed in one step.
class ReassemblyTest : public ReassemblyFixture {
protected:
    // The bytes of the message a Complete outcome names; takes it out of the table.
    std::string take(const FragmentOutcome& outcome) {
        EXPECT_EQ(outcome.kind, FragmentOutcome::Complete);
        // Returning early keeps the dereference of outcome.entry below from running on a Dropped
        // or Stored outcome.
        if (outcome.kind != FragmentOutcome::Complete) return "";
        const ReceivedMessage& m = *outcome.entry->second;
        EXPECT_EQ(m.remainingFragments, 0u);
        // Reads one byte past length, which take() expects to hold a zero terminator.
        EXPECT_EQ(m.data()[m.length], 0) << "a zero byte follows the message";
        std::string bytes(reinterpret_cast<const char*>(m.data()), m.length);
        // Erasing here leaves the table empty after a completed message, which the callers check
        // with messages.empty().
        messages.erase(outcome.entry);
        return bytes;
    }
};

TEST_F(ReassemblyTest, FragmentsInAnyOrder) {
    struct Case {
        size_t size;
        std::vector<size_t> order;
    };
    // Every fragment carries 1000 payload bytes, so a size gives ceil(size / 1000) fragments: 1001
    // gives 2, 10001 gives 11, and 65432 gives 66, the last holding 432 bytes.
    const Case cases[] = {
        {1001, {0, 1}},
        {1001, {1, 0}},
        {2000, {0, 1}},
        {2500, {2, 0, 1}},
        {3000, {2, 1, 0}},
        {3000, {1, 2, 0}},
        {10001, {10, 3, 7, 0, 9, 1, 5, 2, 8, 6, 4}},   // base64url trailers
        {65432, {}},                                   // 66 fragments, reversed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        const std::string message = pattern(c.size, uint32_t(c.size));
        const auto fragments = datagramsOf(message, kIdA);
        std::vector<size_t> order = c.order;
        if (order.empty())
            for (size_t i = fragments.size(); i-- > 0;) order.push_back(i);
        ASSERT_EQ(order.size(), fragments.size());
        // Every fragment but the one fed last must be Stored; only the final one completes the
        // message.
        for (size_t k = 0; k + 1 < order.size(); ++k) {
            const FragmentOutcome o = feed(fragments[order[k]]);
            EXPECT_EQ(o.kind, FragmentOutcome::Stored) << "fragment " << order[k];
            // Only the last index is short; for 2500 bytes, index 2 carries 2500 - 1000*2 = 500
            // bytes, and every other index carries 1000.
            const size_t expectedLength = order[k] + 1 == fragments.size() ? c.size - 1000 * order[k] : 1000;
            EXPECT_EQ(o.payloadLength, expectedLength) << "fragment " << order[k];
        }
        EXPECT_EQ(take(feed(fragments[order.back()])), message);
        EXPECT_TRUE(messages.empty());
    }
}

TEST_F(ReassemblyTest, TrailerFields) {
    enum Expect { Dropped, Stored, Complete };
    struct Case {
        const char* what;
        std::string length, index, count;
        Expect expect;
    };
    using namespace std::string_literals;
    // "hello" as a one-fragment message, or the last fragment of two.
    const Case cases[] = {
        {"decimal", "004", "0000", "0001", Complete},
        {"blanks before the count", "004", "0000", "  01", Complete},
        {"plus signs", "004", "+000", "+001", Complete},
        {"blank and sign", "004", " +00", " +01", Complete},
        {"last of two", "004", "0001", "0002", Stored},
        {"count 0", "004", "0000", "0000", Dropped},
        {"index equal to count", "004", "0001", "0001", Dropped},
        {"index above count", "004", "0005", "0002", Dropped},
        {"negative count", "004", "0000", "-001", Dropped},
        {"negative length", "-01", "0000", "0001", Dropped},
        {"negative index", "004", "-001", "0002", Dropped},
        {"character after the count", "004", "0000", "01x ", Dropped},
        {"blank after the count", "004", "0000", "01  ", Dropped},
        {"hex prefix", "004", "0000", "0x01", Dropped},
        {"letter in the length", "9x9", "0000", "0001", Dropped},
        {"blank length", "   ", "0000", "0001", Dropped},
        {"letters as index", "004", "abcd", "0001", Dropped},
        {"base64url", "AAE", "AAAA", "AAAB", Complete},
        {"base64url, last of two", "AAE", "AAAB", "AAAC", Stored},
        {"base64url non-digit", "AAE", "AA*A", "AAAB", Dropped},
        // A zero byte ends a field early, as it ends the text of a field.
        {"base64url index ended by a zero", "AAE", "C\0\0\0"s, "AAAD", Stored},
        {"base64url index of a zero alone", "AAE", "\0AAA"s, "AAAB", Complete},
        {"base64url count ended by a zero", "AAE", "AAAA", "B\0\0\0"s, Complete},
        {"base64url count of a zero alone", "AAE", "AAAA", "\0AAB"s, Dropped},
        {"base64url blank", "AAE", "AAAA", " AAB", Dropped},
        {"base64url length 1000", "APo", "AAAA", "AAAB", Dropped},
        {"base64url count 0", "AAE", "AAAA", "AAAA", Dropped},
        {"lower-case first length digit", "aAE", "AAAA", "AAAB", Dropped},
        {"count beyond 32-bit length", "APn", "AAAA", "QYk4", Dropped},
    };
    // Each case feeds a single fragment whose payload is "hello" with the trailer fields written
    // as given, with kIdA as its id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing makes each case start from an empty table, so a fragment Stored by an earlier
        // case cannot meet this one under the same id.
        messages.clear();
        const FragmentOutcome o = feed(fragment("hello", c.length, c.index, c.count, kIdA));
        switch (c.expect) {
        case Dropped:
            EXPECT_EQ(o.kind, FragmentOutcome::Dropped);
            // A dropped fragment must leave no entry behind.
            EXPECT_TRUE(messages.empty());
            break;
        case Stored:
            EXPECT_EQ(o.kind, FragmentOutcome::Stored);
            EXPECT_EQ(o.payloadLength, 5u);
            break;
        case Complete:
            EXPECT_EQ(take(o), "hello");
            break;
        }
    }
}

// The stored fragment sets the deadline to its arrival time plus 30 s; the duplicate arriving at
// kNow + 10 must leave it at kNow + 30.
TEST_F(ReassemblyTest, DuplicateIsDroppedAndDoesNotExtendTheDeadline) {
    const auto fragments = datagramsOf(pattern(1500), kIdA);
    EXPECT_EQ(feed(fragments[0]).kind, FragmentOutcome::Stored);
    internals(e).rx().passTime = kNow + 10;
    EXPECT_EQ(feed(fragments[0]).kind, FragmentOutcome::Dropped);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.begin()->second->deadline, kNow + 30);
    EXPECT_EQ(take(feed(fragments[1])), pattern(1500));
}

// Fragments that cannot belong to the pending message under their id: the
// stale message goes and the newcomer starts a message of its own.
TEST_F(ReassemblyTest, ConflictingFragmentStartsANewMessage) {
    struct Case {
        const char* what;
        std::string pending, newcomer;
    };
    // In the third case the newcomer's first 1000 bytes equal the pending message's, yet its count
    // is 2 instead of 3, so it still conflicts.
    const Case cases[] = {
        {"same count, slot holds other bytes", pattern(2500, 1), pattern(2500, 2)},
        {"other count", pattern(2500, 1), pattern(1500, 2)},
        {"other count, same first slot", pattern(2500, 1), pattern(2500, 1).substr(0, 1500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        const auto old = datagramsOf(c.pending, kIdA), fresh = datagramsOf(c.newcomer, kIdA);
        ASSERT_EQ(feed(old[0]).kind, FragmentOutcome::Stored);
        for (size_t i = 0; i + 1 < fresh.size(); ++i) ASSERT_EQ(feed(fresh[i]).kind, FragmentOutcome::Stored) << i;
        // One entry means the stale message was replaced, not kept beside the newcomer.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(take(feed(fresh.back())), c.newcomer);
    }
}

// A non-last fragment shorter than 1000 bytes still owns a full 1000-byte slot; the bytes it does
// not fill stay zero.
TEST_F(ReassemblyTest, ShortNonLastFragmentStillFillsItsSlot) {
    const FragmentOutcome first = feed(fragment("hello", "004", "0000", "0002", kIdA));
    EXPECT_EQ(first.kind, FragmentOutcome::Stored);
    const std::string got = take(feed(fragment("hi", "001", "0001", "0002", kIdA)));
    // The total is 1000 times (count - 1) plus the last fragment's length: 1000 + 2 = 1002.
    ASSERT_EQ(got.size(), 1002u);
    EXPECT_EQ(got.substr(0, 5), "hello");
    EXPECT_EQ(got.substr(5, 995), std::string(995, '\0'));
    EXPECT_EQ(got.substr(1000), "hi");
}

TEST_F(ReassemblyTest, StoredFragmentsScheduleTheSweepAndMoveTheDeadline) {
    const auto fragments = datagramsOf(pattern(3000), kIdA);
    // Starting from both an unscheduled sweep and one already due shows that storing a fragment
    // schedules the sweep at kNow + 30 either way.
    for (double start : {kInfinity, -kInfinity}) {
        messages.clear();
        internals(e).rx().nextSweepTime = start;
        internals(e).rx().passTime = kNow;
        ASSERT_EQ(feed(fragments[0]).kind, FragmentOutcome::Stored);
        EXPECT_EQ(internals(e).rx().nextSweepTime, kNow + 30);
        const ReceivedMessage& m = *messages.begin()->second;
        EXPECT_EQ(m.firstArrival, kNow);
        EXPECT_EQ(m.deadline, kNow + 30);

        internals(e).rx().passTime = kNow + 5;
        ASSERT_EQ(feed(fragments[2]).kind, FragmentOutcome::Stored);
        // The second fragment moves the message's deadline to kNow + 35, but the sweep already
        // scheduled for kNow + 30 is left where it is.
        EXPECT_EQ(internals(e).rx().nextSweepTime, kNow + 30) << "a scheduled sweep stays";
        EXPECT_EQ(m.deadline, kNow + 35);
        // firstArrival keeps the time of the first stored fragment while the deadline follows the
        // latest one.
        EXPECT_EQ(m.firstArrival, kNow);
    }
}

TEST_F(ReassemblyTest, SweepFreesMessagesWhoseDeadlinePassed) {
    const SocketHandle s = platform::openUdpSocket();
    ASSERT_NE(s, invalidSocket);
    Endpoint sender{}, silent{};
    sender.port = 1000;
    silent.port = 2000;
    {
        EngineLock lock(internals(e).mutex());
        // operator[] creates an empty message table for this sender, under the engine lock, with
        // no message in it.
        internals(e).receiveTable()[s][silent];   // a sender whose datagrams were all dropped
    }
    const auto fragments = datagramsOf(pattern(1500), kIdA);
    // This fragment goes into the engine's own receive table for the sender rather than the
    // fixture's messages, so that sweep() can see it.
    ASSERT_EQ(feed(fragments[0], internals(e).receiveTable()[s][sender]).kind, FragmentOutcome::Stored);

    internals(e).rx().passTime = kNow + 29.5;
    // At kNow + 29.5 the deadline of kNow + 30 has not passed, so the message stays and the next
    // sweep comes at passTime + 30 = kNow + 59.5.
    internals(e).sweep();
    EXPECT_EQ(internals(e).rx().nextSweepTime, kNow + 59.5);
    // The sweep removes the sender entry that holds no messages.
    ASSERT_EQ(internals(e).receiveTable()[s].size(), 1u) << "the empty sender entry goes, the live message stays";
    EXPECT_EQ(internals(e).receiveTable()[s].begin()->second.size(), 1u);

    internals(e).rx().passTime = kNow + 30;
    // At exactly kNow + 30 the message is freed: reaching the deadline counts as passing it.
    internals(e).sweep();
    EXPECT_TRUE(internals(e).receiveTable()[s].empty());
    // With no messages left, no sweep is scheduled.
    EXPECT_EQ(internals(e).rx().nextSweepTime, kInfinity);
}

}  // namespace
}  // namespace kuvo::test
