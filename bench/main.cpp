// kuvo_bench: Kuvo's figures against plain UDP on the same machine.
//
//   kuvo_bench figures [2 3 4 5 6]   runs the figures, prints table rows
//   kuvo_bench octave-rows FILE      figure 7 from the Octave runs' results
//   kuvo_bench ports N               N free ports of the benchmark's range
//   kuvo_bench buffer                the receive buffer Kuvo's sockets get
//   kuvo_bench transfer size=N count=M [mode=raw] [sockets=K] [rcvbuf=B] [poll_us=P]
//                       [recovery=0|1] [kuvowait=1] [send_s=S]   one run
//                                    (rcvbuf: the plain receiver's SO_RCVBUF; poll_us:
//                                    the Kuvo receiver's pause when idle, 0 for none;
//                                    kuvowait: it sleeps in Kuvowait; send_s: the
//                                    sender stops after S seconds, default 4)
//   kuvo_bench delivery limit=BYTES [cgroup=DIR share=TEXT] [onoff=1]
//   kuvo_bench link rate_mbit=R limit=BYTES peer=IPV4 netns=/run/netns/NAME
//   kuvo_bench octave-large file=RESULTS limit=BYTES recovery=0|1
//                                    figure 9's rows (bench/delivery.sh)
//   kuvo_bench role recv|echo ...    the second process of a figure
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "figures.h"
#include "kuvo.h"

using namespace bench;

int main(int argc, char** argv) {
    tightenTimerSlack();
    std::string command = argc > 1 ? argv[1] : "figures";

    if (command == "role" && argc > 2) {
        Arguments args = Arguments::parse(argc, argv, 3);
        if (std::strcmp(argv[2], "recv") == 0) return receiverRole(args);
        if (std::strcmp(argv[2], "echo") == 0) return echoRole(args);
        return 2;
    }
    if (command == "ports") {
        int n = argc > 2 ? std::atoi(argv[2]) : 1;
        for (int i = 0; i < n; ++i) std::printf("%u\n", pickPort());
        return 0;
    }
    if (command == "buffer") {
        std::printf("%d\n", kuvoSocketBuffer());
        releaseUDP();
        return 0;
    }
    if (command == "transfer") {
        Arguments args = Arguments::parse(argc, argv, 2);
        TransferPlan plan;
        plan.kuvo = args.text("mode") != "raw";
        plan.size = args.number("size", 1000000);
        plan.count = args.number("count", 1);
        plan.sockets = int(args.number("sockets", 1));
        plan.receiveBuffer = int(args.number("rcvbuf", kReceiveBuffer));
        plan.pollMicroseconds = long(args.number("poll_us", kBulkPollMicroseconds));
        plan.rawPath = rawPathNamed(args.text("path", "sendto"));
        plan.recovery = args.number("recovery", 1) != 0;
        plan.kuvowait = args.number("kuvowait", 0) != 0;
        plan.sendSeconds = double(args.number("send_s", 4));
        TransferResult r = runTransfer(plan);
        std::printf("cpu: sender %.0f us/MB, receiver %.0f us/MB\n", r.cpuPerMB(r.senderCpu), r.cpuPerMB(r.receiverCpu));
        std::printf("%s: sent %llu, intact %llu (whole messages %llu), %.1f MB/s, %.6f s, byte loss %.4f, send failures %llu, kernel drops %lld%s%s\n",
                    plan.kuvo ? "kuvo" : "raw", static_cast<unsigned long long>(r.sent),
                    static_cast<unsigned long long>(r.intact), static_cast<unsigned long long>(r.intactMessages),
                    r.goodput(), r.elapsed, r.byteLoss(), static_cast<unsigned long long>(r.sendFailures),
                    static_cast<long long>(r.kernelDrops), r.ran ? "" : ", failed: ", r.failure.c_str());
        releaseUDP();
        return r.ran ? 0 : 1;
    }
    if (command == "delivery" || command == "link" || command == "octave-large") {
        Arguments args = Arguments::parse(argc, argv, 2);
        if (command == "delivery") deliveryFigure(args);
        else if (command == "link") linkFigure(args);
        else octaveLargeRow(args);
        releaseUDP();
        return 0;
    }
    if (command == "octave-rows" && argc > 2) {
        octaveRows(argv[2]);
        releaseUDP();
        return 0;
    }
    if (command == "figures") {
        std::set<int> wanted;
        for (int i = 2; i < argc; ++i) wanted.insert(std::atoi(argv[i]));
        auto run = [&](int figure, void (*body)()) {
            if (!wanted.empty() && !wanted.count(figure)) return;
            uint64_t start = nowNs();
            body();
            progress("figure %d: %.1f s", figure, seconds(nowNs() - start));
        };
        run(2, sendingFigure);
        run(3, transferFigure);
        run(4, smallMessageFigure);
        run(5, latencyFigure);
        run(6, scaleFigure);
        releaseUDP();
        return 0;
    }
    std::fprintf(stderr, "usage: kuvo_bench figures [2 3 4 5 6] | octave-rows FILE | ports N | buffer\n");
    return 2;
}
