#include "recovery/receiver_flows.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kuvo::recovery {
namespace {

bool sameId(const MessageId& a, const MessageId& b) { return std::memcmp(a.digest(), b.digest(), 16) == 0; }

}  // namespace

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

ReceiverFlow* ReceiverFlows::find(const FlowKey& key) {
    auto it = flows.find(key);
    return it == flows.end() ? nullptr : &it->second;
}

ReceiverFlow* ReceiverFlows::obtain(const FlowKey& key, double now) {
    if (ReceiverFlow* f = find(key)) return f;
    if (flows.size() >= kMaxFlows) {
        auto oldest = std::min_element(flows.begin(), flows.end(), [](const auto& a, const auto& b) {
            return a.second.lastActivity < b.second.lastActivity;
        });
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
    for (auto it = flows.lower_bound(FlowKey{s, {}}); it != flows.end() && it->first.socket == s;)
        it = flows.erase(it);
    due.erase(std::remove_if(due.begin(), due.end(), [s](const FlowKey& k) { return k.socket == s; }), due.end());
}

bool ReceiverFlows::mayControl(ReceiverFlow& flow, double now) {
    if (flow.validated) return true;
    flow.allowance = std::min(kUnvalidatedAllowance, flow.allowance + (now - flow.allowanceTime) / kRefillSeconds);
    flow.allowanceTime = now;
    if (flow.allowance < 1) return false;
    flow.allowance -= 1;
    return true;
}

TrackedMessage* ReceiverFlows::track(ReceiverFlow& flow, const MessageId& id, uint32_t count, double now) {
    for (TrackedMessage& t : flow.messages)
        if (sameId(t.id, id)) return &t;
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

CompletedMessage* ReceiverFlows::recentlyCompleted(ReceiverFlow& flow, const MessageId& id) {
    for (CompletedMessage& c : flow.completed)
        if (c.count != 0 && sameId(c.id, id)) return &c;
    return nullptr;
}

void ReceiverFlows::complete(ReceiverFlow& flow, const MessageId& id, uint32_t count) {
    CompletedMessage& c = flow.completed[flow.completedNext++ % (sizeof flow.completed / sizeof flow.completed[0])];
    c.id = id;
    c.count = count;
    c.confirmations = 0;
    untrack(flow, id);
}

void ReceiverFlows::untrack(ReceiverFlow& flow, const MessageId& id) {
    flow.messages.erase(std::remove_if(flow.messages.begin(), flow.messages.end(),
                                       [&](const TrackedMessage& t) { return sameId(t.id, id); }),
                        flow.messages.end());
}

uint32_t ReceiverFlows::activeFlows(SocketHandle s) const {
    uint32_t n = 0;
    for (auto it = flows.lower_bound(FlowKey{s, {}}); it != flows.end() && it->first.socket == s; ++it)
        n += it->second.messages.empty() ? 0 : 1;
    return n;
}

}  // namespace kuvo::recovery
