// Figures 3, 4 and 6: loopback transfers between two processes (this
// process sends, a child receives and verifies every message). Kuvo runs
// (KuvosendBytes, Kuvorecv) alternate with plain UDP runs that move the same
// bytes in datagrams of the same sizes.
#include <algorithm>
#include <cinttypes>
#include <map>

#include "figures.h"

namespace bench {
namespace {

constexpr int kRepetitions = 5;

// `count` messages of `size` bytes: Kuvo's, or plain UDP's the way `path` sends.
TransferPlan kuvoPlan(size_t size, uint64_t count) {
    TransferPlan plan;
    plan.size = size;
    plan.count = count;
    return plan;
}

TransferPlan rawPlan(size_t size, uint64_t count, RawPath path = RawPath::PerDatagram) {
    TransferPlan plan = kuvoPlan(size, count);
    plan.kuvo = false;
    plan.rawPath = path;
    return plan;
}

// The vectors run in parallel, one entry per run that ran. A failed run adds no entry and only
// bumps failures and lastFailure.
struct Series {
    std::vector<double> goodput, loss, intactShare, messageShare, elapsed, sendCpu, receiveCpu, drops;
    int failures = 0;
    std::string lastFailure;
    // Stays -1 until a run succeeds; afterwards it holds the last successful run's receive buffer.
    int buffer = -1;

    // messages is the number of whole messages the run tried. Kuvo callers pass r.sent directly,
    // while plain callers pass datagrams divided by datagrams per message.
    void add(const TransferResult& r, double messages) {
        if (!r.ran) {
            ++failures;
            lastFailure = r.failure;
            progress("  run failed: %s", r.failure.c_str());
            return;
        }
        goodput.push_back(r.goodput());
        loss.push_back(r.byteLoss());
        // An empty run counts as 0% intact instead of dividing by zero.
        intactShare.push_back(r.sent ? double(r.intact) / double(r.sent) : 0.0);
        messageShare.push_back(messages > 0 ? double(r.intactMessages) / messages : 0.0);
        elapsed.push_back(r.elapsed);
        sendCpu.push_back(r.cpuPerMB(r.senderCpu));
        receiveCpu.push_back(r.cpuPerMB(r.receiverCpu));
        drops.push_back(double(r.kernelDrops));
        buffer = r.receiveBuffer;
    }
    bool empty() const { return goodput.empty(); }
    // Reports 0 when no run succeeded, so checks for == 1.0 fail on an empty series.
    double worstIntact() const { return empty() ? 0.0 : *std::min_element(intactShare.begin(), intactShare.end()); }
    // What the receiving kernel dropped for lack of buffer, over the runs.
    std::string dropText() const {
        // When drops is empty, or every run reported a negative count, the text says the drops
        // were not reported.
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
    // Indexed by int(RawPath). transferRows reads raw[0] as the one-sendto program and raw[2] as
    // the offload program.
    Series raw[3];   // by RawPath
    // Runs of Kuvo that lost bytes while the one-sendto program next to them
    // lost none.
    int lossWhereBaselineWhole = 0;
};

// Each repetition runs Kuvo first and then the three plain programs, always in the same order.
TransferRuns runTransfers(size_t size, uint64_t count) {
    TransferRuns runs;
    for (int r = 0; r < kRepetitions; ++r) {
        TransferResult k = runTransfer(kuvoPlan(size, count));
        runs.kuvo.add(k, double(k.sent));
        std::string line = format("transfer %s #%d: kuvo %.0f MB/s (%s intact)", sizeName(size).c_str(), r + 1,
                                  k.goodput(), percent(k.sent ? double(k.intact) / double(k.sent) : 0).c_str());
        for (RawPath path : {RawPath::PerDatagram, RawPath::Multiple, RawPath::Segmented}) {
            TransferResult u = runTransfer(rawPlan(size, count, path));
            // The integer division happens before the conversion, so a partial message's datagrams
            // are not counted as a message.
            runs.raw[int(path)].add(u, double(u.sent / splitOf(size).perMessage));
            // Counted only when both runs ran, the one-sendto run lost no bytes and Kuvo lost
            // some.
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
    // The share of whole messages is shown only when a message spans more than one datagram.
    if (splitOf(size).perMessage > 1)
        row.baseline += format(" (%s of messages whole)", percent(median(raw.messageShare)).c_str());
    row.baseline += ", " + raw.cpu() + ", " + raw.dropText();
    row.ratio = format("%.2fx", pairedRatio(runs.kuvo.goodput, raw.goodput));
    return row;
}

// A host that polls Kuvorecv in a tight loop, without any pause, as a user
// might write it: it keeps one of the cores busy that the sender and the
// engine's receiver thread also need.
void busyPollingRow(const Figure& figure) {
    constexpr size_t kSize = 16000000;
    constexpr uint64_t kCount = 4;
    const double wanted = figure.threshold("intact polling without pause");
    Series kuvo, raw;
    for (int r = 0; r < kRepetitions; ++r) {
        TransferPlan busy = kuvoPlan(kSize, kCount);
        // A poll interval of 0 makes the receiver poll with no pause between calls.
        busy.pollMicroseconds = 0;
        TransferResult k = runTransfer(busy);
        TransferResult u = runTransfer(rawPlan(kSize, kCount));
        kuvo.add(k, double(k.sent));
        raw.add(u, double(u.sent / splitOf(kSize).perMessage));
        progress("transfer 16 MB, receiver polling without pause #%d: kuvo %.0f MB/s (%s intact, %lld drops), "
                 "raw %.0f MB/s", r + 1, k.goodput(), percent(k.sent ? double(k.intact) / double(k.sent) : 0).c_str(),
                 static_cast<long long>(k.kernelDrops), u.goodput());
    }
    Row row{"3", format("Transfer, 16 MB messages (x%" PRIu64 ", %d runs), receiver polling without pause", kCount,
                        kRepetitions)};
    row.target = format(">= %g%% of messages intact", wanted * 100);
    if (kuvo.empty() || raw.empty()) {
        row.kuvo = kuvo.empty() ? "failed: " + kuvo.lastFailure : "";
        row.met = "not measured";
        printRow(row);
        return;
    }
    // Rebuilds a count of intact messages from each run's share, treating every run as sending
    // kCount values. For example, shares of 1, 1, 0.75, 1, 1 give 4 + 4 + 3 + 4 + 4 = 19 of 20.
    double intact = 0;
    for (double share : kuvo.intactShare) intact += share * double(kCount);
    const double sent = double(kuvo.intactShare.size() * kCount);
    row.kuvo = format("%.0f MB/s, %.0f of %.0f intact, %s, %s", median(kuvo.goodput), intact, sent,
                      kuvo.cpu().c_str(), kuvo.dropText().c_str());
    row.baseline = format("%.0f MB/s, %s loss (one sendto per datagram), %s", median(raw.goodput),
                          percent(median(raw.loss)).c_str(), raw.dropText().c_str());
    row.ratio = format("%.2fx", pairedRatio(kuvo.goodput, raw.goodput));
    // The target is a share of all messages over all runs, not a per-run minimum.
    row.met = metText(intact >= wanted * sent);
    printRow(row);
}

// The three rows of one message size: against each plain program.
void transferRows(const Figure& figure, size_t size, const TransferRuns& runs, uint64_t count) {
    const bool large = size >= 16000000;
    // 16000000 and 128000000 use the 16 MB threshold, 1000000 uses the 1 MB one, and 1000 and
    // 64000 use the one below 1 MB.
    const double wanted = figure.threshold(large ? "ratio 16 MB and up" : size >= 1000000 ? "ratio 1 MB"
                                                                                          : "ratio below 1 MB");
    Row base = transferRow(size, count, runs, RawPath::PerDatagram,
                           format(">= %gx, 100%% intact where it lost nothing", wanted));
    // Empty only when both series have runs. A single turn where Kuvo lost bytes and the baseline
    // lost none fails the row, whatever the ratio.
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
    const double bound = figure.threshold("offload ratio 16 MB and up");
    // Only messages of 16 MB and up get an offload target; smaller sizes print '-' as target and
    // result.
    Row offload = transferRow(size, count, runs, RawPath::Segmented, large ? format(">= %gx", bound) : "-");
    if (offload.met.empty())
        offload.met = large ? metText(pairedRatio(runs.kuvo.goodput, runs.raw[2].goodput) >= bound) : "-";
    printRow(offload);
}

// Figure 6: the sockets open in the receiving engine; the most of them
// against one.
const int kSocketCounts[] = {1, 16, 63};
// Must equal the last entry of kSocketCounts; only that row gets a target and a pass or fail.
constexpr int kMostSockets = 63;

Row scaleRow(int sockets, const Series& s, const Series& one, double wanted) {
    Row row{"6", format("Transfer, 1 MB messages, %d socket%s open in the receiver", sockets, sockets == 1 ? "" : "s")};
    if (s.empty() || one.empty()) {
        row.kuvo = "failed: " + s.lastFailure;
        row.met = "not measured";
        return row;
    }
    row.kuvo = format("%.0f MB/s, %s intact (worst run %s), %s", median(s.goodput),
                      percent(median(s.intactShare)).c_str(), percent(s.worstIntact()).c_str(), s.dropText().c_str());
    // The one-socket row is the reference: its ratio is fixed at 1.00x and it has no target.
    if (sockets == 1) {
        row.baseline = "(reference)";
        row.ratio = "1.00x";
        row.target = "-";
        row.met = "-";
        return row;
    }
    double ratio = pairedRatio(s.goodput, one.goodput);
    row.baseline = format("%.0f MB/s with 1 socket", median(one.goodput));
    row.ratio = format("%.2fx", ratio);
    row.target = sockets == kMostSockets ? format(">= %gx of 1 socket, 100%% intact", wanted) : "-";
    // Passing also needs every run fully intact, not just the median.
    row.met = sockets == kMostSockets ? metText(ratio >= wanted && s.worstIntact() == 1.0) : "-";
    return row;
}

}  // namespace

void transferFigure(const Figure& figure) {
    // With the count rule below, the counts come to 64000, 1000, 64, 4 and 1 messages.
    const size_t sizes[] = {1000, 64000, 1000000, 16000000, 128000000};
    for (size_t size : sizes) {
        // About 64 MB per run; the 128 MB run is one message.
        uint64_t count = size >= 128000000 ? 1 : std::max<uint64_t>(1, 64000000 / size);
        uint64_t started = nowNs();
        TransferRuns runs = runTransfers(size, count);
        progress("transfer %s: %.1f s", sizeName(size).c_str(), seconds(nowNs() - started));
        transferRows(figure, size, runs, count);
    }
    // The busy-polling row always comes after all the sizes, as its own row.
    busyPollingRow(figure);
}

void smallMessageFigure(const Figure& figure) {
    constexpr size_t kSize = 100;
    constexpr uint64_t kCount = 100000;
    const double wanted = figure.threshold("ratio");
    Series kuvo, raw;
    std::vector<double> kuvoRate, rawRate;
    for (int r = 0; r < kRepetitions; ++r) {
        TransferPlan kuvoRun = kuvoPlan(kSize, kCount), rawRun = rawPlan(kSize, kCount);
        // The sender stops after two seconds, so fewer than the 100000 messages may go out. Rates
        // are therefore intact messages per elapsed second, not sent counts.
        kuvoRun.sendSeconds = rawRun.sendSeconds = 2.0;
        TransferResult k = runTransfer(kuvoRun);
        TransferResult u = runTransfer(rawRun);
        kuvo.add(k, double(k.sent));
        raw.add(u, double(u.sent));
        // Rates are recorded only when both runs of the turn ran, so kuvoRate and rawRate always
        // have the same length and pair up by turn.
        if (k.ran && u.ran) {
            kuvoRate.push_back(double(k.intact) / k.elapsed);
            rawRate.push_back(double(u.intact) / u.elapsed);
            progress("small #%d: kuvo %.0f msg/s (%s intact), raw %.0f msg/s (%s loss)", r + 1,
                     kuvoRate.back(), percent(double(k.intact) / double(k.sent)).c_str(), rawRate.back(),
                     percent(u.byteLoss()).c_str());
        }
    }
    Row row{"4", "Small messages, 100 B, delivered end to end"};
    row.target = format(">= %gx raw, 100%% intact", wanted);
    if (kuvoRate.empty()) {
        // Both failure texts are joined, since either run failing leaves no rate.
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
    row.met = metText(ratio >= wanted && kuvo.worstIntact() == 1.0);
    printRow(row);
}

// Every repetition runs the three socket counts in turn, so the counts share the machine's
// conditions within each repetition.
void scaleFigure(const Figure& figure) {
    constexpr size_t kSize = 1000000;
    constexpr uint64_t kCount = 64;
    const double wanted = figure.threshold("ratio 63 sockets");
    std::map<int, Series> series;
    for (int r = 0; r < kRepetitions; ++r) {
        for (int sockets : kSocketCounts) {
            TransferPlan plan = kuvoPlan(kSize, kCount);
            plan.sockets = sockets;
            TransferResult k = runTransfer(plan);
            series[sockets].add(k, double(k.sent));
            progress("scale %d sockets #%d: %.0f MB/s", sockets, r + 1, k.goodput());
        }
    }
    // series[1] is the reference for every row; std::map's operator[] gives an empty Series when
    // no one-socket run was recorded.
    for (int sockets : kSocketCounts) printRow(scaleRow(sockets, series[sockets], series[1], wanted));
}

}  // namespace bench
