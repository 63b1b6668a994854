// Sending rate: KuvosendBytes of 1 MiB messages against a plain sendto loop
// of 1043-byte datagrams, both to a loopback sink drained by another thread.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "figures.h"
#include "kuvo.h"

namespace bench {
namespace {

// One MiB, so 1048576 bytes per message for both senders.
constexpr size_t kMessage = size_t(1) << 20;
// The message split into 1000-byte fragments, rounded up: (1048576 + 999) / 1000 = 1049. Both runs
// are credited with this many datagrams per message, so their rates count the same datagrams.
constexpr uint64_t kFragments = (kMessage + 999) / 1000;
constexpr int kMessagesPerRun = 48;
// Seven measured pairs after one warm-up pair; the ratio is taken over these pairs only.
constexpr int kRepetitions = 7;

// Reads and drops every datagram that reaches its port until stopped.
class Sink {
public:
    // When the socket cannot be made, no thread starts: valid() reports false, and the
    // destructor's joinable check skips the join.
    Sink() : socket_(UdpSocket::bound(0)) {
        if (!socket_.valid()) return;
        socket_.setReceiveBuffer(kReceiveBuffer);
        // The timeout lets recv return even when nothing arrives, so the loop rechecks stop_.
        // Without it, the thread could stay blocked after the senders finish and the destructor's
        // join would never return.
        socket_.setReceiveTimeout(20000);
        thread_ = std::thread([this] {
            char buffer[2048];
            // Relaxed order is enough here: stop_ only ends the loop, and the join in the
            // destructor orders everything after it.
            while (!stop_.load(std::memory_order_relaxed))
                if (recv(socket_.fd(), buffer, sizeof buffer, 0) > 0) received_.fetch_add(1, std::memory_order_relaxed);
        });
    }
    // Stopping waits for the current recv to return, which takes at most one receive timeout.
    ~Sink() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool valid() const { return socket_.valid(); }
    uint16_t port() const { return socket_.localPort(); }
    uint64_t received() const { return received_.load(); }

private:
    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

// The two senders, each timed over one run of the message to the sink.
struct Senders {
    uint64_t handle;
    // Held by reference, so the socket must outlive this object; sendingFigure declares it before
    // the Senders.
    const UdpSocket& raw;
    uint16_t port;
    std::vector<uint8_t> message;   // padded with spaces to whole fragments for the plain loop

    Senders(uint64_t handle_, const UdpSocket& raw_, uint16_t port_)
        : handle(handle_), raw(raw_), port(port_), message(kFragments * 1000, ' ') {
        fillMessage(message.data(), kMessage, 0);
    }

    // Datagrams per second of KuvosendBytes.
    double kuvoRun() const {
        // The clock covers the failed sends as well. The rate below still counts every message's
        // fragments, failed or not.
        uint64_t failures = 0, start = nowNs();
        for (int m = 0; m < kMessagesPerRun; ++m)
            if (KuvosendBytes(handle, "127.0.0.1", port, reinterpret_cast<const char*>(message.data()),
                              int(kMessage)) != int(kMessage))
                ++failures;
        double elapsed = seconds(nowNs() - start);
        if (failures) progress("  %llu Kuvo sends failed", static_cast<unsigned long long>(failures));
        // 1049 * 48 = 50352 datagrams divided by the run's seconds.
        return double(kFragments * kMessagesPerRun) / elapsed;
    }

    // The same datagrams: each fragment copied into one buffer, its index
    // written, then sent.
    double rawRun() const {
        const sockaddr_in6 to = loopback(port);
        // 1000 bytes of payload plus 43 trailing bytes, matching the size given for the plain
        // loop.
        uint8_t datagram[1043];
        // Bytes 1000 to 1042 are set to 'A' once. The index later overwrites 1003 to 1006 on every
        // send, so 1000 to 1002 and 1007 to 1042 stay 'A'.
        std::memset(datagram + 1000, 'A', 43);
        uint64_t failures = 0, start = nowNs();
        for (int m = 0; m < kMessagesPerRun; ++m)
            for (uint64_t i = 0; i < kFragments; ++i) {
                std::memcpy(datagram, &message[i * 1000], 1000);
                // Copies the first four bytes of the 64-bit index, in host byte order.
                std::memcpy(datagram + 1003, &i, 4);
                // A short or failed sendto is counted as a failure but does not stop the loop.
                if (sendto(raw.fd(), datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) != ssize_t(sizeof datagram))
                    ++failures;
            }
        double elapsed = seconds(nowNs() - start);
        if (failures) progress("  %llu plain sends failed", static_cast<unsigned long long>(failures));
        return double(kFragments * kMessagesPerRun) / elapsed;
    }
};

}  // namespace

void sendingFigure(const Figure& figure) {
    const double wanted = figure.threshold("ratio");
    Row row{"2", "Sending, 1 MiB messages to a draining loopback sink"};
    row.target = format(">= %gx raw", wanted);
    Sink sink;
    uint64_t handle = senderHandle();
    UdpSocket raw = UdpSocket::bound(0);
    // When any of the three sockets is missing, the row is printed as not measured and nothing is
    // timed.
    if (!sink.valid() || handle == kInvalidHandle || !raw.valid()) {
        row.kuvo = "no socket";
        row.met = "not measured";
        printRow(row);
        return;
    }
    const Senders senders(handle, raw, sink.port());
    // The warm-up results are thrown away; only the repetitions below are recorded.
    senders.kuvoRun();   // warm-up
    senders.rawRun();
    std::vector<double> kuvo, plain;
    for (int r = 0; r < kRepetitions; ++r) {
        kuvo.push_back(senders.kuvoRun());
        plain.push_back(senders.rawRun());
        progress("sending #%d: kuvo %.0f datagrams/s, raw %.0f datagrams/s", r + 1, kuvo.back(), plain.back());
    }
    // kuvo and plain hold one rate per repetition in the same order, so their entries pair up turn
    // by turn.
    double ratio = pairedRatio(kuvo, plain);
    row.kuvo = format("%.0f datagrams/s", median(kuvo));
    row.baseline = format("%.0f datagrams/s (sendto loop)", median(plain));
    row.ratio = format("%.2fx", ratio);
    row.met = metText(ratio >= wanted);
    printRow(row);
}

}  // namespace bench
