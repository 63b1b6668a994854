// The sending side of a transfer: it starts the receiving child, sends the
// plan's messages and collects the child's report.
#include "transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "child_line.h"
#include "kuvo.h"

namespace bench {

// Runs one timed transfer from the sending side: payloads are built and a sending socket is opened
// first, then a child is started with the plan as key=value arguments and must answer with a Ready
// line giving its port and receive buffer. Sending runs under the plan's time limit, a done line
// tells the child how many were sent, and the child's Result line fills the receiving half of
// TransferResult. The plan crosses to the child through toArguments and is rebuilt there by
// fromArguments, so a key only travels when both name it.
std::vector<std::string> TransferPlan::toArguments() const {
    return {kuvo ? "mode=kuvo" : "mode=raw",
            format("size=%zu", size),
            format("count=%" PRIu64, count),
            format("sockets=%d", sockets),
            format("rcvbuf=%d", receiveBuffer),
            format("poll_us=%ld", pollMicroseconds),
            format("recovery=%d", recovery ? 1 : 0),
            format("kuvowait=%d", kuvowait ? 1 : 0),
            format("quiet_ms=%.0f", quietSeconds * 1000),
            format("path=%s", rawPathName(rawPath)),
            format("send_s=%.9g", sendSeconds)};
}

// Each number falls back to the default the plan already holds; quiet time travels in
// milliseconds, rounded by the %.0f in toArguments, and is divided back to seconds here.
TransferPlan TransferPlan::fromArguments(const Arguments& args) {
    TransferPlan plan;
    plan.kuvo = args.text("mode") != "raw";
    plan.size = args.number("size", 1000000);
    plan.count = args.number("count", 1);
    plan.sockets = int(args.number("sockets", uint64_t(plan.sockets)));
    plan.receiveBuffer = int(args.number("rcvbuf", uint64_t(plan.receiveBuffer)));
    plan.pollMicroseconds = long(args.number("poll_us", uint64_t(plan.pollMicroseconds)));
    plan.recovery = args.number("recovery", 1) != 0;
    plan.kuvowait = args.number("kuvowait", 0) != 0;
    plan.quietSeconds = args.real("quiet_ms", plan.quietSeconds * 1000) / 1000;
    plan.rawPath = rawPathNamed(args.text("path", rawPathName(plan.rawPath)));
    plan.sendSeconds = args.real("send_s", plan.sendSeconds);
    plan.cgroup = args.text("cgroup");
    return plan;
}

// Up to 1000 bytes stay one piece; above that the size is cut into ceil(size/1000) pieces, e.g.
// 2500 gives n = 3, 1043 as the datagram value and 2500 - 2*1000 = 500 as the third value.
Split splitOf(size_t size) {
    if (size <= 1000) return {1, size, size};
    uint64_t n = (size + 999) / 1000;
    return {n, 1043, size - (n - 1) * 1000};
}

// Tries up to 20 ports, stopping early when pickPort returns 0; `port` is left holding the last
// port tried.
uint64_t openKuvoSocket(uint16_t& port, bool recovery) {
    KuvoOptions options;
    KuvoDefaultOptions(&options);
    options.recovery = recovery ? 1 : 0;
    for (int tries = 0; tries < 20; ++tries) {
        port = pickPort();
        if (port == 0) break;
        uint64_t h = KuvoinitWith(port, &options);
        if (h != kInvalidHandle) return h;
    }
    return kInvalidHandle;
}

// One handle per recovery setting, opened on first use and kept for the rest of the process; a
// failed open leaves the slot invalid, so the next call tries again.
uint64_t senderHandle(bool recovery) {
    static uint64_t handles[2] = {kInvalidHandle, kInvalidHandle};
    uint64_t& handle = handles[recovery ? 1 : 0];
    uint16_t port = 0;
    if (handle == kInvalidHandle) handle = openKuvoSocket(port, recovery);
    return handle;
}

// Opens a throwaway socket only to read the receive buffer it was granted; -1 when none opens.
int kuvoSocketBuffer() {
    uint16_t port = 0;
    uint64_t h = openKuvoSocket(port);
    if (h == kInvalidHandle) return -1;
    int granted = kuvoReceiveBuffer(h, port);
    Kuvoclose(h);
    return granted;
}

namespace {

// Starts the receiving process of `plan`, in its network namespace and cgroup
// if it names them; returns what failed, or "".
std::string startReceiver(const TransferPlan& plan, ChildProcess& child) {
    int netns = -1;
    if (!plan.netns.empty() && (netns = open(plan.netns.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return "cannot open " + plan.netns;
    std::vector<std::string> arguments = {"role", "recv"};
    for (std::string& argument : plan.toArguments()) arguments.push_back(std::move(argument));
    bool started = child.start(arguments, netns);
    // The namespace descriptor is closed once start returns, whether or not the start succeeded.
    if (netns >= 0) close(netns);
    if (!started) return "cannot start the receiver";
    if (!plan.cgroup.empty() && !joinCgroup(child.pid(), plan.cgroup)) {
        child.finish(1.0);
        return "cannot move the receiver into " + plan.cgroup;
    }
    return "";
}

// The bytes of every Kuvo message, or of every plain UDP datagram, back to
// back: all of it built before the clock starts.
std::vector<uint8_t> payloadOf(const TransferPlan& plan, const Split& split) {
    std::vector<uint8_t> bytes;
    if (plan.kuvo) {
        bytes.resize(plan.count * plan.size);
        for (uint64_t m = 0; m < plan.count; ++m) fillMessage(&bytes[m * plan.size], plan.size, m);
    } else {
        // Raw datagrams are numbered by their own index, not their message: size 2500 and count 2
        // give 6 datagrams of 1043 bytes.
        uint64_t datagrams = plan.count * split.perMessage;
        bytes.resize(datagrams * split.datagram);
        for (uint64_t d = 0; d < datagrams; ++d) fillMessage(&bytes[d * split.datagram], split.datagram, d);
    }
    return bytes;
}

// The sending socket of a plan: a Kuvo handle or a plain one.
struct Sender {
    uint64_t handle = kInvalidHandle;
    UdpSocket raw;

    explicit Sender(const TransferPlan& plan) {
        // This handle comes from senderHandle's cache, so it outlives the Sender and is shared
        // with later Kuvo plans of the same recovery setting.
        if (plan.kuvo) handle = senderHandle(plan.recovery);
        else raw = UdpSocket::bound(0);
    }
    bool valid() const { return handle != kInvalidHandle || raw.valid(); }
};

// Sends until every message is out or the plan's sending time is over; fills
// the sending half of `result`. Returns the time of the last send.
uint64_t sendAll(const TransferPlan& plan, const Sender& sender, const std::vector<uint8_t>& bytes,
                 uint16_t port, uint64_t start, TransferResult& result) {
    const uint64_t limit = uint64_t(plan.sendSeconds * 1e9);
    const Split split = splitOf(plan.size);
    if (plan.kuvo) {
        for (uint64_t m = 0; m < plan.count; ++m) {
            // The clock is read only on every 16th message, the first included, so sending can run
            // up to 15 messages past the limit.
            if (m % 16 == 0 && nowNs() - start > limit) break;
            int sent = KuvosendBytes(sender.handle, plan.host.c_str(), int(port),
                                     reinterpret_cast<const char*>(&bytes[m * plan.size]), int(plan.size));
            // A short send still counts in sent and sentBytes; only sendFailures tells such sends
            // apart.
            if (sent != int(plan.size)) ++result.sendFailures;
            ++result.sent;
        }
        result.sentBytes = double(result.sent) * double(plan.size);
    } else {
        uint64_t d = rawSend(plan.rawPath, sender.raw.fd(), bytes.data(), split.datagram, plan.count * split.perMessage,
                             mappedAddress(plan.host, port), start, limit, result.sendFailures);
        result.sent = d;
        // Bytes are counted per datagram with Split's payload, not with split.datagram.
        for (uint64_t i = 0; i < d; ++i) result.sentBytes += double(split.payload(i));
    }
    return nowNs();
}

// Reads the child's line, or fails `result` with what it said instead.
bool expect(ChildProcess& child, double timeout, ChildLine::Kind kind, const char* what, ChildLine& line,
            TransferResult& result) {
    std::string text;
    // Whatever text arrived is parsed and, on a failed read or the wrong kind, appended to the
    // failure so the child's own message shows.
    bool read = child.readLine(text, timeout);
    line = ChildLine::parse(text);
    if (read && line.kind == kind) return true;
    result.failure = what + text;
    child.finish(1.0);
    return false;
}

}  // namespace

TransferResult runTransfer(const TransferPlan& plan) {
    TransferResult result;
    const std::vector<uint8_t> bytes = payloadOf(plan, splitOf(plan.size));
    const Sender sender(plan);
    if (!sender.valid()) {
        result.failure = "no sending socket";
        return result;
    }
    ChildProcess child;
    result.failure = startReceiver(plan, child);
    if (!result.failure.empty()) return result;
    ChildLine ready, report;
    if (!expect(child, 10.0, ChildLine::Kind::Ready, "receiver: ", ready, result)) return result;
    result.receiveBuffer = ready.receiveBuffer;

    // The CPU and wall clocks bracket only sendAll, so payload building and child start-up stay
    // out of the numbers.
    const double cpuStart = processCpuSeconds();
    const uint64_t start = nowNs();
    const uint64_t end = sendAll(plan, sender, bytes, uint16_t(ready.port), start, result);
    result.senderCpu = processCpuSeconds() - cpuStart;
    // Messages for a Kuvo receiver, datagrams for a plain one.
    child.writeLine(ChildLine::done(result.sent).toLine());

    if (!expect(child, plan.deadlineSeconds() + 5.0, ChildLine::Kind::Result, "receiver gave no result: ", report,
                result))
        return result;
    child.finish(5.0);
    const ChildLine::Report& r = report.report;
    result.ran = true;
    result.receiverCpu = r.cpu;
    result.intact = r.intact;
    result.intactMessages = r.whole;
    result.intactBytes = r.intactBytes;
    result.kernelDrops = r.drops;
    // Elapsed runs to the later of the last send and the receiver's last receive: start 0, end 2.0
    // s and lastNs 2.3 s give 2.3 s.
    result.elapsed = seconds(std::max<uint64_t>(end, r.lastNs) - start);
    return result;
}

}  // namespace bench
