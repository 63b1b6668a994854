// Figures 3, 4 and 6: loopback transfers between two processes, Kuvo in
// turns with plain UDP datagrams of the same bytes (or with itself on one
// socket), each row with the kernel drops of the receiving sockets.
#include <algorithm>
#include <cinttypes>
#include <map>

#include "figures.h"

namespace bench {
namespace {

// Each figure row takes the medians over this many runs, so one unusual run cannot set its cells.
constexpr int kRepetitions = 5;

// The per-run figures of one kind of transfer. A failed run adds only its failure text, so every
// vector holds one entry per run that ran.
struct Series {
    std::vector<double> goodput, loss, intactShare, messageShare, drops;
    std::string lastFailure;

    // `messages` is the denominator of messageShare: callers pass the messages sent, which for
    // plain UDP is the datagrams sent divided by the datagrams per message.
    void add(const TransferResult& r, double messages) {
        if (!r.ran) {
            lastFailure = r.failure;
            progress("  run failed: %s", r.failure.c_str());
            return;
        }
        goodput.push_back(r.goodput());
        loss.push_back(r.byteLoss());
        intactShare.push_back(r.sent ? double(r.intact) / double(r.sent) : 0.0);
        messageShare.push_back(messages > 0 ? double(r.intactMessages) / messages : 0.0);
        // -1 stays in the vector when the kernel's drop count was unknown.
        drops.push_back(double(r.kernelDrops));
    }
    bool empty() const { return goodput.empty(); }
    std::string dropText() const {
        // The most is below 0 only when every run reported -1.
        double most = drops.empty() ? -1 : *std::max_element(drops.begin(), drops.end());
        return most < 0 ? "drops unknown" : format("kernel drops %.0f (median), %.0f (most)", median(drops), most);
    }
};

// Decimal units, truncated: 1500 gives "1 kB" and 16000000 gives "16 MB".
std::string sizeName(size_t size) {
    if (size >= 1000000) return format("%zu MB", size / 1000000);
    if (size >= 1000) return format("%zu kB", size / 1000);
    return format("%zu B", size);
}

double intactShare(const TransferResult& r) { return r.sent ? double(r.intact) / double(r.sent) : 0.0; }

// Ceiling division by the 1000-byte payload: 1000 gives 1, 64000 gives 64 and 1000001 gives 1001.
// Sizes of 0 to 1000 give 1.
uint64_t datagramsPer(size_t size) { return size <= 1000 ? 1 : (size + 999) / 1000; }

// Kuvo in turns with plain UDP; `clean` counts the turns in which plain UDP
// lost nothing, `cleanIntact` those of them in which Kuvo delivered every
// message whole.
struct Comparison {
    Series kuvo, raw;
    int clean = 0, cleanIntact = 0;
};

// Each repetition runs Kuvo and then plain UDP back to back, so both see much the same load on the
// machine. The plain plan is a copy that differs only in `kuvo`.
Comparison compare(const TransferPlan& plan, const char* label) {
    Comparison c;
    TransferPlan plain = plan;
    plain.kuvo = false;
    for (int r = 0; r < kRepetitions; ++r) {
        TransferResult k = runTransfer(plan);
        TransferResult u = runTransfer(plain);
        c.kuvo.add(k, double(k.sent));
        // Plain UDP's `sent` counts datagrams: 64 messages of 1 MB are 64000 datagrams, and 64000
        // / 1000 gives 64 messages.
        c.raw.add(u, double(u.sent / datagramsPer(plan.size)));
        // A turn counts as clean only if both runs started and plain UDP lost no byte. The bool
        // adds 1 when Kuvo delivered every message it sent intact.
        if (k.ran && u.ran && u.byteLoss() == 0.0) {
            ++c.clean;
            c.cleanIntact += k.intact == k.sent;
        }
        progress("%s #%d: kuvo %.0f MB/s (%s intact, %lld drops), raw %.0f MB/s (%s loss, %lld drops)", label,
                 r + 1, k.goodput(), percent(intactShare(k)).c_str(), static_cast<long long>(k.kernelDrops),
                 u.goodput(), percent(u.byteLoss()).c_str(), static_cast<long long>(u.kernelDrops));
    }
    return c;
}

// The Kuvo and baseline cells of a transfer row.
void describe(Row& row, const Comparison& c, size_t size) {
    row.kuvo = format("%.0f MB/s, %s intact, %s", median(c.kuvo.goodput), percent(median(c.kuvo.intactShare)).c_str(),
                      c.kuvo.dropText().c_str());
    row.baseline = format("%.0f MB/s, %s loss", median(c.raw.goodput), percent(median(c.raw.loss)).c_str());
    // With one datagram per message, the share of whole messages would only repeat the loss
    // figure, so it is shown only for multi-datagram sizes.
    if (datagramsPer(size) > 1)
        row.baseline += format(" (%s of messages whole)", percent(median(c.raw.messageShare)).c_str());
    row.baseline += ", " + c.raw.dropText();
}

// Returns true after printing a "not measured" row when either series has no run that ran. The
// caller must then skip that row.
bool notMeasured(Row& row, const Comparison& c) {
    if (!c.kuvo.empty() && !c.raw.empty()) return false;
    row.kuvo = c.kuvo.empty() ? "failed: " + c.kuvo.lastFailure : "";
    row.baseline = c.raw.empty() ? "failed: " + c.raw.lastFailure : "";
    row.met = "not measured";
    printRow(row);
    return true;
}

}  // namespace

void transferFigure() {
    const size_t sizes[] = {1000, 64000, 1000000, 16000000, 128000000};
    for (size_t size : sizes) {
        // About 64 MB per run; the 128 MB run is one message.
        uint64_t count = size >= 128000000 ? 1 : std::max<uint64_t>(1, 64000000 / size);
        uint64_t started = nowNs();
        const std::string label = "transfer " + sizeName(size);
        // The braces fill kuvo, size and count in declaration order; every other field keeps its
        // default.
        Comparison c = compare({true, size, count}, label.c_str());
        progress("%s: %.1f s", label.c_str(), seconds(nowNs() - started));
        Row row{"3", format("Transfer, %s messages (x%" PRIu64 ", %d runs)", sizeName(size).c_str(), count,
                            kRepetitions)};
        row.target = ">= 0.9x raw; 100% intact in every run where raw lost nothing";
        if (notMeasured(row, c)) continue;
        double ratio = pairedRatio(c.kuvo.goodput, c.raw.goodput);
        describe(row, c, size);
        row.ratio = format("%.2fx", ratio);
        // With no clean turns, 0 == 0 holds, so only the goodput ratio decides.
        row.met = metText(ratio >= 0.9 && c.cleanIntact == c.clean) +
                  format(" (%d of %d clean runs intact)", c.cleanIntact, c.clean);
        printRow(row);
    }

    // A host that polls Kuvorecv in a tight loop, without any pause: it keeps
    // a core busy, which on two cores it shares with the sender and the
    // engine's receiver thread.
    constexpr size_t kSize = 16000000;
    TransferPlan busy{true, kSize, 4};
    // 0 makes the Kuvo receiver call Kuvorecv again at once instead of sleeping.
    busy.pollMicroseconds = 0;
    Comparison c = compare(busy, "transfer 16 MB, tight polling");
    Row row{"3", format("Transfer, 16 MB messages (x4, %d runs), receiver polling without pause", kRepetitions)};
    row.target = ">= 97% of messages intact";
    if (notMeasured(row, c)) return;
    double intact = 0, sent = 0;
    // Turns each run's intact share back into a message count of 4 per run. For example, shares 1,
    // 1, 0.75, 1, 1 give 19 of 20, which is 0.95 and misses the 0.97 target.
    for (size_t i = 0; i < c.kuvo.intactShare.size(); ++i) {
        intact += c.kuvo.intactShare[i] * 4;
        sent += 4;
    }
    describe(row, c, kSize);
    row.ratio = format("%.2fx", pairedRatio(c.kuvo.goodput, c.raw.goodput));
    row.met = metText(sent > 0 && intact / sent >= 0.97) + format(" (%.0f of %.0f intact)", intact, sent);
    printRow(row);
}

void smallMessageFigure() {
    constexpr size_t kSize = 100;
    constexpr uint64_t kCount = 100000;
    Series kuvo, raw;
    std::vector<double> kuvoRate, rawRate;
    for (int r = 0; r < kRepetitions; ++r) {
        // One receiving socket, and a 2-second send window instead of the default 4.
        TransferResult k = runTransfer({true, kSize, kCount, 1, 2.0});
        TransferResult u = runTransfer({false, kSize, kCount, 1, 2.0});
        kuvo.add(k, double(k.sent));
        // A 100-byte message is one datagram, so the datagrams sent are also the messages sent.
        raw.add(u, double(u.sent));
        // Rates are intact deliveries per second of elapsed time and are recorded only for turns
        // in which both runs started.
        if (k.ran && u.ran) {
            kuvoRate.push_back(double(k.intact) / k.elapsed);
            rawRate.push_back(double(u.intact) / u.elapsed);
            progress("small #%d: kuvo %.0f msg/s (%s intact, %lld drops), raw %.0f msg/s (%s loss)", r + 1,
                     kuvoRate.back(), percent(intactShare(k)).c_str(), static_cast<long long>(k.kernelDrops),
                     rawRate.back(), percent(u.byteLoss()).c_str());
        }
    }
    Row row{"4", "Small messages, 100 B, delivered end to end"};
    row.target = ">= 0.9x raw, 100% intact";
    if (kuvoRate.empty()) {
        // Both failure texts are joined, since either run may have been the one that failed.
        row.kuvo = "failed: " + kuvo.lastFailure + raw.lastFailure;
        row.met = "not measured";
        printRow(row);
        return;
    }
    double ratio = pairedRatio(kuvoRate, rawRate);
    // kuvo.intactShare cannot be empty here: kuvoRate gains an entry only when k ran, and then add
    // also pushed a share.
    double worst = *std::min_element(kuvo.intactShare.begin(), kuvo.intactShare.end());
    row.kuvo = format("%.0f msg/s, %s intact (worst run %s), %s", median(kuvoRate),
                      percent(median(kuvo.intactShare)).c_str(), percent(worst).c_str(), kuvo.dropText().c_str());
    row.baseline = format("%.0f msg/s, %s loss, %s", median(rawRate), percent(median(raw.loss)).c_str(),
                          raw.dropText().c_str());
    row.ratio = format("%.2fx", ratio);
    row.met = metText(ratio >= 0.9 && worst == 1.0);
    printRow(row);
}

void scaleFigure() {
    constexpr size_t kSize = 1000000;
    constexpr uint64_t kCount = 64;
    const int counts[] = {1, 16, 63};
    std::map<int, Series> series;
    // Repetitions are the outer loop, so each socket count's runs are spread across the whole
    // figure rather than run back to back.
    for (int r = 0; r < kRepetitions; ++r) {
        for (int sockets : counts) {
            TransferResult k = runTransfer({true, kSize, kCount, sockets});
            series[sockets].add(k, double(k.sent));
            progress("scale %d sockets #%d: %.0f MB/s (%s intact, %lld drops)", sockets, r + 1, k.goodput(),
                     percent(intactShare(k)).c_str(), static_cast<long long>(k.kernelDrops));
        }
    }
    for (int sockets : counts) {
        Series& s = series[sockets];
        Row row{"6", format("Transfer, 1 MB messages, %d socket%s open in the receiver", sockets,
                            sockets == 1 ? "" : "s")};
        // Every other row compares against the 1-socket series, so it is not measured when that
        // reference has no runs.
        if (s.empty() || series[1].empty()) {
            row.kuvo = "failed: " + s.lastFailure;
            row.met = "not measured";
            printRow(row);
            continue;
        }
        double worst = *std::min_element(s.intactShare.begin(), s.intactShare.end());
        row.kuvo = format("%.0f MB/s, %s intact (worst run %s), %s", median(s.goodput),
                          percent(median(s.intactShare)).c_str(), percent(worst).c_str(), s.dropText().c_str());
        if (sockets == 1) {
            row.baseline = "(reference)";
            row.ratio = "1.00x";
            row.target = "-";
            row.met = "-";
        } else {
            // Pairs each run with the 1-socket run of the same repetition.
            double ratio = pairedRatio(s.goodput, series[1].goodput);
            row.baseline = format("%.0f MB/s with 1 socket", median(series[1].goodput));
            row.ratio = format("%.2fx", ratio);
            // Only the 63-socket row has a target; 16 sockets is reported for the trend.
            row.target = sockets == 63 ? ">= 0.9x of 1 socket, 100% intact" : "-";
            row.met = sockets == 63 ? metText(ratio >= 0.9 && worst == 1.0) : "-";
        }
        printRow(row);
    }
}

}  // namespace bench
