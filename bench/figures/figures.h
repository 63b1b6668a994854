// The functions that print the figures' rows of the table, each run in turns
// with its plain UDP (or other) baseline. The registry (registry.cpp) names
// them with their pass marks.
#ifndef KUVO_BENCH_FIGURES_H
#define KUVO_BENCH_FIGURES_H

#include <string>

#include "bench_util.h"
#include "registry.h"
#include "transfer.h"

namespace bench {

// Figures 2 to 6, run by `kuvo_bench figures`.
void sendingFigure(const Figure& figure);
void transferFigure(const Figure& figure);
void smallMessageFigure(const Figure& figure);
void latencyFigure(const Figure& figure);
void scaleFigure(const Figure& figure);

// The round-trip figure's echoing child (`kuvo_bench role echo ...`).
int echoRole(const Arguments& args);

// Figure 7's C-level half and its rows, from the results of the Octave runs.
void octaveRows(const std::string& resultsFile);

// Figure 9 (bench/delivery.sh sets the limit, the cgroup and the link):
// values between Kuvo processes with recovery on and off, under one receive
// buffer limit; over a rate-limited link; Octave's 200 MB row from its results.
void deliveryFigure(const Arguments& args);
// Speed under the limit: large values against one sendto per datagram, and
// a stream of 100 kB values against one of 1 MB values.
void limitRows(uint64_t limit);
// "stock limit (rmem_max 212992)", as the rows name a limit.
std::string limitName(uint64_t limit);
void linkFigure(const Arguments& args);
void octaveLargeRow(const Arguments& args);

}  // namespace bench

#endif  // KUVO_BENCH_FIGURES_H
