// The fixture of the recovery tests: two Kuvo sockets of one engine on
// loopback, and a filter in the platform's test seam that drops, duplicates
// or delays chosen fragments and control datagrams.
#ifndef KUVO_TEST_RECOVERY_FIXTURE_H
#define KUVO_TEST_RECOVERY_FIXTURE_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "recovery/control_format.h"
#include "test_support.h"

namespace kuvo::test {

using Fate = platform::TestSeam::Fate;

// What a datagram on the wire is, for the filters.
struct Seen {
    bool fragment = false, control = false;
    std::string id;
    uint32_t index = 0, count = 0;
    uint8_t controlType = 0, controlFlags = 0;
};

inline uint32_t trailerNumber(const uint8_t* field, int width, bool base64) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v * (base64 ? 64 : 10) + uint32_t(base64 ? wire::base64Digit(char(field[i])) : field[i] - '0');
    return v;
}

inline Seen look(const uint8_t* bytes, size_t length) {
    Seen s;
    if (length == wire::kFragmentSize) {
        const bool base64 = bytes[wire::kLengthField] == 'A';
        s.fragment = true;
        s.index = trailerNumber(bytes + wire::kIndexField, 4, base64);
        s.count = trailerNumber(bytes + wire::kCountField, 4, base64);
        s.id.assign(reinterpret_cast<const char*>(bytes) + wire::kIdField, 32);
    } else if (length == recovery::kControlSize) {
        s.control = true;
        s.controlType = bytes[8];
        s.controlFlags = bytes[9];
    }
    return s;
}

// The rule of one case: the fate of the n-th send (from 0) of fragment
// `index` of a message of `count` fragments, or of a control datagram.
struct Rule {
    std::function<Fate(uint32_t index, uint32_t count, uint32_t send)> fragment;
    std::function<Fate(uint8_t type, uint8_t flags)> control;
};

// The filter of the running test: counts the sends of each fragment.
struct Filter {
    std::mutex lock;
    Rule rule;
    std::map<std::pair<std::string, uint32_t>, uint32_t> sends;
    uint64_t dropped = 0;

    static Fate decide(const uint8_t* bytes, size_t length) {
        Filter& f = instance();
        std::lock_guard<std::mutex> guard(f.lock);
        const Seen s = look(bytes, length);
        Fate fate = Fate::Send;
        if (s.fragment && f.rule.fragment) fate = f.rule.fragment(s.index, s.count, f.sends[{s.id, s.index}]++);
        if (s.control && f.rule.control) fate = f.rule.control(s.controlType, s.controlFlags);
        f.dropped += fate == Fate::Drop ? 1 : 0;
        return fate;
    }
    static Filter& instance() {
        static Filter f;
        return f;
    }
};

inline KuvoStats fullStats(SocketHandle s) {
    KuvoStats st{};
    EXPECT_EQ(KuvostatsSized(s, &st, sizeof st), 1);
    return st;
}

class RecoveryTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        receiver = openAdopted();
        sender = openAdopted();
        port = portOf(receiver);
    }
    void TearDown() override {
        platform::testSeam().sendFilter = nullptr;
        EngineTest::TearDown();
    }
    void filter(Rule rule) {
        Filter& f = Filter::instance();
        std::lock_guard<std::mutex> guard(f.lock);
        f.rule = std::move(rule);
        f.sends.clear();
        f.dropped = 0;
        platform::testSeam().sendFilter = &Filter::decide;
    }
    // Sends `message`, then a probe; true when the message arrived intact.
    bool deliver(const std::string& message) {
        EXPECT_EQ(KuvosendBytes(sender, "127.0.0.1", port, message.data(), int(message.size())), int(message.size()));
        const auto got = collect(receiver, 1);
        return got.size() == 1 && got[0].data == message;
    }
    SocketHandle receiver = invalidSocket, sender = invalidSocket;
    uint16_t port = 0;
};

}  // namespace kuvo::test

#endif  // KUVO_TEST_RECOVERY_FIXTURE_H
