// Figure 9: does every value arrive between two Kuvo processes when the
// receiver falls behind? Values of 100 kB to 200 MB under a receive buffer
// limit that bench/delivery.sh sets, with the receiving host polling every
// 200 us, polling without pause or waiting in Kuvowait; a receiver held to a
// share of one CPU by a cgroup; a rate-limited link between two network
// namespaces. Each with recovery on and off, beside plain UDP moving the same
// bytes with the same buffer.
#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <sstream>
#include <vector>

#include "figures.h"

namespace bench {
namespace {

// A run stops sending after this long; far more than any run here needs.
constexpr double kSendSeconds = 40.0;
// Repairs may complete values after the sender's last call has returned.
constexpr double kQuietSeconds = 2.0;

struct Load {
    size_t size;
    uint64_t count;
};
const Load kLoads[] = {{100000, 600}, {1000000, 120}, {10000000, 24}, {100000000, 6}, {200000000, 2}};

// How the receiving host collects its messages.
struct Collecting {
    const char* name;
    long pollMicroseconds;
    bool kuvowait;
};
const Collecting kCollecting[] = {
    {"polling every 200 us", 200, false}, {"polling without pause", 0, false}, {"in Kuvowait", 0, true}};

// Figure 9's pass marks, from the registry.
double passMark(const char* name) { return figureNumbered(9).threshold(name); }

const char* recoveryName(bool on) { return on ? "recovery on" : "recovery off"; }

TransferPlan planFor(bool kuvo, size_t size, uint64_t count, bool recovery) {
    TransferPlan plan;
    plan.kuvo = kuvo;
    plan.size = size;
    plan.count = count;
    plan.sendSeconds = kSendSeconds;
    plan.quietSeconds = kQuietSeconds;
    plan.recovery = recovery;
    return plan;
}

// Runs a plan, tells the progress log, and counts a failed run as nothing.
TransferResult runLogged(const TransferPlan& plan, const std::string& what) {
    TransferResult r = runTransfer(plan);
    if (!r.ran) progress("  %s: run failed: %s", what.c_str(), r.failure.c_str());
    uint64_t messages = plan.kuvo ? r.intact : r.intactMessages;
    progress("%s: %" PRIu64 " of %" PRIu64 " intact, %.0f MB/s, kernel drops %lld", what.c_str(), messages, plan.count,
             r.goodput(), static_cast<long long>(r.kernelDrops));
    return r;
}

// What one row adds up over its loads.
struct Totals {
    std::string kuvo, baseline;
    double worstRatio = -1, bestRatio = -1;
    bool allIntact = true;

    void add(const Load& load, const TransferResult& k, const TransferResult& u) {
        const uint64_t intact = k.ran ? k.intact : 0;
        allIntact = allIntact && intact == load.count;
        kuvo += format("%s%s %" PRIu64 "/%" PRIu64 " %.0f MB/s", kuvo.empty() ? "" : ", ", sizeName(load.size).c_str(),
                       intact, load.count, k.goodput());
        baseline += format("%s%s %.0f MB/s %s loss", baseline.empty() ? "plain UDP: " : ", ",
                           sizeName(load.size).c_str(), u.goodput(), percent(u.byteLoss()).c_str());
        if (u.goodput() <= 0) return;
        const double ratio = k.goodput() / u.goodput();
        worstRatio = worstRatio < 0 ? ratio : std::min(worstRatio, ratio);
        bestRatio = std::max(bestRatio, ratio);
    }
    std::string ratio() const { return worstRatio < 0 ? "-" : format("%.2fx to %.2fx", worstRatio, bestRatio); }
};

Row totalsRow(const std::string& what, bool recovery, const Totals& t, const char* target, bool met) {
    Row row{"9", what, t.kuvo, t.baseline, t.ratio()};
    row.target = recovery ? target : "- (fire and forget)";
    row.met = recovery ? metText(met) : "-";
    return row;
}

// Every load with one way of collecting, recovery on and off, and plain UDP
// in turns: one row per recovery setting.
void collectingRows(uint64_t limit, const Collecting& how) {
    Totals totals[2];
    for (const Load& load : kLoads) {
        TransferResult k[2];
        for (bool recovery : {false, true}) {
            TransferPlan plan = planFor(true, load.size, load.count, recovery);
            plan.pollMicroseconds = how.pollMicroseconds;
            plan.kuvowait = how.kuvowait;
            k[recovery] = runLogged(plan, format("%s %s, %s, %s", sizeName(load.size).c_str(), how.name,
                                                 recoveryName(recovery), limitName(limit).c_str()));
        }
        TransferResult u = runLogged(planFor(false, load.size, load.count, false),
                                     format("%s plain UDP", sizeName(load.size).c_str()));
        for (bool recovery : {false, true}) totals[recovery].add(load, k[recovery], u);
    }
    const double wanted = passMark("ratio to plain UDP");
    const std::string target = format("every value intact, >= %gx plain UDP", wanted);
    for (bool recovery : {true, false}) {
        const Totals& t = totals[recovery];
        std::string what = format("Values between Kuvo processes, %s, receiver %s, %s (intact/sent, goodput)",
                                  limitName(limit).c_str(), how.name, recoveryName(recovery));
        printRow(totalsRow(what, recovery, t, target.c_str(), t.allIntact && t.worstRatio >= wanted));
    }
}

// The receiving process held to a share of one CPU by the cgroup `dir`.
void throttledRows(uint64_t limit, const std::string& dir, const std::string& share) {
    const Load load{10000000, 8};
    std::string what = format("10 MB values x8, receiver held to %s of one CPU (cgroup), polling every 200 us, %s",
                              share.c_str(), limitName(limit).c_str());
    if (dir.empty()) {
        printRow({"9", what, "-", "-", "-", "every value intact", "skipped: no writable cgroup CPU controller"});
        return;
    }
    Totals totals[2];
    TransferResult k[2];
    for (bool recovery : {false, true}) {
        TransferPlan plan = planFor(true, load.size, load.count, recovery);
        plan.pollMicroseconds = 200;
        plan.cgroup = dir;
        k[recovery] = runLogged(plan, format("throttled, %s", recoveryName(recovery)));
    }
    TransferPlan raw = planFor(false, load.size, load.count, false);
    raw.cgroup = dir;
    TransferResult u = runLogged(raw, "throttled, plain UDP");
    for (bool recovery : {true, false}) {
        totals[recovery].add(load, k[recovery], u);
        printRow(totalsRow(what + ", " + recoveryName(recovery), recovery, totals[recovery], "every value intact",
                           totals[recovery].allIntact));
    }
}

// Figure 3's transfers with recovery on against off, in turns.
void onAgainstOffRows() {
    constexpr int kRuns = 5;
    const double wanted = passMark("ratio on against off");
    const Load loads[] = {{64000, 1000}, {1000000, 64}, {16000000, 4}, {128000000, 1}};
    for (const Load& load : loads) {
        std::vector<double> on, off;
        int onWhole = 0, offWhole = 0;
        for (int r = 0; r < kRuns; ++r) {
            TransferResult k[2];
            for (bool recovery : {true, false}) {
                TransferPlan plan;
                plan.size = load.size;
                plan.count = load.count;
                plan.recovery = recovery;
                k[recovery] = runLogged(
                    plan, format("figure 3, %s, %s #%d", sizeName(load.size).c_str(), recoveryName(recovery), r + 1));
            }
            const bool onAll = k[1].ran && k[1].intact == load.count;
            const bool offAll = k[0].ran && k[0].intact == load.count;
            onWhole += onAll;
            offWhole += offAll;
            if (onAll && offAll) {
                on.push_back(k[1].goodput());
                off.push_back(k[0].goodput());
            }
        }
        Row row{"9", format("Figure 3's transfer, %s values (x%" PRIu64 ", %d runs), recovery on against off",
                            sizeName(load.size).c_str(), load.count, kRuns)};
        row.target = format(">= %gx where both deliver everything", wanted);
        row.kuvo = format("%d of %d runs whole%s", onWhole, kRuns,
                          on.empty() ? "" : format(", %.0f MB/s", median(on)).c_str());
        row.baseline = format("recovery off: %d of %d runs whole%s", offWhole, kRuns,
                              off.empty() ? "" : format(", %.0f MB/s", median(off)).c_str());
        if (on.empty()) {
            row.ratio = "-";
            row.met = "not measured: no turn where both delivered everything";
        } else {
            const double ratio = pairedRatio(on, off);
            row.ratio = format("%.2fx", ratio);
            row.met = metText(ratio >= wanted && onWhole == kRuns);
        }
        printRow(row);
    }
}

}  // namespace

std::string limitName(uint64_t limit) {
    if (limit == 212992) return "stock limit (rmem_max 212992)";
    if (limit == 4194304) return "4 MiB limit (rmem_max 4194304)";
    return format("rmem_max %" PRIu64, limit);
}

void deliveryFigure(const Arguments& args) {
    const uint64_t limit = args.number("limit");
    limitRows(limit);
    for (const Collecting& how : kCollecting) collectingRows(limit, how);
    throttledRows(limit, args.text("cgroup"), args.text("share", "30%"));
    if (args.number("onoff", 0) != 0) onAgainstOffRows();
}

namespace {

// Three turns of 20 MB x10 over the link, recovery on and off and plain UDP.
struct LinkRuns {
    static constexpr int kRuns = 3;
    const Load load{20000000, 10};
    std::vector<double> mbit[2], rawMbit;
    uint64_t intact[2] = {0, 0};
    double rawLoss = 0;
};

LinkRuns runLink(const Arguments& args, const std::string& rate) {
    LinkRuns runs;
    for (int r = 0; r < LinkRuns::kRuns; ++r) {
        for (int kind : {1, 0, -1}) {  // recovery on, off, plain UDP
            TransferPlan plan = planFor(kind >= 0, runs.load.size, runs.load.count, kind == 1);
            plan.host = args.text("peer");
            plan.netns = args.text("netns");
            const char* name = kind >= 0 ? recoveryName(kind == 1) : "plain UDP";
            TransferResult t = runLogged(plan, format("%s link, %s #%d", rate.c_str(), name, r + 1));
            if (kind < 0) {
                runs.rawMbit.push_back(t.goodput() * 8);
                runs.rawLoss = std::max(runs.rawLoss, t.byteLoss());
            } else {
                runs.mbit[kind].push_back(t.goodput() * 8);
                runs.intact[kind] += t.ran ? t.intact : 0;
            }
        }
    }
    return runs;
}

}  // namespace

// Over a link of `rate_mbit` between two namespaces: this process sends from
// its own, the receiver runs in `netns` at `peer`.
void linkFigure(const Arguments& args) {
    const double rateBits = double(args.number("rate_mbit")) * 1e6;
    // Each 1000 payload bytes travel in 1071 bytes of IP and UDP datagram.
    const double payloadMbit = rateBits * 1000.0 / 1071.0 / 1e6;
    const bool slow = rateBits <= 1e9;
    const std::string rate = format("%.0f Gbit", rateBits / 1e9);
    const LinkRuns runs = runLink(args, rate);
    const uint64_t sent = runs.load.count * LinkRuns::kRuns;
    const double share = passMark("share of a slow link");
    for (bool recovery : {true, false}) {
        const double mbit = median(runs.mbit[recovery]);
        Row row{"9", format("Link of %s (tbf, two namespaces), 20 MB values x10 (%d runs), %s, %s", rate.c_str(),
                            LinkRuns::kRuns, limitName(args.number("limit")).c_str(), recoveryName(recovery))};
        row.kuvo = format("%" PRIu64 "/%" PRIu64 " intact, %.0f Mbit/s", runs.intact[recovery], sent, mbit);
        row.baseline = format("link payload %.0f Mbit/s; plain UDP %.0f Mbit/s, %s loss (worst)", payloadMbit,
                              median(runs.rawMbit), percent(runs.rawLoss).c_str());
        row.ratio = format("%.2fx of the link", mbit / payloadMbit);
        row.target = !recovery ? "- (fire and forget)"
                     : slow    ? format("every value intact, >= %gx the link's payload", share)
                               : "every value intact";
        const bool whole = runs.intact[recovery] == sent;
        row.met = !recovery ? "-" : metText(whole && (!slow || mbit >= share * payloadMbit));
        printRow(row);
    }
}

// Figure 9's Octave rows: ten 200 MB matrices (bench/octave/values_bench.m,
// large turns only) under one limit and recovery setting.
void octaveLargeRow(const Arguments& args) {
    std::ifstream in(args.text("file"));
    const bool recovery = args.number("recovery", 1) != 0;
    const double turnsWanted = passMark("Octave large intact");
    std::vector<double> times;
    int turns = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name;
        double t = 0;
        int ok = 0;
        if (!(words >> kind >> name >> t >> ok) || kind != "kuvo" || name != "large") continue;
        ++turns;
        if (ok) times.push_back(t);
    }
    Row row{"9", format("Octave to Octave, 200 MB double matrix, receiver polling every 1 ms, %s, %s",
                        limitName(args.number("limit")).c_str(), recoveryName(recovery))};
    row.kuvo = format("%zu/%d intact%s", times.size(), turns,
                      times.empty() ? "" : format(", %.0f ms median", median(times) * 1e3).c_str());
    row.target = recovery ? format("%.0f of %.0f intact", turnsWanted, turnsWanted) : "- (fire and forget)";
    if (turns == 0)
        row.met = "not measured: no results (see the Octave logs)";
    else
        row.met = recovery ? metText(double(times.size()) >= turnsWanted) : "-";
    printRow(row);
}

}  // namespace bench
