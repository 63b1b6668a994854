// A fixture for tests that feed fragments straight to reassembly, on an
// engine without receiver thread whose clock stands at kFixtureNow.
#ifndef KUVO_TESTS_CORE_REASSEMBLY_FIXTURE_H
#define KUVO_TESTS_CORE_REASSEMBLY_FIXTURE_H

#include <cstring>
#include <string>

#include "test_support.h"

namespace kuvo::test {

class ReassemblyFixture : public EngineTest {
protected:
    static constexpr double kFixtureNow = FakeClock::kEpochNow;

    void SetUp() override {
        EngineTest::SetUp();
        e = engineWithoutReceiver(kFixtureNow);
    }
    void TearDown() override {
        messages.clear();
        EngineTest::TearDown();
    }

    // One 1043-byte fragment, as intake hands it to reassembly.
    FragmentOutcome feed(const std::string& datagram, MessageTable& table) {
        EXPECT_EQ(datagram.size(), 1043u);
        std::memcpy(datagramBuffer, datagram.data(), 1043);
        datagramBuffer[1043] = 0;
        return internals(e).acceptFragment(table, datagramBuffer);
    }
    FragmentOutcome feed(const std::string& datagram) { return feed(datagram, messages); }

    UdpEngine* e = nullptr;
    MessageTable messages;
    uint8_t datagramBuffer[wire::kDatagramBufferSize] = {};
};

}  // namespace kuvo::test

#endif  // KUVO_TESTS_CORE_REASSEMBLY_FIXTURE_H
