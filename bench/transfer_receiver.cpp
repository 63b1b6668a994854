// The receiving child of a transfer: it verifies every message (Kuvo) or
// datagram (plain UDP) and reports what arrived intact to the parent.
#include <poll.h>

#include <algorithm>
#include <vector>

#include "child_line.h"
#include "kuvo.h"
#include "transfer.h"

namespace bench {
namespace {

// A receiver in Kuvowait looks for the parent's line between waits this long.
constexpr double kWaitSliceSeconds = 0.05;

bool acceptAll(const char*, uint64_t, uint32_t, uint32_t, void*) { return true; }
bool acceptPort(uint16_t, uint32_t, uint32_t, void*) { return true; }

// What a receiver has verified so far; `counts` becomes its report.
struct Tally {
    size_t size = 0;
    std::vector<bool> seen;
    ChildLine::Report counts;
    uint64_t delivered = 0;

    // The time of a delivery is when it reached this receiver: checking a
    // large value takes long after its last datagram came.
    void take(const uint8_t* data, size_t length, size_t bytesWorth) {
        const uint64_t arrived = nowNs();
        ++delivered;
        uint64_t sequence = 0;
        if (length == size && checkMessage(data, length, sequence) && sequence < seen.size() &&
            !seen[sequence]) {
            seen[sequence] = true;
            ++counts.intact;
            counts.intactBytes += double(bytesWorth);
            counts.lastNs = arrived;
        } else {
            ++counts.bad;
        }
    }
    uint64_t intact() const { return counts.intact; }
};

// The receiver's last line: its counts, and what only the end tells.
std::string resultLine(const Tally& tally, double cpu, uint64_t whole, int64_t drops) {
    ChildLine::Report report = tally.counts;
    report.cpu = cpu;
    report.whole = whole;
    report.drops = drops;
    return ChildLine::result(report).toLine();
}

bool tallyMessage(const char* data, uint32_t length, uint32_t, uint32_t, void* user) {
    auto* tally = static_cast<Tally*>(user);
    tally->take(reinterpret_cast<const uint8_t*>(data), length, length);
    return true;
}

// When the receiver stops: everything arrived, the sender is done and the
// line has gone quiet, or the hard deadline passed.
struct Stopwatch {
    Stopwatch(uint64_t expected_, const TransferPlan& plan)
        : expected(expected_), hardDeadline(nowNs() + uint64_t(plan.deadlineSeconds() * 1e9)),
          quietNs(uint64_t(plan.quietSeconds * 1e9)) {}

    uint64_t expected;
    uint64_t hardDeadline;
    uint64_t quietNs;   // once the sender is done, this long without news ends the run
    uint64_t doneAt = 0;
    uint64_t lastProgress = 0;

    void listen() {
        std::string text;
        if (doneAt == 0 && lineFromParent(text, 0)) {
            doneAt = nowNs();
            ChildLine line = ChildLine::parse(text);
            if (line.kind == ChildLine::Kind::Done && line.sent < expected) expected = line.sent;
        }
    }
    bool over(uint64_t intact) const {
        uint64_t now = nowNs();
        if (intact >= expected || now >= hardDeadline) return true;
        if (doneAt == 0) return false;
        uint64_t quietSince = std::max(doneAt, lastProgress);
        return now - quietSince > quietNs;
    }
};

int kuvoReceiver(const TransferPlan& plan) {
    Tally tally;
    tally.size = plan.size;
    tally.seen.assign(plan.count, false);

    uint64_t traffic = kInvalidHandle;
    uint16_t port = 0;
    for (int i = 0; i < plan.sockets; ++i) {
        traffic = openKuvoSocket(port, plan.recovery);
        if (traffic == kInvalidHandle) {
            sendToParent(ChildLine::failed(format("Kuvoinit %d (socket %d)", lastSocketError(), i + 1)).toLine());
            return 1;
        }
    }
    sendToParent(ChildLine::ready(port, kuvoReceiveBuffer(traffic, port)).toLine());
    const double cpuStart = processCpuSeconds();

    Stopwatch watch(plan.count, plan);
    while (!watch.over(tally.intact())) {
        uint64_t before = tally.delivered;
        Kuvorecv(traffic, UINT64_MAX, tallyMessage, acceptAll, acceptPort, &tally);
        if (tally.delivered != before) {
            watch.lastProgress = nowNs();
        } else {
            watch.listen();
            uint64_t queued = 0;
            if (plan.kuvowait) Kuvowait(&traffic, 1, kWaitSliceSeconds, &queued);
            else if (plan.pollMicroseconds > 0) sleepMicroseconds(plan.pollMicroseconds);
        }
    }
    const double cpu = processCpuSeconds() - cpuStart;
    sendToParent(resultLine(tally, cpu, tally.intact(), socketDrops(traffic)));
    releaseUDP();
    return 0;
}

// Plain UDP messages all of whose datagrams arrived intact.
uint64_t wholeMessages(const Tally& tally, const Split& split, uint64_t count) {
    uint64_t whole = 0;
    for (uint64_t m = 0; m < count; ++m) {
        bool all = true;
        for (uint64_t d = m * split.perMessage; all && d < (m + 1) * split.perMessage; ++d)
            all = tally.seen[d];
        whole += all;
    }
    return whole;
}

int rawReceiver(const TransferPlan& plan) {
    Split split = splitOf(plan.size);
    Tally tally;
    tally.size = split.datagram;
    tally.seen.assign(plan.count * split.perMessage, false);

    uint16_t port = 0;
    UdpSocket socket = boundToFreePort(port);
    if (!socket.valid()) {
        sendToParent(ChildLine::failed("bind").toLine());
        return 1;
    }
    int granted = socket.setReceiveBuffer(plan.receiveBuffer);
    socket.setNonBlocking();
    sendToParent(ChildLine::ready(port, granted).toLine());
    const double cpuStart = processCpuSeconds();

    Stopwatch watch(tally.seen.size(), plan);
    RawReader reader(socket.fd(), plan.rawPath);
    auto take = [&](const uint8_t* data, size_t n) {
        uint64_t sequence = 0;
        size_t worth = 0;
        if (n == split.datagram && checkMessage(data, n, sequence)) worth = split.payload(sequence);
        tally.take(data, n, worth);
    };
    bool parentOpen = true;
    while (!watch.over(tally.intact())) {
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {0, POLLIN, 0}};
        int ready = poll(fds, parentOpen ? 2 : 1, 10);
        if (ready <= 0) continue;
        if ((fds[0].revents & POLLIN) && reader.drain(take) != 0) watch.lastProgress = nowNs();
        if (parentOpen && fds[1].revents) {
            watch.listen();
            if (watch.doneAt != 0) parentOpen = false;
        }
    }
    const double cpu = processCpuSeconds() - cpuStart;
    const uint64_t whole = wholeMessages(tally, split, plan.count);
    sendToParent(resultLine(tally, cpu, whole, socketDrops(uint64_t(socket.fd()))));
    return 0;
}

}  // namespace

int receiverRole(const Arguments& args) {
    const TransferPlan plan = TransferPlan::fromArguments(args);
    return plan.kuvo ? kuvoReceiver(plan) : rawReceiver(plan);
}

}  // namespace bench
