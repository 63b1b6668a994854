// Round trips of a 100-byte message between this process and an echoing
// child: Kuvo on both sides (Kuvorecv polled, with short sleeps or without,
// or after Kuvowait) against plain UDP with blocking reads on both sides;
// and the CPU time of a process that waits for messages that do not come.
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "child_line.h"
#include "figures.h"
#include "kuvo.h"

namespace bench {
namespace {

constexpr size_t kSize = 100;
constexpr int kWarmUp = 50;
constexpr int kRoundTrips = 1000;
constexpr int kRepetitions = 5;
constexpr double kReplySeconds = 1.0;
// The poll setting of a Kuvo side that sleeps in Kuvowait instead.
constexpr long kWaitInKuvowait = -2;
// The echo's longest single Kuvowait: it looks for the parent's "done"
// between waits.
constexpr double kEchoWaitSeconds = 0.1;
// The idle wait whose CPU time is measured.
constexpr double kIdleWaitSeconds = 10.0;

void pause(long pollMicroseconds) {
    if (pollMicroseconds > 0) sleepMicroseconds(pollMicroseconds);
    else sched_yield();
}

bool acceptAddress(const char*, uint64_t, uint32_t, uint32_t, void*) { return true; }

// Messages taken by one Kuvorecv call of the echo, with their senders' ports.
struct Inbox {
    uint16_t port = 0;
    std::vector<std::pair<uint16_t, std::string>> messages;
};

bool notePort(uint16_t port, uint32_t, uint32_t, void* user) {
    static_cast<Inbox*>(user)->port = port;
    return true;
}

bool keepMessage(const char* data, uint32_t length, uint32_t, uint32_t, void* user) {
    auto* inbox = static_cast<Inbox*>(user);
    inbox->messages.emplace_back(inbox->port, std::string(data, length));
    return true;
}

int kuvoEcho(long pollMicroseconds, uint64_t deadline) {
    uint16_t port = 0;
    uint64_t h = openKuvoSocket(port);
    if (h == kInvalidHandle) {
        sendToParent(ChildLine::failed("Kuvoinit").toLine());
        return 1;
    }
    sendToParent(ChildLine::ready(port, -1).toLine());
    Inbox inbox;
    std::string line;
    while (nowNs() < deadline) {
        inbox.messages.clear();
        Kuvorecv(h, UINT64_MAX, keepMessage, acceptAddress, notePort, &inbox);
        for (const auto& m : inbox.messages)
            KuvosendBytes(h, "127.0.0.1", m.first, m.second.data(), int(m.second.size()));
        if (!inbox.messages.empty()) continue;
        if (lineFromParent(line, 0)) break;
        if (pollMicroseconds == kWaitInKuvowait) {
            uint64_t queued = 0;
            Kuvowait(&h, 1, kEchoWaitSeconds, &queued);
        } else {
            pause(pollMicroseconds);
        }
    }
    releaseUDP();
    return 0;
}

int rawEcho(uint64_t deadline) {
    uint16_t port = 0;
    UdpSocket socket = boundToFreePort(port);
    if (!socket.valid()) {
        sendToParent(ChildLine::failed("bind").toLine());
        return 1;
    }
    socket.setReceiveTimeout(100000);
    sendToParent(ChildLine::ready(port, -1).toLine());
    char buffer[2048];
    std::string line;
    while (nowNs() < deadline) {
        sockaddr_in6 from{};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(socket.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n >= 0) {
            sendto(socket.fd(), buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), size);
            continue;
        }
        if (lineFromParent(line, 0)) break;
    }
    return 0;
}

// The reply the pinging side waits for.
struct Awaited {
    uint64_t sequence;
    bool arrived;
};

bool matchReply(const char* data, uint32_t length, uint32_t, uint32_t, void* user) {
    auto* awaited = static_cast<Awaited*>(user);
    uint64_t sequence = 0;
    if (checkMessage(reinterpret_cast<const uint8_t*>(data), length, sequence) &&
        sequence == awaited->sequence)
        awaited->arrived = true;
    return true;
}

bool ignorePort(uint16_t, uint32_t, uint32_t, void*) { return true; }
bool ignoreData(const char*, uint32_t, uint32_t, uint32_t, void*) { return true; }

struct PingResult {
    bool ran = false;
    std::string failure;
    std::vector<double> microseconds;
    int lost = 0;
};

// Starts the echoing child; returns its port, or 0 with `failure` set.
unsigned startEcho(ChildProcess& child, bool kuvo, long pollMicroseconds, std::string& failure) {
    if (!child.start({"role", "echo", kuvo ? "mode=kuvo" : "mode=raw", format("poll_us=%ld", pollMicroseconds),
                      "deadline_ms=30000"})) {
        failure = "cannot start the echo";
        return 0;
    }
    std::string text;
    const bool read = child.readLine(text, 10.0);
    const ChildLine ready = ChildLine::parse(text);
    if (!read || ready.kind != ChildLine::Kind::Ready) {
        failure = "echo: " + text;
        return 0;
    }
    return ready.port;
}

// Polls (or waits in Kuvowait) until the awaited reply came or `limit` passed.
void awaitKuvoReply(uint64_t handle, long pollMicroseconds, uint64_t limit, Awaited& awaited) {
    for (;;) {
        Kuvorecv(handle, UINT64_MAX, matchReply, acceptAddress, ignorePort, &awaited);
        uint64_t now = nowNs();
        if (awaited.arrived || now > limit) return;
        if (pollMicroseconds == kWaitInKuvowait) {
            uint64_t queued = 0;
            Kuvowait(&handle, 1, double(limit - now) / 1e9, &queued);
        } else {
            pause(pollMicroseconds);
        }
    }
}

void awaitRawReply(int fd, uint64_t limit, Awaited& awaited) {
    uint8_t reply[2048];
    while (!awaited.arrived && nowNs() <= limit) {
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n > 0) matchReply(reinterpret_cast<const char*>(reply), uint32_t(n), 0, 0, &awaited);
    }
}

// pollMicroseconds -1: plain UDP with blocking reads; kWaitInKuvowait: Kuvo
// with Kuvowait on both sides.
PingResult pingPong(long pollMicroseconds) {
    PingResult result;
    bool kuvo = pollMicroseconds != -1;
    uint64_t handle = kuvo ? senderHandle() : kInvalidHandle;
    UdpSocket raw = kuvo ? UdpSocket() : UdpSocket::bound(0);
    if (kuvo ? handle == kInvalidHandle : !raw.valid()) {
        result.failure = "no socket";
        return result;
    }
    if (kuvo) Kuvorecv(handle, UINT64_MAX, ignoreData, acceptAddress, ignorePort, nullptr);
    else raw.setReceiveTimeout(long(kReplySeconds * 1e6));

    ChildProcess child;
    const unsigned port = startEcho(child, kuvo, pollMicroseconds, result.failure);
    if (port == 0) return result;
    const sockaddr_in6 to = loopback(uint16_t(port));
    uint8_t message[kSize];
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        fillMessage(message, kSize, uint64_t(i));
        Awaited awaited{uint64_t(i), false};
        uint64_t start = nowNs(), limit = start + uint64_t(kReplySeconds * 1e9);
        if (kuvo) {
            KuvosendBytes(handle, "127.0.0.1", int(port), reinterpret_cast<const char*>(message), int(kSize));
            awaitKuvoReply(handle, pollMicroseconds, limit, awaited);
        } else {
            sendto(raw.fd(), message, kSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            awaitRawReply(raw.fd(), limit, awaited);
        }
        uint64_t end = nowNs();
        if (i < kWarmUp) continue;
        if (awaited.arrived) result.microseconds.push_back(double(end - start) / 1e3);
        else ++result.lost;
    }
    child.writeLine(ChildLine::done(0).toLine());
    child.finish(2.0);
    result.ran = true;
    return result;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of this whole process, the receiver thread included, while the
// host thread waits 10 s in Kuvowait on a socket nothing is sent to.
void idleWaitRow(const Figure& figure) {
    const double most = figure.threshold("idle CPU seconds");
    Row row{"5", "Waiting receiver: CPU time of a 10 s Kuvowait with nothing arriving"};
    row.target = format("< %g ms", most * 1e3);
    uint16_t port = 0;
    uint64_t h = openKuvoSocket(port);
    if (h == kInvalidHandle) {
        row.kuvo = "failed: no socket";
        row.met = "not measured";
        printRow(row);
        return;
    }
    uint64_t queued = 0;
    Kuvowait(&h, 1, 0, &queued);   // the engine and its thread are up
    double cpuBefore = cpuSeconds();
    uint64_t start = nowNs();
    Kuvowait(&h, 1, kIdleWaitSeconds, &queued);
    double waited = seconds(nowNs() - start), cpu = cpuSeconds() - cpuBefore;
    Kuvoclose(h);
    row.kuvo = format("%.1f ms CPU in %.1f s", cpu * 1e3, waited);
    row.met = metText(cpu < most);
    printRow(row);
}

// One way of taking the replies, over the repetitions.
struct Variant {
    Variant(long poll_, const char* what_) : poll(poll_), what(what_) {}
    long poll;
    const char* what;
    std::vector<double> median, p99;
    int lost = 0;
    std::string failure;

    void add(const PingResult& p, int repetition) {
        if (!p.ran || p.microseconds.empty()) {
            failure = p.failure;
            progress("  ping-pong failed: %s", p.failure.c_str());
            return;
        }
        median.push_back(bench::median(p.microseconds));
        p99.push_back(percentile(p.microseconds, 0.99));
        lost += p.lost;
        progress("latency %s #%d: median %.1f us, p99 %.1f us, %d lost",
                 poll == -1 ? "raw" : poll == kWaitInKuvowait ? "kuvowait" : "kuvo", repetition + 1, median.back(),
                 p99.back(), p.lost);
    }
};

// A Kuvo variant against plain UDP: its median round trip at most `bound` times raw's.
Row variantRow(const Variant& v, const Variant& raw, double bound) {
    Row row{"5", v.what};
    row.target = format("median <= %gx raw", bound);
    if (v.median.empty() || raw.median.empty()) {
        row.kuvo = "failed: " + v.failure + raw.failure;
        row.met = "not measured";
        return row;
    }
    double ratio = pairedRatio(v.median, raw.median);
    row.kuvo = format("%.0f us median, %.0f us p99", median(v.median), median(v.p99));
    if (v.lost) row.kuvo += format(", %d lost", v.lost);
    row.baseline = format("%.0f us median, %.0f us p99", median(raw.median), median(raw.p99));
    if (raw.lost) row.baseline += format(", %d lost", raw.lost);
    row.ratio = format("%.2fx (p99 %.2fx)", ratio, pairedRatio(v.p99, raw.p99));
    row.met = metText(ratio <= bound);
    return row;
}

}  // namespace

int echoRole(const Arguments& args) {
    uint64_t deadline = nowNs() + args.number("deadline_ms", 30000) * 1000000;
    if (args.text("mode") == "raw") return rawEcho(deadline);
    return kuvoEcho(std::stol(args.text("poll_us", "0")), deadline);
}

void latencyFigure(const Figure& figure) {
    Variant variants[] = {
        {kPollMicroseconds, "Round trip, 100 B: Kuvorecv polled with 50 us sleeps"},
        {-1, "plain UDP, blocking reads"},
        {0, "Round trip, 100 B: Kuvorecv polled without sleeping"},
        {kWaitInKuvowait, "Round trip, 100 B: with Kuvowait"},
    };
    for (int r = 0; r < kRepetitions; ++r)
        for (Variant& v : variants) v.add(pingPong(v.poll), r);
    const Variant& raw = variants[1];
    for (const Variant* v : {&variants[0], &variants[2], &variants[3]})
        printRow(variantRow(*v, raw, figure.threshold(v == &variants[3] ? "Kuvowait ratio" : "polled ratio")));
    idleWaitRow(figure);
}

}  // namespace bench
