// One run of messages from this process to a receiving child process of the
// same executable, which verifies every message: Kuvo (KuvosendBytes,
// Kuvorecv) or plain UDP datagrams of the same bytes. The figures build on it.
#ifndef KUVO_BENCH_TRANSFER_H
#define KUVO_BENCH_TRANSFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "raw_paths.h"

namespace bench {

// What the receivers ask of the kernel, as Kuvo does for its sockets.
constexpr int kReceiveBuffer = 8 << 20;
// The pause of a Kuvo round-trip receiver whose Kuvorecv found nothing.
constexpr long kPollMicroseconds = 50;
// The pause of a Kuvo bulk receiver whose Kuvorecv found nothing: a host
// session polling in a loop. Figure 3 also measures a host that polls
// without any pause.
constexpr long kBulkPollMicroseconds = 1000;

// One run, named field by field from the defaults:
//   TransferPlan plan;
//   plan.size = 1000000;
//   plan.count = 64;
struct TransferPlan {
    bool kuvo = true;          // false: plain UDP datagrams of the same bytes
    size_t size = 0;           // message length in bytes
    uint64_t count = 0;        // messages to send
    int sockets = 1;           // Kuvo sockets open in the receiving engine
    double sendSeconds = 4.0;  // the sender stops after this long
    int receiveBuffer = kReceiveBuffer;   // SO_RCVBUF of a plain receiver
    // The Kuvo receiver's pause when Kuvorecv found nothing; 0: none at all.
    long pollMicroseconds = kBulkPollMicroseconds;
    RawPath rawPath = RawPath::PerDatagram;   // how plain UDP sends and reads
    bool recovery = true;      // both Kuvo sockets: flow control and repair (KuvoOptions)
    bool kuvowait = false;     // the Kuvo receiver sleeps in Kuvowait instead of pausing
    double quietSeconds = 0.3; // once the sender is done, the receiver stops after this
                               // long without a message completed
    std::string host = "127.0.0.1";   // the receiver's address as the sender sees it
    std::string netns = "";    // /run/netns/NAME the receiver runs in; empty: this one
    std::string cgroup = "";   // cgroup folder the receiver process joins; empty: none

    // The receiver stops at the latest this long after it started.
    double deadlineSeconds() const { return sendSeconds + 10.0; }
    // What the receiving process needs of the plan, as key=value arguments,
    // and back (`kuvo_bench transfer` reads the same keys).
    std::vector<std::string> toArguments() const;
    static TransferPlan fromArguments(const Arguments& args);
};

struct TransferResult {
    bool ran = false;          // false: the receiver could not be started
    std::string failure;
    uint64_t sent = 0;         // messages (plain UDP: their datagrams) sent
    uint64_t sendFailures = 0;
    uint64_t intact = 0;       // messages (plain UDP: datagrams) delivered intact
    uint64_t intactMessages = 0;   // plain UDP: messages all of whose datagrams came
    double intactBytes = 0;    // message bytes delivered intact
    double sentBytes = 0;
    double elapsed = 0;        // first send to last intact delivery or last send
    int receiveBuffer = -1;    // the receiving socket's buffer, as granted
    int64_t kernelDrops = -1;  // datagrams the receiving kernel dropped, -1: unknown
    double senderCpu = 0;      // CPU seconds of the sending process while it sent
    double receiverCpu = 0;    // CPU seconds of the receiving process, all threads

    double goodput() const { return elapsed > 0 ? intactBytes / elapsed / 1e6 : 0.0; }
    // CPU microseconds per MB delivered intact.
    double cpuPerMB(double cpu) const { return intactBytes > 0 ? cpu * 1e6 / (intactBytes / 1e6) : 0.0; }
    double byteLoss() const { return sentBytes > 0 ? 1.0 - intactBytes / sentBytes : 0.0; }
};

TransferResult runTransfer(const TransferPlan& plan);

// The datagrams a message of `size` bytes travels in, as plain UDP sends it
// and as Kuvo fragments it.
struct Split {
    uint64_t perMessage;   // datagrams per message
    size_t datagram;       // bytes of each datagram
    size_t lastPayload;    // message bytes in the last datagram
    size_t payload(uint64_t index) const { return index % perMessage == perMessage - 1 ? lastPayload : 1000; }
};
Split splitOf(size_t size);

constexpr uint64_t kInvalidHandle = ~uint64_t(0);
// Opens a Kuvo socket on a free port of the benchmark's range.
uint64_t openKuvoSocket(uint16_t& port, bool recovery = true);
// The sending socket of this process's engine, opened once per setting.
uint64_t senderHandle(bool recovery = true);
// The receive buffer Kuvo's sockets get on this machine, or -1.
int kuvoSocketBuffer();

// The receiving child of runTransfer (`kuvo_bench role recv ...`).
int receiverRole(const Arguments& args);

}  // namespace bench

#endif  // KUVO_BENCH_TRANSFER_H
