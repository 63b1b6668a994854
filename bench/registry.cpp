/*
 * Keeps the table of figures and the lookups over it. figureTable builds the table once, on its
 * first call, as a function-local static, and returns the same object every time. figureNumbered
 * and figureNamed search that table in order, and Figure::threshold searches one row's pass marks
 * by name. A lookup that must succeed prints a message and aborts on a miss, while figureNamed
 * returns nullptr instead.
 */
#include "registry.h"

#include <cstdlib>
#include <cstring>

#include "bench_util.h"
#include "figures/figures.h"

namespace bench {

const std::vector<Figure>& figureTable() {
    // Figures 7 and 9 have a null run function, so their rows come from the command named in
    // `via`. Every other entry names the function that prints its rows.
    static const std::vector<Figure> table = {
        {2, "sending", sendingFigure, "KuvosendBytes of 1 MiB messages against a sendto loop of its datagrams", "",
         {{"ratio", 0.85}}},
        {3, "transfer", transferFigure,
         "1 kB to 128 MB messages between two processes against three plain UDP programs", "",
         {{"ratio below 1 MB", 0.8},
          {"ratio 1 MB", 1.5},
          {"ratio 16 MB and up", 2.5},
          {"offload ratio 16 MB and up", 0.5},
          {"intact polling without pause", 0.97}}},
        {4, "small", smallMessageFigure, "100-byte messages delivered end to end", "", {{"ratio", 0.9}}},
        {5, "latency", latencyFigure, "100-byte round trips; CPU time of an idle Kuvowait", "",
         {{"polled ratio", 1.3}, {"Kuvowait ratio", 1.2}, {"idle CPU seconds", 0.010}}},
        {6, "scale", scaleFigure, "1 MB transfers with 1, 16 and 63 sockets open in the receiver", "",
         {{"ratio 63 sockets", 0.9}}},
        {7, "octave", nullptr, "values from Octave against udpport and the C level", "octave-rows (bench/run.sh)",
         {{"large intact of 10", 9}, {"time ratio", 1.0}, {"gateway overhead ratio", 1.25}}},
        {9, "delivery", nullptr, "delivery between Kuvo processes when the receiver falls behind",
         "delivery, link, octave-large (bench/delivery.sh)",
         {{"ratio to plain UDP", 0.8},
          {"ratio to one sendto", 2.5},
          {"100 kB against 1 MB", 0.9},
          {"ratio on against off", 0.97},
          {"share of a slow link", 0.9},
          {"Octave large intact", 10}}},
    };
    return table;
}

double Figure::threshold(const char* wanted) const {
    for (const Threshold& t : thresholds)
        if (std::strcmp(t.name, wanted) == 0) return t.value;
    progress("figure %d has no pass mark \"%s\"", number, wanted);
    // An unknown pass-mark name is a mistake in a figure's code, so the benchmark stops here
    // instead of judging a row against a made-up value.
    std::abort();
}

const Figure& figureNumbered(int number) {
    for (const Figure& figure : figureTable())
        if (figure.number == number) return figure;
    progress("no figure %d", number);
    // Reaching this means a figure number is used that has no row in the table.
    std::abort();
}

const Figure* figureNamed(const std::string& word) {
    for (const Figure& figure : figureTable())
        if (word == figure.name || word == std::to_string(figure.number)) return &figure;
    return nullptr;
}

}  // namespace bench
