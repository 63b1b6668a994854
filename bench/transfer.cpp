// Loopback transfer between two processes: this process sends, a child
// process of the same executable receives and verifies every message. Kuvo
// runs (KuvosendBytes, Kuvorecv) alternate with plain UDP runs that move the
// same bytes in datagrams of the same sizes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "figures.h"
#include "kuvo.h"
#include "raw_paths.h"

namespace bench {
namespace {

// Each comparison is repeated this many times. Rows report medians and ratios over the
// repetitions.
constexpr int kRepetitions = 5;
// A receiver in Kuvowait looks for the parent's line between waits this long.
constexpr double kWaitSliceSeconds = 0.05;

// The datagrams a message of `size` bytes travels in.
struct Split {
    uint64_t perMessage;   // datagrams per message
    size_t datagram;       // bytes of each datagram
    size_t lastPayload;    // message bytes in the last datagram
    // The index counts datagrams across all messages. The last datagram of each message carries
    // the remainder, and every other one carries 1000 bytes; for a 2500-byte message, indices 2, 5
    // and 8 carry 500.
    size_t payload(uint64_t index) const { return index % perMessage == perMessage - 1 ? lastPayload : 1000; }
};

// A message of up to 1000 bytes is one datagram of its own size. A larger one becomes
// ceil(size/1000) datagrams, each 1043 bytes long; for example, 2500 bytes gives 3 datagrams with
// 500 bytes in the last.
Split splitOf(size_t size) {
    if (size <= 1000) return {1, size, size};
    uint64_t n = (size + 999) / 1000;
    return {n, 1043, size - (n - 1) * 1000};
}

// Accepts every sender and port, so the receiver filters nothing out.
bool acceptAll(const char*, uint64_t, uint32_t, uint32_t, void*) { return true; }
bool acceptPort(uint16_t, uint32_t, uint32_t, void*) { return true; }

// What a receiver has verified so far.
struct Tally {
    size_t size = 0;
    std::vector<bool> seen;
    uint64_t intact = 0;
    uint64_t bad = 0;
    double bytes = 0;
    uint64_t lastNs = 0;
    uint64_t delivered = 0;

    // A delivery is intact only if it has the expected length, passes checkMessage, has a sequence
    // inside `seen` and was not seen before. Duplicates and strays count as bad. bytesWorth lets a
    // plain datagram credit only its payload.
    void take(const uint8_t* data, size_t length, size_t bytesWorth) {
        ++delivered;
        uint64_t sequence = 0;
        if (length == size && checkMessage(data, length, sequence) && sequence < seen.size() &&
            !seen[sequence]) {
            seen[sequence] = true;
            ++intact;
            bytes += double(bytesWorth);
            // Time of the latest intact arrival. The parent uses it as the end of the transfer
            // when it comes after the sender finished.
            lastNs = nowNs();
        } else {
            ++bad;
        }
    }
};

// Kuvorecv's message callback. `user` is the Tally that kuvoReceiver passes in.
bool tallyMessage(const char* data, uint32_t length, uint32_t, uint32_t, void* user) {
    auto* tally = static_cast<Tally*>(user);
    tally->take(reinterpret_cast<const uint8_t*>(data), length, length);
    return true;
}

// When the receiver stops: everything arrived, the sender is done and the
// line has gone quiet, or the hard deadline passed.
struct Stopwatch {
    uint64_t expected;
    uint64_t hardDeadline;
    uint64_t quietNs;   // once the sender is done, this long without news ends the run
    uint64_t doneAt = 0;
    uint64_t lastProgress = 0;

    void listen() {
        std::string line;
        // Reads the parent's line only until one arrives, with a zero wait so the receive loop is
        // not held up.
        if (doneAt == 0 && lineFromParent(line, 0)) {
            doneAt = nowNs();
            unsigned long long sent = 0;
            // A sender that stopped at its time limit reports fewer than `count`. Lowering
            // `expected` to that number lets the receiver finish instead of waiting for messages
            // never sent.
            if (std::sscanf(line.c_str(), "done %llu", &sent) == 1 && sent < expected) expected = sent;
        }
    }
    // The run is over once everything expected is intact or the hard deadline has passed. After
    // "done", it also ends once quietNs passes without progress; for example, with 300 ms, done at
    // 1.0 s and last progress at 1.2 s, it ends after 1.5 s.
    bool over(uint64_t intact) const {
        uint64_t now = nowNs();
        if (intact >= expected || now >= hardDeadline) return true;
        if (doneAt == 0) return false;
        uint64_t quietSince = std::max(doneAt, lastProgress);
        return now - quietSince > quietNs;
    }
};

int kuvoReceiver(const Arguments& args) {
    Tally tally;
    tally.size = args.number("size");
    uint64_t count = args.number("count");
    int sockets = int(args.number("sockets", 1));
    const long pause = long(args.number("poll_us", kBulkPollMicroseconds));
    const bool recovery = args.number("recovery", 1) != 0;
    const bool kuvowait = args.number("kuvowait", 0) != 0;
    tally.seen.assign(count, false);

    uint64_t traffic = kInvalidHandle;
    uint16_t port = 0;
    // Opens `sockets` Kuvo sockets but keeps only the last handle and port for traffic. The others
    // stay open, so the scale figure measures with that many sockets in the process.
    for (int i = 0; i < sockets; ++i) {
        traffic = openKuvoSocket(port, recovery);
        if (traffic == kInvalidHandle) {
            sendToParent(format("failed Kuvoinit %d (socket %d)", lastSocketError(), i + 1));
            return 1;
        }
    }
    // The parent starts sending only after this line, and reads from it both the port and the
    // granted receive buffer.
    sendToParent(format("ready %u %d", port, kuvoReceiveBuffer(traffic, port)));
    const double cpuStart = processCpuSeconds();

    Stopwatch watch{count, nowNs() + uint64_t(args.number("deadline_ms", 20000)) * 1000000,
                    args.number("quiet_ms", 300) * 1000000};
    // After a call that delivered nothing, the receiver checks for the parent's line and then
    // waits. It waits in Kuvowait slices of 50 ms, or sleeps poll_us; a poll_us of 0 spins without
    // pause.
    while (!watch.over(tally.intact)) {
        uint64_t before = tally.delivered;
        Kuvorecv(traffic, UINT64_MAX, tallyMessage, acceptAll, acceptPort, &tally);
        if (tally.delivered != before) {
            watch.lastProgress = nowNs();
        } else {
            watch.listen();
            uint64_t queued = 0;
            if (kuvowait) Kuvowait(&traffic, 1, kWaitSliceSeconds, &queued);
            else if (pause > 0) sleepMicroseconds(pause);
        }
    }
    sendToParent(format("cpu %.6f", processCpuSeconds() - cpuStart));
    // Fields: intact count, intact bytes, last intact time, bad count, whole messages and kernel
    // drops. For Kuvo the whole-message count repeats intact, because each delivery is one whole
    // message.
    sendToParent(format("result %" PRIu64 " %.0f %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64, tally.intact,
                        tally.bytes, tally.lastNs, tally.bad, tally.intact, socketDrops(traffic)));
    releaseUDP();
    return 0;
}

int rawReceiver(const Arguments& args) {
    size_t size = args.number("size");
    uint64_t count = args.number("count");
    Split split = splitOf(size);
    Tally tally;
    tally.size = split.datagram;
    // A plain receiver tracks datagrams, not messages, because each datagram carries its own
    // sequence number across the whole run.
    tally.seen.assign(count * split.perMessage, false);

    uint16_t port = 0;
    UdpSocket socket = boundToFreePort(port);
    if (!socket.valid()) {
        sendToParent("failed bind");
        return 1;
    }
    int granted = socket.setReceiveBuffer(int(args.number("rcvbuf", kReceiveBuffer)));
    socket.setNonBlocking();
    sendToParent(format("ready %u %d", port, granted));
    const double cpuStart = processCpuSeconds();

    // `expected` counts datagrams here. This matches the parent, which reports datagrams sent in
    // its "done" line for plain runs.
    Stopwatch watch{tally.seen.size(), nowNs() + uint64_t(args.number("deadline_ms", 20000)) * 1000000,
                    args.number("quiet_ms", 300) * 1000000};
    RawReader reader(socket.fd(), rawPathNamed(args.text("path")));
    auto take = [&](const uint8_t* data, size_t n) {
        uint64_t sequence = 0;
        size_t worth = 0;
        // Only a datagram of the exact length that passes checkMessage is credited its payload
        // bytes. Anything else is credited 0 and then counted as bad by take.
        if (n == split.datagram && checkMessage(data, n, sequence)) worth = split.payload(sequence);
        tally.take(data, n, worth);
    };
    bool parentOpen = true;
    while (!watch.over(tally.intact)) {
        // Watches the socket and descriptor 0 together. The 10 ms timeout keeps the stopwatch's
        // deadline and quiet checks running while nothing arrives.
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {0, POLLIN, 0}};
        int ready = poll(fds, parentOpen ? 2 : 1, 10);
        if (ready <= 0) continue;
        if ((fds[0].revents & POLLIN) && reader.drain(take) != 0) watch.lastProgress = nowNs();
        // Once "done" has been read, descriptor 0 leaves the poll set, so later readiness on it no
        // longer wakes the loop.
        if (parentOpen && fds[1].revents) {
            watch.listen();
            if (watch.doneAt != 0) parentOpen = false;
        }
    }
    const double cpu = processCpuSeconds() - cpuStart;
    uint64_t whole = 0;
    // A message is whole only if every one of its datagrams arrived intact. With 3 per message,
    // message 1 needs indices 3 to 5.
    for (uint64_t m = 0; m < count; ++m) {
        bool all = true;
        for (uint64_t d = m * split.perMessage; all && d < (m + 1) * split.perMessage; ++d)
            all = tally.seen[d];
        whole += all;
    }
    sendToParent(format("cpu %.6f", cpu));
    sendToParent(format("result %" PRIu64 " %.0f %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64, tally.intact,
                        tally.bytes, tally.lastNs, tally.bad, whole, socketDrops(uint64_t(socket.fd()))));
    return 0;
}

}  // namespace

// Tries up to 20 ports and gives up early if pickPort returns 0. On failure, `port` holds the last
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

uint64_t senderHandle(bool recovery) {
    // One sender handle per recovery setting. Each is opened on first use and reused by every
    // later run, so opening a socket never falls inside the timed sends.
    static uint64_t handles[2] = {kInvalidHandle, kInvalidHandle};
    uint64_t& handle = handles[recovery ? 1 : 0];
    uint16_t port = 0;
    if (handle == kInvalidHandle) handle = openKuvoSocket(port, recovery);
    return handle;
}

int receiverRole(const Arguments& args) {
    return args.text("mode") == "raw" ? rawReceiver(args) : kuvoReceiver(args);
}

namespace {

// Starts the receiving process of `plan`, in its network namespace and cgroup
// if it names them; returns what failed, or "".
std::string startReceiver(const TransferPlan& plan, double deadline, ChildProcess& child) {
    int netns = -1;
    // The namespace descriptor is opened with O_CLOEXEC, handed to child.start, and closed here
    // whether or not the start succeeded.
    if (!plan.netns.empty() && (netns = open(plan.netns.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return "cannot open " + plan.netns;
    bool started = child.start({"role", "recv", plan.kuvo ? "mode=kuvo" : "mode=raw", format("size=%zu", plan.size),
                                format("count=%" PRIu64, plan.count), format("sockets=%d", plan.sockets),
                                format("rcvbuf=%d", plan.receiveBuffer), format("poll_us=%ld", plan.pollMicroseconds),
                                format("recovery=%d", plan.recovery ? 1 : 0),
                                format("kuvowait=%d", plan.kuvowait ? 1 : 0),
                                format("quiet_ms=%.0f", plan.quietSeconds * 1000),
                                format("path=%s", rawPathName(plan.rawPath)),
                                format("deadline_ms=%.0f", deadline * 1000)},
                               netns);
    if (netns >= 0) close(netns);
    if (!started) return "cannot start the receiver";
    // A receiver that cannot join its cgroup is ended before it measures anything, so no run is
    // taken outside the planned cgroup.
    if (!plan.cgroup.empty() && !joinCgroup(child.pid(), plan.cgroup)) {
        child.finish(1.0);
        return "cannot move the receiver into " + plan.cgroup;
    }
    return "";
}

}  // namespace

TransferResult runTransfer(const TransferPlan& plan) {
    TransferResult result;
    Split split = splitOf(plan.size);

    // Everything is built before the clock starts.
    std::vector<uint8_t> bytes;
    if (plan.kuvo) {
        // Kuvo runs build whole messages numbered by message. Plain runs build every datagram at
        // full datagram size, numbered across the run, so each message's last datagram is also
        // sent at 1043 bytes.
        bytes.resize(plan.count * plan.size);
        for (uint64_t m = 0; m < plan.count; ++m) fillMessage(&bytes[m * plan.size], plan.size, m);
    } else {
        uint64_t datagrams = plan.count * split.perMessage;
        bytes.resize(datagrams * split.datagram);
        for (uint64_t d = 0; d < datagrams; ++d)
            fillMessage(&bytes[d * split.datagram], split.datagram, d);
    }
    uint64_t handle = plan.kuvo ? senderHandle(plan.recovery) : kInvalidHandle;
    UdpSocket raw = plan.kuvo ? UdpSocket() : UdpSocket::bound(0);
    if (plan.kuvo ? handle == kInvalidHandle : !raw.valid()) {
        result.failure = "no sending socket";
        return result;
    }

    ChildProcess child;
    // The receiver's hard deadline is the sending time limit plus 10 s of slack for draining.
    double deadline = plan.sendSeconds + 10.0;
    result.failure = startReceiver(plan, deadline, child);
    if (!result.failure.empty()) return result;
    std::string line;
    unsigned port = 0;
    // Waits up to 10 s for "ready port buffer". Any other line, or none, ends the run, with that
    // line as the reason.
    if (!child.readLine(line, 10.0) ||
        std::sscanf(line.c_str(), "ready %u %d", &port, &result.receiveBuffer) != 2) {
        result.failure = "receiver: " + line;
        child.finish(1.0);
        return result;
    }

    uint64_t limit = uint64_t(plan.sendSeconds * 1e9);
    const double cpuStart = processCpuSeconds();
    uint64_t start = nowNs();
    if (plan.kuvo) {
        for (uint64_t m = 0; m < plan.count; ++m) {
            // Checks the time limit every 16 messages. A send that returns a count other than the
            // message size is a failure, yet it is still counted as sent.
            if (m % 16 == 0 && nowNs() - start > limit) break;
            int sent = KuvosendBytes(handle, plan.host.c_str(), int(port),
                                     reinterpret_cast<const char*>(&bytes[m * plan.size]), int(plan.size));
            if (sent != int(plan.size)) ++result.sendFailures;
            ++result.sent;
        }
        result.sentBytes = double(result.sent) * double(plan.size);
    } else {
        uint64_t d = rawSend(plan.rawPath, raw.fd(), bytes.data(), split.datagram, plan.count * split.perMessage,
                             mappedAddress(plan.host, uint16_t(port)), start, limit, result.sendFailures);
        result.sent = d;
        // sentBytes adds only message payload per datagram through split.payload, not the full
        // datagram length. For example, 3 datagrams of a 2500-byte message add 1000 + 1000 + 500.
        for (uint64_t i = 0; i < d; ++i) result.sentBytes += double(split.payload(i));
    }
    result.senderCpu = processCpuSeconds() - cpuStart;
    uint64_t end = nowNs();
    // Messages for a Kuvo receiver, datagrams for a plain one.
    child.writeLine(format("done %" PRIu64, result.sent));

    unsigned long long intact = 0, lastNs = 0, bad = 0, whole = 0;
    long long drops = -1;
    double intactBytes = 0;
    // The receiver sends "cpu" and then "result". If the first line is not a cpu line, it is
    // checked as the result itself.
    if (child.readLine(line, deadline + 5.0) && std::sscanf(line.c_str(), "cpu %lf", &result.receiverCpu) == 1)
        child.readLine(line, 5.0);
    if (line.rfind("result ", 0) != 0 ||
        std::sscanf(line.c_str(), "result %llu %lf %llu %llu %llu %lld", &intact, &intactBytes, &lastNs, &bad,
                    &whole, &drops) != 6) {
        result.failure = "receiver gave no result: " + line;
        child.finish(1.0);
        return result;
    }
    child.finish(5.0);
    result.ran = true;
    result.intact = intact;
    result.intactMessages = whole;
    result.intactBytes = intactBytes;
    result.kernelDrops = drops;
    // Elapsed time runs from the first send to the later of two moments: the sender finishing, or
    // the last intact arrival.
    result.elapsed = seconds(std::max<uint64_t>(end, lastNs) - start);
    return result;
}

namespace {

// Per-run figures of one program, one entry per run that completed. Failed runs are only counted,
// with the last failure kept for the row's text.
struct Series {
    std::vector<double> goodput, loss, intactShare, messageShare, elapsed, sendCpu, receiveCpu, drops;
    int failures = 0;
    std::string lastFailure;
    int buffer = -1;

    void add(const TransferResult& r, double messages) {
        if (!r.ran) {
            ++failures;
            lastFailure = r.failure;
            progress("  run failed: %s", r.failure.c_str());
            return;
        }
        goodput.push_back(r.goodput());
        loss.push_back(r.byteLoss());
        intactShare.push_back(r.sent ? double(r.intact) / double(r.sent) : 0.0);
        // `messages` is supplied by the caller. It is the count sent for Kuvo, and datagrams sent
        // divided by datagrams per message for plain runs.
        messageShare.push_back(messages > 0 ? double(r.intactMessages) / messages : 0.0);
        elapsed.push_back(r.elapsed);
        sendCpu.push_back(r.cpuPerMB(r.senderCpu));
        receiveCpu.push_back(r.cpuPerMB(r.receiverCpu));
        drops.push_back(double(r.kernelDrops));
        buffer = r.receiveBuffer;
    }
    bool empty() const { return goodput.empty(); }
    double worstIntact() const { return empty() ? 0.0 : *std::min_element(intactShare.begin(), intactShare.end()); }
    // What the receiving kernel dropped for lack of buffer, over the runs.
    std::string dropText() const {
        // Any negative maximum, such as every run reporting -1, is shown as "not reported".
        double most = drops.empty() ? -1 : *std::max_element(drops.begin(), drops.end());
        if (most < 0) return "kernel drops not reported";
        return format("kernel drops %.0f (median), %.0f (most)", median(drops), most);
    }
    std::string cpu() const {
        return format("CPU %.0f/%.0f us/MB", median(sendCpu), median(receiveCpu));
    }
};

// Kuvo's transfers against the three plain programs, in turns.
struct TransferRuns {
    Series kuvo;
    Series raw[3];   // by RawPath
    // Runs of Kuvo that lost bytes while the one-sendto program next to them
    // lost none.
    int lossWhereBaselineWhole = 0;
};

TransferRuns runTransfers(size_t size, uint64_t count) {
    TransferRuns runs;
    // Each repetition runs Kuvo and then the three plain programs, so each run sits next to the
    // baselines it is paired with.
    for (int r = 0; r < kRepetitions; ++r) {
        TransferResult k = runTransfer({true, size, count});
        runs.kuvo.add(k, double(k.sent));
        std::string line = format("transfer %s #%d: kuvo %.0f MB/s (%s intact)", sizeName(size).c_str(), r + 1,
                                  k.goodput(), percent(k.sent ? double(k.intact) / double(k.sent) : 0).c_str());
        for (RawPath path : {RawPath::PerDatagram, RawPath::Multiple, RawPath::Segmented}) {
            TransferPlan plan{false, size, count};
            plan.rawPath = path;
            TransferResult u = runTransfer(plan);
            // Integer division drops a partly sent final message. For example, 190 datagrams at 64
            // per message count as 2 messages.
            runs.raw[int(path)].add(u, double(u.sent / splitOf(size).perMessage));
            // Counts the repetitions in which the one-sendto baseline lost nothing while Kuvo lost
            // bytes. Any such run fails figure 3's base row.
            if (path == RawPath::PerDatagram && k.ran && u.ran && u.byteLoss() == 0 && k.byteLoss() > 0)
                ++runs.lossWhereBaselineWhole;
            line += format(", %s %.0f MB/s (%s loss)", rawPathName(path), u.goodput(), percent(u.byteLoss()).c_str());
        }
        progress("%s", line.c_str());
    }
    return runs;
}

// Kuvo's goodput against one baseline: the row's ratio is paired run by run.
Row transferRow(size_t size, uint64_t count, const TransferRuns& runs, RawPath path, std::string target) {
    const Series& raw = runs.raw[int(path)];
    const char* names[] = {"one sendto per datagram + recvmmsg", "sendmmsg + recvmmsg",
                           "segmentation offload + coalesced reads"};
    Row row{"3", format("Transfer, %s messages (x%" PRIu64 ", %d runs) vs %s", sizeName(size).c_str(), count,
                        kRepetitions, names[int(path)])};
    row.target = std::move(target);
    // If either side has no completed run, the row carries that side's last failure and no ratio.
    if (runs.kuvo.empty() || raw.empty()) {
        row.kuvo = runs.kuvo.empty() ? "failed: " + runs.kuvo.lastFailure : "";
        row.baseline = raw.empty() ? "failed: " + raw.lastFailure : "";
        row.met = "not measured";
        return row;
    }
    row.kuvo = format("%.0f MB/s, %s intact, %s, %s", median(runs.kuvo.goodput),
                      percent(median(runs.kuvo.intactShare)).c_str(), runs.kuvo.cpu().c_str(),
                      runs.kuvo.dropText().c_str());
    row.baseline = format("%.0f MB/s, %s loss", median(raw.goodput), percent(median(raw.loss)).c_str());
    // The share of whole messages is shown only when messages span more than one datagram.
    if (splitOf(size).perMessage > 1)
        row.baseline += format(" (%s of messages whole)", percent(median(raw.messageShare)).c_str());
    row.baseline += ", " + raw.cpu() + ", " + raw.dropText();
    row.ratio = format("%.2fx", pairedRatio(runs.kuvo.goodput, raw.goodput));
    return row;
}

// A host that polls Kuvorecv in a tight loop, without any pause, as a user
// might write it: it keeps one of the cores busy that the sender and the
// engine's receiver thread also need.
void busyPollingRow() {
    constexpr size_t kSize = 16000000;
    constexpr uint64_t kCount = 4;
    Series kuvo, raw;
    for (int r = 0; r < kRepetitions; ++r) {
        TransferPlan busy{true, kSize, kCount};
        // A poll interval of 0 makes the Kuvo receiver loop on Kuvorecv without sleeping or
        // waiting.
        busy.pollMicroseconds = 0;
        TransferResult k = runTransfer(busy);
        TransferResult u = runTransfer({false, kSize, kCount});
        kuvo.add(k, double(k.sent));
        raw.add(u, double(u.sent / splitOf(kSize).perMessage));
        progress("transfer 16 MB, receiver polling without pause #%d: kuvo %.0f MB/s (%s intact, %lld drops), "
                 "raw %.0f MB/s", r + 1, k.goodput(), percent(k.sent ? double(k.intact) / double(k.sent) : 0).c_str(),
                 static_cast<long long>(k.kernelDrops), u.goodput());
    }
    Row row{"3", format("Transfer, 16 MB messages (x%" PRIu64 ", %d runs), receiver polling without pause", kCount,
                        kRepetitions)};
    row.target = ">= 97% of messages intact";
    if (kuvo.empty() || raw.empty()) {
        row.kuvo = kuvo.empty() ? "failed: " + kuvo.lastFailure : "";
        row.met = "not measured";
        printRow(row);
        return;
    }
    double intact = 0;
    // Adds up intact messages over the runs. For example, shares of 1.0 and 0.75 with 4 messages
    // each give 4 + 3 = 7 of 8.
    for (double share : kuvo.intactShare) intact += share * double(kCount);
    const double sent = double(kuvo.intactShare.size() * kCount);
    row.kuvo = format("%.0f MB/s, %.0f of %.0f intact, %s, %s", median(kuvo.goodput), intact, sent,
                      kuvo.cpu().c_str(), kuvo.dropText().c_str());
    row.baseline = format("%.0f MB/s, %s loss (one sendto per datagram), %s", median(raw.goodput),
                          percent(median(raw.loss)).c_str(), raw.dropText().c_str());
    row.ratio = format("%.2fx", pairedRatio(kuvo.goodput, raw.goodput));
    // Passes when at least 97% of all messages sent across the runs arrived intact.
    row.met = metText(intact >= 0.97 * sent);
    printRow(row);
}

}  // namespace

void transferFigure() {
    const size_t sizes[] = {1000, 64000, 1000000, 16000000, 128000000};
    for (size_t size : sizes) {
        // About 64 MB per run; the 128 MB run is one message.
        uint64_t count = size >= 128000000 ? 1 : std::max<uint64_t>(1, 64000000 / size);
        uint64_t started = nowNs();
        TransferRuns runs = runTransfers(size, count);
        progress("transfer %s: %.1f s", sizeName(size).c_str(), seconds(nowNs() - started));

        const bool large = size >= 16000000;
        // The ratio needed against one sendto per datagram: 2.5x from 16 MB up, 1.5x at 1 MB and
        // 0.8x below.
        const double wanted = large ? 2.5 : size >= 1000000 ? 1.5 : 0.8;
        Row base = transferRow(size, count, runs, RawPath::PerDatagram,
                               format(">= %.1fx, 100%% intact where it lost nothing", wanted));
        // met is still empty only when both sides were measured, because transferRow sets "not
        // measured" otherwise.
        if (base.met.empty()) {
            const double ratio = pairedRatio(runs.kuvo.goodput, runs.raw[0].goodput);
            base.met = metText(ratio >= wanted && runs.lossWhereBaselineWhole == 0);
            if (runs.lossWhereBaselineWhole > 0)
                base.met += format(" (%d runs lost bytes where it lost none)", runs.lossWhereBaselineWhole);
        }
        printRow(base);
        Row multiple = transferRow(size, count, runs, RawPath::Multiple, "-");
        if (multiple.met.empty()) multiple.met = "-";
        printRow(multiple);
        // The offload baseline has a pass mark only from 16 MB up. Smaller sizes print it for
        // reference with "-".
        Row bound = transferRow(size, count, runs, RawPath::Segmented, large ? ">= 0.5x" : "-");
        if (bound.met.empty())
            bound.met = large ? metText(pairedRatio(runs.kuvo.goodput, runs.raw[2].goodput) >= 0.5) : "-";
        printRow(bound);
    }
    busyPollingRow();
}

void smallMessageFigure() {
    constexpr size_t kSize = 100;
    constexpr uint64_t kCount = 100000;
    Series kuvo, raw;
    std::vector<double> kuvoRate, rawRate;
    for (int r = 0; r < kRepetitions; ++r) {
        TransferResult k = runTransfer({true, kSize, kCount, 1, 2.0});
        TransferResult u = runTransfer({false, kSize, kCount, 1, 2.0});
        kuvo.add(k, double(k.sent));
        raw.add(u, double(u.sent));
        // Rates are kept only for turns where both runs completed, so the two lists stay paired
        // turn by turn.
        if (k.ran && u.ran) {
            kuvoRate.push_back(double(k.intact) / k.elapsed);
            rawRate.push_back(double(u.intact) / u.elapsed);
            progress("small #%d: kuvo %.0f msg/s (%s intact), raw %.0f msg/s (%s loss)", r + 1,
                     kuvoRate.back(), percent(double(k.intact) / double(k.sent)).c_str(), rawRate.back(),
                     percent(u.byteLoss()).c_str());
        }
    }
    Row row{"4", "Small messages, 100 B, delivered end to end"};
    row.target = ">= 0.9x raw, 100% intact";
    if (kuvoRate.empty()) {
        row.kuvo = "failed: " + kuvo.lastFailure + raw.lastFailure;
        row.met = "not measured";
        printRow(row);
        return;
    }
    double ratio = pairedRatio(kuvoRate, rawRate);
    row.kuvo = format("%.0f msg/s, %s intact (worst run %s), %s", median(kuvoRate),
                      percent(median(kuvo.intactShare)).c_str(), percent(kuvo.worstIntact()).c_str(),
                      kuvo.dropText().c_str());
    row.baseline = format("%.0f msg/s, %s loss, %s", median(rawRate), percent(median(raw.loss)).c_str(),
                          raw.dropText().c_str());
    row.ratio = format("%.2fx", ratio);
    // Passes only if Kuvo keeps 0.9x the plain rate and its worst run was fully intact.
    row.met = metText(ratio >= 0.9 && kuvo.worstIntact() == 1.0);
    printRow(row);
}

void scaleFigure() {
    constexpr size_t kSize = 1000000;
    constexpr uint64_t kCount = 64;
    const int counts[] = {1, 16, 63};
    std::map<int, Series> series;
    for (int r = 0; r < kRepetitions; ++r) {
        for (int sockets : counts) {
            TransferResult k = runTransfer({true, kSize, kCount, sockets});
            series[sockets].add(k, double(k.sent));
            progress("scale %d sockets #%d: %.0f MB/s", sockets, r + 1, k.goodput());
        }
    }
    for (int sockets : counts) {
        Series& s = series[sockets];
        Row row{"6", format("Transfer, 1 MB messages, %d socket%s open in the receiver", sockets,
                            sockets == 1 ? "" : "s")};
        // Every row other than the 1-socket row needs the 1-socket series as its reference, so a
        // failed reference leaves them unmeasured too.
        if (s.empty() || series[1].empty()) {
            row.kuvo = "failed: " + s.lastFailure;
            row.met = "not measured";
            printRow(row);
            continue;
        }
        row.kuvo = format("%.0f MB/s, %s intact (worst run %s), %s", median(s.goodput),
                          percent(median(s.intactShare)).c_str(), percent(s.worstIntact()).c_str(),
                          s.dropText().c_str());
        if (sockets == 1) {
            row.baseline = "(reference)";
            row.ratio = "1.00x";
            row.target = "-";
            row.met = "-";
        } else {
            double ratio = pairedRatio(s.goodput, series[1].goodput);
            row.baseline = format("%.0f MB/s with 1 socket", median(series[1].goodput));
            row.ratio = format("%.2fx", ratio);
            row.target = sockets == 63 ? ">= 0.9x of 1 socket, 100% intact" : "-";
            // Only 63 sockets carries a pass mark. 16 sockets is printed for comparison with "-".
            row.met = sockets == 63 ? metText(ratio >= 0.9 && s.worstIntact() == 1.0) : "-";
        }
        printRow(row);
    }
}

// Opens a short-lived Kuvo socket only to read the receive buffer the system granted, then closes
// it. Returns -1 if no socket could be opened.
int kuvoSocketBuffer() {
    uint16_t port = 0;
    uint64_t h = openKuvoSocket(port);
    if (h == kInvalidHandle) return -1;
    int granted = kuvoReceiveBuffer(h, port);
    Kuvoclose(h);
    return granted;
}

}  // namespace bench
