// kuvo_bench: Kuvo's figures against plain UDP on the same machine. Its
// commands are the table below; its figures are the registry's
// (registry.cpp). Without a command it runs every figure it can run alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "figures/figures.h"
#include "kuvo.h"

using namespace bench;

namespace {

// Runs the figures the words name (numbers or names; none: all of them) and
// prints their rows.
int runFigures(int argc, char** argv) {
    // A set of table entries: repeated words run a figure once, and the run order follows the
    // table, not the command line.
    std::set<const Figure*> wanted;
    // argv[1] is the command name, so figure words start at index 2.
    for (int i = 2; i < argc; ++i) {
        const Figure* figure = figureNamed(argv[i]);
        // An unknown word, or a figure with no run function, ends the command with status 2 before
        // any figure runs.
        if (figure == nullptr || figure->run == nullptr) {
            progress("kuvo_bench figures: %s is not a figure it runs (see kuvo_bench list)", argv[i]);
            return 2;
        }
        wanted.insert(figure);
    }
    for (const Figure& figure : figureTable()) {
        // With no words, every figure that has a run function runs.
        if (figure.run == nullptr || (!wanted.empty() && !wanted.count(&figure))) continue;
        uint64_t start = nowNs();
        figure.run(figure);
        progress("figure %d: %.1f s", figure.number, seconds(nowNs() - start));
    }
    releaseUDP();
    return 0;
}

// The numbers of the figures `figures` runs, one a line.
int listFigures(int, char**) {
    for (const Figure& figure : figureTable())
        if (figure.run != nullptr) std::printf("%d\n", figure.number);
    return 0;
}

int runRole(int argc, char** argv) {
    // argv[2] names the role; its key=value arguments start at index 3. Any other role exits with
    // 2.
    if (argc < 3) return 2;
    Arguments args = Arguments::parse(argc, argv, 3);
    if (std::strcmp(argv[2], "recv") == 0) return receiverRole(args);
    if (std::strcmp(argv[2], "echo") == 0) return echoRole(args);
    return 2;
}

int printPorts(int argc, char** argv) {
    // With no count the default is one port. A word atoi cannot read gives 0 and prints nothing.
    int n = argc > 2 ? std::atoi(argv[2]) : 1;
    for (int i = 0; i < n; ++i) std::printf("%u\n", pickPort());
    return 0;
}

int printBuffer(int, char**) {
    std::printf("%d\n", kuvoSocketBuffer());
    releaseUDP();
    return 0;
}

int runOneTransfer(int argc, char** argv) {
    // The key=value words start right after the command name.
    const TransferPlan plan = TransferPlan::fromArguments(Arguments::parse(argc, argv, 2));
    TransferResult r = runTransfer(plan);
    std::printf("cpu: sender %.0f us/MB, receiver %.0f us/MB\n", r.cpuPerMB(r.senderCpu), r.cpuPerMB(r.receiverCpu));
    std::printf("%s: sent %llu, intact %llu (whole messages %llu), %.1f MB/s, %.6f s, byte loss %.4f, send failures "
                "%llu, kernel drops %lld%s%s\n",
                plan.kuvo ? "kuvo" : "raw", static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.intact), static_cast<unsigned long long>(r.intactMessages),
                r.goodput(), r.elapsed, r.byteLoss(), static_cast<unsigned long long>(r.sendFailures),
                static_cast<long long>(r.kernelDrops), r.ran ? "" : ", failed: ", r.failure.c_str());
    releaseUDP();
    // Exits with 1 when the run failed, after the line above has printed its failure text.
    return r.ran ? 0 : 1;
}

// A command whose rows come from key=value arguments.
template <void (*rows)(const Arguments&)>
int withArguments(int argc, char** argv) {
    rows(Arguments::parse(argc, argv, 2));
    releaseUDP();
    return 0;
}

int printOctaveRows(int argc, char** argv) {
    // Without a file name the command exits with 2 and prints nothing.
    if (argc < 3) return 2;
    octaveRows(argv[2]);
    releaseUDP();
    return 0;
}

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* usage;
};

// main picks the first entry whose name matches argv[1]; printUsage prints every usage string in
// this order.
const Command kCommands[] = {
    {"figures", runFigures, "figures [FIGURE...]   runs the figures (numbers or names), prints table rows"},
    {"list", listFigures, "list                  the numbers of the figures `figures` runs"},
    {"octave-rows", printOctaveRows, "octave-rows FILE      figure 7 from the Octave runs' results"},
    {"ports", printPorts, "ports N               N free ports of the benchmark's range"},
    {"buffer", printBuffer, "buffer                the receive buffer Kuvo's sockets get"},
    {"transfer", runOneTransfer,
     "transfer size=N count=M [mode=raw] [path=sendto|sendmmsg|segmented] [sockets=K] [rcvbuf=B]\n"
     "           [poll_us=P] [recovery=0|1] [kuvowait=1] [send_s=S] [quiet_ms=Q] [cgroup=DIR]\n"
     "           one run\n"
     "           (rcvbuf: the plain receiver's SO_RCVBUF; poll_us: the Kuvo receiver's pause when\n"
     "           idle, 0 for none; kuvowait: it sleeps in Kuvowait; send_s: the sender stops\n"
     "           after S seconds, default 4; cgroup: a cgroup folder the receiving process joins)"},
    {"delivery", withArguments<deliveryFigure>, "delivery limit=BYTES [cgroup=DIR share=TEXT] [onoff=1]"},
    {"link", withArguments<linkFigure>, "link rate_mbit=R limit=BYTES peer=IPV4 netns=/run/netns/NAME"},
    {"octave-large", withArguments<octaveLargeRow>,
     "octave-large file=RESULTS limit=BYTES recovery=0|1   figure 9's rows (bench/delivery.sh)"},
    {"role", runRole, "role recv|echo ...    the second process of a figure"},
};

void printUsage() {
    std::fprintf(stderr, "usage: kuvo_bench COMMAND ...\n");
    for (const Command& command : kCommands) std::fprintf(stderr, "  kuvo_bench %s\n", command.usage);
    std::fprintf(stderr, "figures:\n");
    for (const Figure& figure : figureTable())
        std::fprintf(stderr, "  %d %-9s %s%s%s\n", figure.number, figure.name, figure.description,
                     figure.run ? "" : "; rows by ", figure.via);
}

}  // namespace

int main(int argc, char** argv) {
    tightenTimerSlack();
    // With no command, 'figures' runs with no words, which runs every figure that has a run
    // function.
    const std::string name = argc > 1 ? argv[1] : "figures";
    for (const Command& command : kCommands)
        if (name == command.name) return command.run(argc, argv);
    // An unknown command prints the usage and exits with 2.
    printUsage();
    return 2;
}
