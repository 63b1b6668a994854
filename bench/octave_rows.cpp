// Figure 7's rows: the Octave runs' results (bench/octave/values_bench.m)
// against udpport and against the C-level transfer of the same byte count.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"

namespace bench {

// Figure 7: the Octave runs' wall times (written by bench/octave/values_bench.m)
// against udpport and against the C-level transfer of the same byte count,
// which the Octave sender runs in turns with its own.
void octaveRows(const std::string& resultsFile) {
    // Each line holds a kind word ("payload", "kuvo", "clevel" or "udp"), a payload name and that
    // kind's numbers. If the file cannot be opened, getline fails at once, and the single "no
    // results" row is printed.
    std::ifstream in(resultsFile);
    struct Payload {
        std::string title;
        uint64_t bytes = 0;
        std::vector<double> kuvo, udp;   // seconds; NaN for a run that failed
        std::vector<double> cLevel;      // seconds of one C-level message
        std::vector<bool> udpComplete;   // every byte arrived, unchanged
        std::vector<double> udpShare;    // share of the bytes that arrived
    };
    // Lookup is by name. `order` keeps the order in which names first appear, so rows come out in
    // the order the file lists its payloads.
    std::map<std::string, Payload> payloads;
    std::vector<std::string> order;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name;
        words >> kind >> name;
        // A blank line, or a line with only a kind word, carries no record.
        if (kind.empty() || name.empty()) continue;
        // Any line with an unseen name registers it, whatever its kind. A name with only run lines
        // still gets rows, with an empty title and zero bytes.
        if (!payloads.count(name)) order.push_back(name);
        Payload& p = payloads[name];
        if (kind == "payload") {
            words >> p.bytes;
            // The rest of the line after the byte count is the title. For example, "payload big
            // 8000000 A matrix" gives bytes 8000000 and title " A matrix", and the next line drops
            // the leading space.
            std::getline(words, p.title);
            if (!p.title.empty() && p.title[0] == ' ') p.title.erase(0, 1);
        } else if (kind == "kuvo") {
            double t = NAN;
            int ok = 0;
            // A failed run, or one whose ok flag is missing, still takes a slot, as NaN. This
            // keeps run i of kuvo, clevel and udp aligned for the pairing below.
            words >> t >> ok;
            p.kuvo.push_back(ok ? t : NAN);
        } else if (kind == "clevel") {
            double t = NAN;
            int ok = 0;
            words >> t >> ok;
            p.cLevel.push_back(ok ? t : NAN);
        } else if (kind == "udp") {
            double t = NAN, share = 0;
            int ok = 0;
            words >> t >> ok >> share;
            // A udp run keeps its time when any share of the bytes arrived, even if the delivery
            // was incomplete. udpComplete records separately whether every byte arrived.
            p.udp.push_back(share > 0 ? t : NAN);
            p.udpComplete.push_back(ok != 0);
            p.udpShare.push_back(share);
        }
    }
    if (order.empty()) {
        printRow({"7", "From Octave", "no results", "-", "-", "faster than udpport", "not measured"});
        return;
    }
    // Keeps only the runs that produced a time. These give the medians and the counts of intact
    // runs.
    auto valid = [](const std::vector<double>& v) {
        std::vector<double> out;
        for (double x : v)
            if (!std::isnan(x)) out.push_back(x);
        return out;
    };
    for (const std::string& name : order) {
        Payload& p = payloads[name];
        std::vector<double> kuvoOk = valid(p.kuvo), udpOk = valid(p.udp), cOk = valid(p.cLevel);
        std::vector<double> pairK, pairU;
        // Pairs only the turns where both Kuvo and udpport have a time. For example, kuvo {0.10,
        // NaN, 0.12} and udp {0.20, 0.30, NaN} pair as {0.10} with {0.20}.
        for (size_t i = 0; i < p.kuvo.size() && i < p.udp.size(); ++i)
            if (!std::isnan(p.kuvo[i]) && !std::isnan(p.udp[i])) {
                pairK.push_back(p.kuvo[i]);
                pairU.push_back(p.udp[i]);
            }

        // A payload with no udp lines was sent by Kuvo alone. It gets one row, judged on how many
        // runs arrived intact, and no udpport or overhead rows.
        if (p.udp.empty()) {
            // A value sent by Kuvo alone: how often it arrives, and how long it takes.
            Row large{"7", format("Octave, %s (%.2f MB), receiver polling every 1 ms: wall time", p.title.c_str(),
                                  double(p.bytes) / 1e6)};
            large.target = ">= 9 of 10 intact";
            large.kuvo = format("%zu/%zu intact, %s", kuvoOk.size(), p.kuvo.size(),
                                kuvoOk.empty() ? "no time" : format("%.0f ms median", median(kuvoOk) * 1e3).c_str());
            large.baseline = cOk.empty() ? "C level: no intact run"
                                         : format("%.0f ms C level (%zu/%zu intact)", median(cOk) * 1e3, cOk.size(),
                                                  p.cLevel.size());
            large.ratio = kuvoOk.empty() || cOk.empty() ? "-" : format("%.2fx time", median(kuvoOk) / median(cOk));
            // Integer test of "at least 9 in 10", and it needs at least 10 runs. 9 of 10 gives 90
            // >= 90 and passes, 18 of 20 passes, and 8 of 10 gives 80 < 90 and fails.
            large.met = metText(p.kuvo.size() >= 10 && 10 * kuvoOk.size() >= 9 * p.kuvo.size());
            printRow(large);
            continue;
        }
        Row vsUdp{"7", format("Octave, %s (%.2f MB), wall time", p.title.c_str(), double(p.bytes) / 1e6)};
        vsUdp.target = "faster than udpport";
        size_t complete = 0;
        for (bool c : p.udpComplete) complete += c;
        vsUdp.kuvo = kuvoOk.empty() ? "no intact run"
                                    : format("%.1f ms (%zu/%zu intact)", median(kuvoOk) * 1e3, kuvoOk.size(),
                                             p.kuvo.size());
        if (udpOk.empty()) {
            vsUdp.baseline = "udpport: nothing arrived";
            vsUdp.ratio = "-";
            // If udpport delivered nothing at all, Kuvo meets the target by delivering in any run.
            vsUdp.met = metText(!kuvoOk.empty());
        } else {
            // The ratio comes only from the paired turns. Without a single pair it stays NaN, and
            // the row reads "not measured".
            double ratio = pairK.empty() ? NAN : pairedRatio(pairK, pairU);
            vsUdp.baseline = format("%.1f ms with udpport (%zu/%zu complete, median %s of the bytes)",
                                    median(udpOk) * 1e3, complete, p.udp.size(),
                                    percent(median(p.udpShare)).c_str());
            vsUdp.ratio = std::isnan(ratio) ? "-" : format("%.2fx time", ratio);
            bool allIntact = kuvoOk.size() == p.kuvo.size() && !kuvoOk.empty();
            // udpport counts as lossy when fewer than half its runs were complete. For example, 2
            // of 5 gives 4 < 5.
            bool udpLossy = 2 * complete < p.udp.size();
            if (std::isnan(ratio)) vsUdp.met = "not measured";
            else if (ratio < 1.0) vsUdp.met = metText(true);
            else if (allIntact && udpLossy) vsUdp.met = "**met**: udpport did not deliver it whole";
            else vsUdp.met = metText(false);
        }
        printRow(vsUdp);

        Row vsC{"7", format("Octave, %s: gateway overhead", p.title.c_str())};
        vsC.target = "< 25% over C level";
        // Overhead per turn: the Octave run against the C-level run next to it.
        std::vector<double> octave, c;
        // Overhead is paired turn by turn as well: turn i of Octave with turn i of the C level,
        // where both have a time.
        for (size_t i = 0; i < p.kuvo.size() && i < p.cLevel.size(); ++i)
            if (!std::isnan(p.kuvo[i]) && !std::isnan(p.cLevel[i])) {
                octave.push_back(p.kuvo[i]);
                c.push_back(p.cLevel[i]);
            }
        vsC.kuvo = kuvoOk.empty() ? "no intact run" : format("%.1f ms from Octave", median(kuvoOk) * 1e3);
        vsC.baseline = cOk.empty() ? "C level: no intact run"
                                   : format("%.1f ms C level (%zu/%zu intact)", median(cOk) * 1e3, cOk.size(),
                                            p.cLevel.size());
        // With no such pair, the ratio text stays at the Row's default.
        if (octave.empty()) {
            vsC.met = "not measured";
        } else {
            double ratio = pairedRatio(octave, c);
            // Shown as the excess over the C level. For example, a ratio of 1.18 prints "+18%" and
            // passes, while 1.30 prints "+30%" and fails.
            vsC.ratio = format("%+.0f%%", (ratio - 1.0) * 100.0);
            vsC.met = metText(ratio < 1.25);
        }
        printRow(vsC);
    }
}

}  // namespace bench
