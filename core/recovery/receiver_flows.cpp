/*
 * Receiver-side bookkeeping for each (socket, peer) flow: the tracked messages, a ring of
 * completed serials, the pending confirmations, and an allowance that limits control to a flow not
 * yet validated. obtain creates flows and find caches the last one looked up. track, complete and
 * untrack move a message from tracked to confirmed. An id's first 14 hex digits give a session and
 * the next 8 a serial.
 */
#include "recovery/receiver_flows.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kuvo::recovery {
namespace {

bool sameId(const MessageId& a, const MessageId& b) { return std::memcmp(a.digest(), b.digest(), 16) == 0; }

}  // namespace

// Writes the 16 bytes as 32 upper-case hex digits and parses that text back into a MessageId.
MessageId idFromBytes(const uint8_t bytes[16]) {
    static const char digits[] = "0123456789ABCDEF";
    char text[33];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[32] = 0;
    return Md5Digest::parseHex(text);
}

namespace {
// Reads upper-case hex only; any other character counts as 0: "1A" gives 26.
uint64_t hexValue(const char* text, int digits) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
        v = v * 16 + uint64_t(d);
    }
    return v;
}
}  // namespace

void sessionAndSerial(const char* id, uint64_t& session, uint32_t& serial) {
    session = hexValue(id, 14);
    serial = uint32_t(hexValue(id + 14, 8));
}

// Differences are taken modulo 2^32, so the window of kSpan serials ending at highest_ survives
// wrap-around. A serial that is ahead, from another session, or kSpan or more behind reads as not
// completed.
bool CompletedSerials::contains(uint64_t session, uint32_t serial) const {
    if (!any_ || session != session_ || int32_t(serial - highest_) > 0 || highest_ - serial >= kSpan) return false;
    return (bits_[(serial % kSpan) / 64] >> (serial % 64) & 1) != 0;
}

void CompletedSerials::add(uint64_t session, uint32_t serial) {
    // Each serial has a bit at serial mod kSpan, a ring over the latest kSpan serials.
    auto bit = [this](uint32_t s) -> uint64_t& { return bits_[(s % kSpan) / 64]; };
    try {
        // Allocated on first use; without memory, nothing is recorded.
        if (bits_.empty()) bits_.assign(kSpan / 64, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    // A new session, or a jump ahead of kSpan or more, restarts the ring with this serial as
    // highest.
    if (!any_ || session != session_ || (int32_t(serial - highest_) > 0 && serial - highest_ >= kSpan)) {
        std::fill(bits_.begin(), bits_.end(), 0);
        session_ = session;
        highest_ = serial;
        any_ = true;
    } else if (int32_t(serial - highest_) > 0) {
        // Serials after the old highest are not completed (yet).
        for (uint32_t s = highest_ + 1; s != serial; ++s) bit(s) &= ~(uint64_t(1) << (s % 64));
        highest_ = serial;
    } else if (highest_ - serial >= kSpan) {
        return;   // too old to remember
    }
    bit(serial) |= uint64_t(1) << (serial % 64);
}

ReceiverFlow* ReceiverFlows::find(const FlowKey& key) {
    // A one-entry cache of the last flow found; it is dropped wherever that flow is erased.
    if (last_ != nullptr && key.socket == lastKey_.socket && key.peer == lastKey_.peer) return last_;
    auto it = flows.find(key);
    if (it == flows.end()) return nullptr;
    lastKey_ = key;
    last_ = &it->second;
    return last_;
}

ReceiverFlow* ReceiverFlows::obtain(const FlowKey& key, double now) {
    if (ReceiverFlow* f = find(key)) return f;
    // At kMaxFlows, the flow with the oldest activity is evicted.
    if (flows.size() >= kMaxFlows) {
        auto oldest = std::min_element(flows.begin(), flows.end(), [](const auto& a, const auto& b) {
            return a.second.lastActivity < b.second.lastActivity;
        });
        if (&oldest->second == last_) last_ = nullptr;
        flows.erase(oldest);
    }
    try {
        ReceiverFlow& f = flows[key];
        platform::randomBytes(&f.token, sizeof f.token);
        f.token |= 1;   // never 0, which means none
        f.allowance = kUnvalidatedAllowance;
        f.allowanceTime = now;
        f.lastActivity = now;
        return &f;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ReceiverFlows::forgetSocket(SocketHandle s) {
    if (last_ != nullptr && lastKey_.socket == s) last_ = nullptr;
    // Flows of the socket are taken as contiguous from FlowKey{s, {}}.
    for (auto it = flows.lower_bound(FlowKey{s, {}}); it != flows.end() && it->first.socket == s;)
        it = flows.erase(it);
    auto ofSocket = [s](const FlowKey& k) { return k.socket == s; };
    due.erase(std::remove_if(due.begin(), due.end(), ofSocket), due.end());
    unreported.erase(std::remove_if(unreported.begin(), unreported.end(), ofSocket), unreported.end());
}

// Validated flows are unlimited. Otherwise the allowance refills one per kRefillSeconds up to
// kUnvalidatedAllowance, and each control costs one: from 0.5, half a period later it reaches 1,
// the control goes, and 0 is left.
bool ReceiverFlows::mayControl(ReceiverFlow& flow, double now) {
    if (flow.validated) return true;
    flow.allowance = std::min(kUnvalidatedAllowance, flow.allowance + (now - flow.allowanceTime) / kRefillSeconds);
    flow.allowanceTime = now;
    if (flow.allowance < 1) return false;
    flow.allowance -= 1;
    return true;
}

// A different nonzero count under a known id resets its entry. A count of 0 only looks up. A full
// flow first drops the entry with the oldest activity, and a failed allocation gives nullptr.
TrackedMessage* ReceiverFlows::track(ReceiverFlow& flow, const MessageId& id, uint32_t count, double now) {
    for (TrackedMessage& t : flow.messages) {
        if (!sameId(t.id, id)) continue;
        // Another count under the id is another message: what was learnt of
        // the old one (how far it arrived) says nothing of it.
        if (count != 0 && t.count != count) {
            t = TrackedMessage{};
            t.id = id;
            t.count = count;
            t.lastActivity = now;
        }
        return &t;
    }
    if (count == 0) return nullptr;
    if (flow.messages.size() >= kMaxMessagesPerFlow) {
        // The message that stalled longest stops being reported on.
        auto stale = std::min_element(flow.messages.begin(), flow.messages.end(),
                                      [](const auto& a, const auto& b) { return a.lastActivity < b.lastActivity; });
        flow.messages.erase(stale);
    }
    try {
        flow.messages.push_back(TrackedMessage{});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    TrackedMessage& t = flow.messages.back();
    t.id = id;
    t.count = count;
    t.lastActivity = now;
    return &t;
}

// Records the serial as completed, stops tracking, and queues one confirmation.
void ReceiverFlows::complete(ReceiverFlow& flow, const MessageId& id, const char* idText, uint32_t count) {
    uint64_t session;
    uint32_t serial;
    sessionAndSerial(idText, session, serial);
    flow.completedSerials.add(session, serial);
    untrack(flow, id);
    confirm(flow, id, count);
}

// Keeps at most one pending confirmation per id; without memory, it is dropped.
void ReceiverFlows::confirm(ReceiverFlow& flow, const MessageId& id, uint32_t count) {
    for (const CompletedMessage& c : flow.confirmations)
        if (sameId(c.id, id)) return;
    try {
        flow.confirmations.push_back(CompletedMessage{id, count});
    } catch (const std::bad_alloc&) {
    }
}

void ReceiverFlows::untrack(ReceiverFlow& flow, const MessageId& id) {
    flow.messages.erase(std::remove_if(flow.messages.begin(), flow.messages.end(),
                                       [&](const TrackedMessage& t) { return sameId(t.id, id); }),
                        flow.messages.end());
}

// Counts the socket's flows that track at least one message.
uint32_t ReceiverFlows::activeFlows(SocketHandle s) const {
    uint32_t n = 0;
    for (auto it = flows.lower_bound(FlowKey{s, {}}); it != flows.end() && it->first.socket == s; ++it)
        n += it->second.messages.empty() ? 0 : 1;
    return n;
}

}  // namespace kuvo::recovery
