// Figure 9's speed rows under one receive buffer limit: large values against
// a plain program that sends one datagram per sendto, and a stream of 100 kB
// values against one of 1 MB values. Each pair runs in alternating turns;
// the ratio is the median of the turns' ratios.
#include <algorithm>
#include <cinttypes>
#include <vector>

#include "figures.h"

namespace bench {
namespace {

constexpr int kTurns = 5;

// One side of a comparison over the turns.
struct Side {
    std::vector<double> goodput, sendCpu, receiveCpu;
    uint64_t intact = 0, sent = 0;   // Kuvo: values; plain UDP: datagrams
    double worstLoss = 0;

    void add(const TransferPlan& plan, const TransferResult& r) {
        sent += plan.kuvo ? plan.count : r.sent;
        if (!r.ran) return;
        intact += r.intact;
        goodput.push_back(r.goodput());
        sendCpu.push_back(r.cpuPerMB(r.senderCpu));
        receiveCpu.push_back(r.cpuPerMB(r.receiverCpu));
        worstLoss = std::max(worstLoss, r.byteLoss());
    }
    bool whole() const { return sent > 0 && intact == sent; }
    std::string kuvoText(size_t size) const {
        return format("%s %.0f MB/s, %" PRIu64 "/%" PRIu64 " intact, CPU %.0f/%.0f us/MB", sizeName(size).c_str(),
                      median(goodput), intact, sent, median(sendCpu), median(receiveCpu));
    }
};

// Runs `a` and `b` in turns; the ratios of the turns where both ran.
std::vector<double> inTurns(const TransferPlan& a, const TransferPlan& b, Side& sa, Side& sb, const std::string& what) {
    std::vector<double> ratios;
    for (int turn = 1; turn <= kTurns; ++turn) {
        const TransferResult ra = runTransfer(a), rb = runTransfer(b);
        sa.add(a, ra);
        sb.add(b, rb);
        progress("%s #%d: %.0f against %.0f MB/s", what.c_str(), turn, ra.goodput(), rb.goodput());
        if (ra.ran && rb.ran && rb.goodput() > 0) ratios.push_back(ra.goodput() / rb.goodput());
    }
    return ratios;
}

TransferPlan valuesPlan(size_t size, uint64_t count) {
    TransferPlan plan;
    plan.size = size;
    plan.count = count;
    return plan;
}

void largeValueRow(uint64_t limit, size_t size, uint64_t count) {
    TransferPlan raw = valuesPlan(size, count);
    raw.kuvo = false;
    Side kuvo, plain;
    const std::vector<double> ratios =
        inTurns(valuesPlan(size, count), raw, kuvo, plain, format("%s values, %s", sizeName(size).c_str(), limitName(limit).c_str()));
    const double wanted = figureNumbered(9).threshold("ratio to one sendto");
    Row row{"9", format("%s values (x%" PRIu64 ", %d turns) against one sendto per datagram + recvmmsg, %s",
                        sizeName(size).c_str(), count, kTurns, limitName(limit).c_str())};
    row.kuvo = kuvo.kuvoText(size);
    row.baseline = format("%.0f MB/s, %s loss (worst)", median(plain.goodput), percent(plain.worstLoss).c_str());
    row.ratio = ratios.empty() ? "-" : format("%.2fx", median(ratios));
    row.target = format(">= %gx, every value intact", wanted);
    row.met = metText(!ratios.empty() && median(ratios) >= wanted && kuvo.whole());
    printRow(row);
}

void streamRow(uint64_t limit) {
    TransferPlan small = valuesPlan(100000, 6000), large = valuesPlan(1000000, 600);
    small.pollMicroseconds = large.pollMicroseconds = 200;
    Side s, l;
    const std::vector<double> ratios = inTurns(small, large, s, l, "100 kB against 1 MB, " + limitName(limit));
    const double wanted = figureNumbered(9).threshold("100 kB against 1 MB");
    Row row{"9", format("100 kB values (x6000) against 1 MB values (x600), %d turns, receiver polling every 200 us, %s",
                        kTurns, limitName(limit).c_str())};
    row.kuvo = s.kuvoText(small.size);
    row.baseline = l.kuvoText(large.size);
    row.ratio = ratios.empty() ? "-" : format("%.2fx", median(ratios));
    row.target = format(">= %gx, every value intact", wanted);
    row.met = metText(!ratios.empty() && median(ratios) >= wanted && s.whole() && l.whole());
    printRow(row);
}

}  // namespace

void limitRows(uint64_t limit) {
    largeValueRow(limit, 16000000, 4);
    largeValueRow(limit, 128000000, 1);
    streamRow(limit);
}

}  // namespace bench
