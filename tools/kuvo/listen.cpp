// `kuvo listen`: opens one socket and reports every message Kuvo delivers on
// it, optionally keeping the bytes.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include <unistd.h>

#include "cli.h"
#include "describe.h"
#include "kuvo.h"

namespace kuvo::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest single wait for messages: the stop signal is looked at
// between waits.
constexpr double kWaitSliceSeconds = 0.1;

// Values sent from MATLAB and Octave end in 0x00 and a kind letter.
const char* markerKind(const char* data, uint32_t length) {
    // Runs `kuvo listen`: runListen prepares the output folder, opens the socket inside an
    // EngineScope and optionally joins a group, then receiveLoop calls Kuvorecv repeatedly with
    // three callbacks sharing one Collector. For each message the address and port callbacks fill
    // the Collector before onData, whose take stores the bytes to a file or standard output and
    // then prints one report line. The loop ends on a stop signal, a failed write or receive, the
    // --count total or the timeout, sleeping in short slices when nothing arrives. After it,
    // runListen prints the counters or a warning about system drops.
    if (length < 2 || data[length - 2] != '\0') return "none";
    if (data[length - 1] == '8') return "int8";
    if (data[length - 1] == 'S') return "serialized";
    return "none";
}

// write may take only part of the bytes, so the rest is retried; EINTR, which the stop handler can
// cause, is retried too, and the loop notices the signal afterwards.
bool writeFully(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t put = write(fd, data, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        length -= size_t(put);
    }
    return true;
}

bool writeFile(const fs::path& path, const char* data, size_t length, std::string& error) {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    // errno is kept before fclose can change it; when fwrite succeeded but fclose failed, the
    // message uses fclose's errno.
    const bool written = std::fwrite(data, 1, length, file) == length;
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + path.string() + ": " + std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

// What the three callbacks of one Kuvorecv call share. The address and port
// arrive before the data of the same message.
struct Collector {
    // options is held by reference and must outlive the Collector.
    Collector(const ListenOptions& o, std::FILE* l) : options(o), lines(l) {}

    const ListenOptions& options;
    // stderr under --stdout, so reports never mix with the message bytes.
    std::FILE* lines;          // where the one-line reports go
    uint64_t received = 0;
    std::string address;
    uint16_t port = 0;
    bool failed = false;
    std::string error;

    bool take(const char* data, uint32_t length) {
        // received grows only after the bytes are stored, so a failed write leaves the count
        // unchanged and file msg-n.bin matches report line n.
        const uint64_t n = received + 1;
        std::string where;
        // --out wins over --stdout: with both, bytes go only to the folder.
        if (!options.outDir.empty()) {
            const fs::path path = fs::path(options.outDir) / ("msg-" + std::to_string(n) + ".bin");
            // Setting failed lets receiveLoop tell a storage failure apart from a receive failure.
            if (!writeFile(path, data, length, error)) return fail();
            where = " " + path.string();
        } else if (options.toStdout && !writeFully(STDOUT_FILENO, data, length)) {
            error = std::string("cannot write to standard output: ") + std::strerror(errno);
            return fail();
        }
        received = n;
        if (options.show) {
            const std::string value = describeMessage(data, length);
            if (!value.empty()) where += " " + value;
        }
        // E.g. "3 ADDRESS 5000 12 serialized /out/msg-3.bin double 1x1 2", the fields of the usage
        // text.
        std::fprintf(lines, "%llu %s %u %u %s%s\n", static_cast<unsigned long long>(n), address.c_str(),
                     unsigned(port), unsigned(length), markerKind(data, length), where.c_str());
        // Flushing each line lets a script reading a pipe see every message as it arrives; a
        // failed flush ends the run.
        if (std::fflush(lines) != 0) {
            error = std::string("cannot write the report: ") + std::strerror(errno);
            return fail();
        }
        return true;
    }

    bool fail() {
        failed = true;
        return false;
    }
};

bool onAddress(const char* text, uint64_t length, uint32_t, uint32_t, void* user) {
    // Recorded for the take call of the same message, which follows.
    static_cast<Collector*>(user)->address.assign(text, size_t(length));
    return true;
}

bool onPort(uint16_t port, uint32_t, uint32_t, void* user) {
    static_cast<Collector*>(user)->port = port;
    return true;
}

bool onData(const char* data, uint32_t length, uint32_t, uint32_t, void* user) {
    return static_cast<Collector*>(user)->take(data, length);
}

// Waits until a message is queued, for one slice at most, and no longer than
// the `limit` (none: no limit) minus the seconds `elapsed`.
void waitForMessage(uint64_t socket, std::optional<double> limit, double elapsed) {
    double slice = kWaitSliceSeconds;
    // The slice shrinks to the time left and never goes below zero: limit 2.0 at elapsed 1.95
    // waits 0.05 s; at elapsed 2.1 it waits 0.
    if (limit && *limit - elapsed < slice) slice = *limit - elapsed > 0 ? *limit - elapsed : 0;
    uint64_t queued = 0;
    Kuvowait(&socket, 1, slice, &queued);
}

void printStats(uint64_t socket) {
    KuvoStats s;
    // Passing sizeof s lets Kuvo fill only as much of KuvoStats as this struct holds.
    KuvostatsSized(socket, &s, sizeof s);
    const struct {
        const char* name;
        uint64_t value;
    } rows[] = {
        {"datagramsReceived", s.datagramsReceived}, {"messagesReceived", s.messagesReceived},
        {"queuedMessages", s.queuedMessages},       {"queuedBytes", s.queuedBytes},
        {"partialMessages", s.partialMessages},     {"messagesExpired", s.messagesExpired},
        {"datagramsDropped", s.datagramsDropped},   {"messagesEvicted", s.messagesEvicted},
        {"messagesDiscarded", s.messagesDiscarded}, {"receiveBufferBytes", s.receiveBufferBytes},
        {"controlSent", s.controlSent},             {"controlReceived", s.controlReceived},
        {"controlRejected", s.controlRejected},     {"fragmentsRequested", s.fragmentsRequested},
        {"repairsGivenUp", s.repairsGivenUp},
    };
    std::fprintf(stderr, "kuvo: counters of port %llu:\n", static_cast<unsigned long long>(s.port));
    for (const auto& row : rows)
        std::fprintf(stderr, "  %-19s %llu\n", row.name, static_cast<unsigned long long>(row.value));
    // A negative kernelDrops means the count is not available.
    if (s.kernelDrops < 0) std::fprintf(stderr, "  %-19s not reported\n", "kernelDrops");
    else std::fprintf(stderr, "  %-19s %lld\n", "kernelDrops", static_cast<long long>(s.kernelDrops));
}

int receiveLoop(const ListenOptions& options, uint64_t socket) {
    Collector collector(options, options.toStdout ? stderr : stdout);
    const Clock::time_point start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    for (;;) {
        // Checked on every pass, so with waits of at most one slice a signal is seen within about
        // kWaitSliceSeconds.
        if (stopSignal) {
            std::fprintf(stderr, "kuvo: interrupted; messages received: %llu\n",
                         static_cast<unsigned long long>(collector.received));
            return exitCodeForSignal(stopSignal);
        }
        // Take no more than still wanted: the rest stays queued, not lost.
        const uint64_t wanted =
            options.count ? options.count - collector.received : std::numeric_limits<uint64_t>::max();
        const uint64_t before = collector.received;
        const bool delivered = Kuvorecv(socket, wanted, onData, onAddress, onPort, &collector);
        // Checked before delivered, so a storage failure reports its own error text.
        if (collector.failed) {
            std::fprintf(stderr, "kuvo: %s\n", collector.error.c_str());
            return kExitFailure;
        }
        if (!delivered) {
            std::fprintf(stderr, "kuvo: receiving on port %u failed\n", unsigned(options.port));
            return kExitFailure;
        }
        if (options.count && collector.received >= options.count) return kExitOk;
        if (options.timeoutSeconds && elapsed() >= *options.timeoutSeconds) {
            std::fprintf(stderr, "kuvo: timed out after %g s; messages received: %llu\n", *options.timeoutSeconds,
                         static_cast<unsigned long long>(collector.received));
            return kExitTimeout;
        }
        // Waits only after a pass that brought nothing, so a busy socket is drained without
        // pauses.
        if (collector.received == before) waitForMessage(socket, options.timeoutSeconds, elapsed());
    }
}

}  // namespace

int runListen(const ListenOptions& options) {
    // The folder is made before any socket opens, so a bad folder fails without network setup.
    if (!options.outDir.empty()) {
        std::error_code failure;
        fs::create_directories(options.outDir, failure);
        if (failure || !fs::is_directory(options.outDir)) {
            std::fprintf(stderr, "kuvo: cannot use '%s' as the output folder: %s\n", options.outDir.c_str(),
                         failure ? failure.message().c_str() : "not a folder");
            return kExitFailure;
        }
    }

    // Its destructor closes every socket and frees the engine on each return below, including the
    // early error returns.
    EngineScope engine;
    KuvoOptions socketOptions;
    KuvoDefaultOptions(&socketOptions);
    socketOptions.recovery = options.recovery ? 1 : 0;
    socketOptions.sharePort = options.sharePort ? 1 : 0;
    const uint64_t socket = KuvoinitWith(options.port, &socketOptions);
    // All ones marks a failed open; lastSocketError then holds the reason.
    if (socket == ~uint64_t(0)) {
        std::fprintf(stderr, "kuvo: cannot open a UDP socket on port %u: %s\n", unsigned(options.port),
                     socketErrorText(lastSocketError()).c_str());
        return kExitFailure;
    }
    if (!options.group.empty() && Kuvojoin(socket, options.group.c_str(), nullptr) != 0) {
        std::fprintf(stderr, "kuvo: cannot join group '%s': %s\n", options.group.c_str(),
                     socketErrorText(lastSocketError()).c_str());
        return kExitFailure;
    }
    // Printed only once the socket is open and any group joined, so a script can wait for this
    // line before sending.
    std::fprintf(stderr, "kuvo: listening on port %u\n", unsigned(options.port));
    std::fflush(stderr);

    const int code = receiveLoop(options, socket);
    if (options.printStats) {
        printStats(socket);
    } else {
        // Lost fragments lose whole messages: say so when the system dropped any.
        KuvoStats s;
        // Without --stats, only a nonzero kernelDrops is reported, since lost fragments cost whole
        // messages.
        if (Kuvostats(socket, &s) == 1 && s.kernelDrops > 0)
            std::fprintf(stderr, "kuvo: the system dropped %lld datagrams on port %u for lack of receive buffer\n",
                         static_cast<long long>(s.kernelDrops), unsigned(options.port));
    }
    return code;
}

}  // namespace kuvo::cli
