// Figure 7: the Octave runs' wall times (written by bench/octave/values_bench.m)
// against udpport and against the C-level transfer of the same byte count,
// which the Octave sender runs in turns with its own.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"

namespace bench {
namespace {

// The runs of one payload, in the order they were made.
struct Payload {
    std::string title;
    uint64_t bytes = 0;
    std::vector<double> kuvo, udp;   // seconds; NaN for a run that failed
    std::vector<double> cLevel;      // seconds of one C-level message
    std::vector<bool> udpComplete;   // every byte arrived, unchanged
    std::vector<double> udpShare;    // share of the bytes that arrived
};

struct Results {
    std::map<std::string, Payload> payloads;
    std::vector<std::string> order;   // payload names as they first appeared
};

// One line of the results file:
//   payload NAME BYTES TITLE | kuvo NAME SECONDS OK | clevel NAME SECONDS OK
//   | udp NAME SECONDS OK SHARE
void takeLine(const std::string& line, Results& results) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind.empty() || name.empty()) return;
    if (!results.payloads.count(name)) results.order.push_back(name);
    Payload& p = results.payloads[name];
    double t = NAN, share = 0;
    int ok = 0;
    if (kind == "payload") {
        words >> p.bytes;
        std::getline(words, p.title);
        if (!p.title.empty() && p.title[0] == ' ') p.title.erase(0, 1);
    } else if (kind == "kuvo" || kind == "clevel") {
        words >> t >> ok;
        (kind == "kuvo" ? p.kuvo : p.cLevel).push_back(ok ? t : NAN);
    } else if (kind == "udp") {
        words >> t >> ok >> share;
        p.udp.push_back(share > 0 ? t : NAN);
        p.udpComplete.push_back(ok != 0);
        p.udpShare.push_back(share);
    }
}

Results readResults(const std::string& file) {
    Results results;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) takeLine(line, results);
    return results;
}

std::vector<double> valid(const std::vector<double>& runs) {
    std::vector<double> out;
    for (double x : runs)
        if (!std::isnan(x)) out.push_back(x);
    return out;
}

// The turns where both runs succeeded, as two lists of the same length.
void pairedRuns(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& pairedA,
                std::vector<double>& pairedB) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (!std::isnan(a[i]) && !std::isnan(b[i])) {
            pairedA.push_back(a[i]);
            pairedB.push_back(b[i]);
        }
}

// The C-level runs' median time, in milliseconds with `decimals` digits.
std::string cLevelText(const Payload& p, int decimals) {
    const std::vector<double> ok = valid(p.cLevel);
    if (ok.empty()) return "C level: no intact run";
    return format("%.*f ms C level (%zu/%zu intact)", decimals, median(ok) * 1e3, ok.size(), p.cLevel.size());
}

// A value sent by Kuvo alone: how often it arrives, and how long it takes.
Row largeRow(const Figure& figure, const Payload& p) {
    const double need = figure.threshold("large intact of 10");
    const std::vector<double> kuvoOk = valid(p.kuvo), cOk = valid(p.cLevel);
    Row row{"7", format("Octave, %s (%.2f MB), receiver polling every 1 ms: wall time", p.title.c_str(),
                        double(p.bytes) / 1e6)};
    row.target = format(">= %g of 10 intact", need);
    row.kuvo = format("%zu/%zu intact, %s", kuvoOk.size(), p.kuvo.size(),
                      kuvoOk.empty() ? "no time" : format("%.0f ms median", median(kuvoOk) * 1e3).c_str());
    row.baseline = cLevelText(p, 0);
    row.ratio = kuvoOk.empty() || cOk.empty() ? "-" : format("%.2fx time", median(kuvoOk) / median(cOk));
    const double turns = double(p.kuvo.size());
    row.met = metText(turns >= 10 && 10 * double(kuvoOk.size()) >= need * turns);
    return row;
}

Row udpportRow(const Figure& figure, const Payload& p) {
    const std::vector<double> kuvoOk = valid(p.kuvo), udpOk = valid(p.udp);
    Row row{"7", format("Octave, %s (%.2f MB), wall time", p.title.c_str(), double(p.bytes) / 1e6)};
    row.target = "faster than udpport";
    size_t complete = 0;
    for (bool c : p.udpComplete) complete += c;
    row.kuvo = kuvoOk.empty() ? "no intact run"
                              : format("%.1f ms (%zu/%zu intact)", median(kuvoOk) * 1e3, kuvoOk.size(), p.kuvo.size());
    if (udpOk.empty()) {
        row.baseline = "udpport: nothing arrived";
        row.ratio = "-";
        row.met = metText(!kuvoOk.empty());
        return row;
    }
    std::vector<double> pairK, pairU;
    pairedRuns(p.kuvo, p.udp, pairK, pairU);
    const double ratio = pairK.empty() ? NAN : pairedRatio(pairK, pairU);
    row.baseline = format("%.1f ms with udpport (%zu/%zu complete, median %s of the bytes)", median(udpOk) * 1e3,
                          complete, p.udp.size(), percent(median(p.udpShare)).c_str());
    row.ratio = std::isnan(ratio) ? "-" : format("%.2fx time", ratio);
    const bool allIntact = kuvoOk.size() == p.kuvo.size() && !kuvoOk.empty();
    const bool udpLossy = 2 * complete < p.udp.size();
    if (std::isnan(ratio)) row.met = "not measured";
    else if (ratio < figure.threshold("time ratio")) row.met = metText(true);
    else if (allIntact && udpLossy) row.met = "**met**: udpport did not deliver it whole";
    else row.met = metText(false);
    return row;
}

// Overhead per turn: the Octave run against the C-level run next to it.
Row overheadRow(const Figure& figure, const Payload& p) {
    const double most = figure.threshold("gateway overhead ratio");
    const std::vector<double> kuvoOk = valid(p.kuvo);
    Row row{"7", format("Octave, %s: gateway overhead", p.title.c_str())};
    row.target = format("< %g%% over C level", (most - 1.0) * 100.0);
    std::vector<double> octave, c;
    pairedRuns(p.kuvo, p.cLevel, octave, c);
    row.kuvo = kuvoOk.empty() ? "no intact run" : format("%.1f ms from Octave", median(kuvoOk) * 1e3);
    row.baseline = cLevelText(p, 1);
    if (octave.empty()) {
        row.met = "not measured";
    } else {
        const double ratio = pairedRatio(octave, c);
        row.ratio = format("%+.0f%%", (ratio - 1.0) * 100.0);
        row.met = metText(ratio < most);
    }
    return row;
}

}  // namespace

void octaveRows(const std::string& resultsFile) {
    const Figure& figure = figureNumbered(7);
    const Results results = readResults(resultsFile);
    if (results.order.empty()) {
        printRow({"7", "From Octave", "no results", "-", "-", "faster than udpport", "not measured"});
        return;
    }
    for (const std::string& name : results.order) {
        const Payload& p = results.payloads.at(name);
        if (p.udp.empty()) {
            printRow(largeRow(figure, p));
            continue;
        }
        printRow(udpportRow(figure, p));
        printRow(overheadRow(figure, p));
    }
}

}  // namespace bench
