// The lines a figure's parent process and its child exchange over their
// pipes, written and read in one place:
//   ready PORT BUFFER     the child listens on PORT; BUFFER: its socket's
//                         receive buffer as granted, -1 when unknown
//   failed WHY            the child could not set up
//   done SENT             the parent has sent SENT messages (plain UDP: datagrams)
//   result CPU INTACT BYTES LAST_NS BAD WHOLE DROPS
//                         what a receiving child verified (see Report);
//                         kuvo_attack's receiver: INTACT its legitimate
//                         messages, BAD the others
#ifndef KUVO_BENCH_CHILD_LINE_H
#define KUVO_BENCH_CHILD_LINE_H

#include <cstdint>
#include <string>

namespace bench {

struct ChildLine {
    enum class Kind { Unknown, Ready, Failed, Done, Result };

    // What a receiving child verified.
    struct Report {
        double cpu = 0;            // CPU seconds of the child, all threads, while it received
        uint64_t intact = 0;       // messages (plain UDP: datagrams) delivered intact
        double intactBytes = 0;    // message bytes delivered intact
        uint64_t lastNs = 0;       // nowNs() of the last intact delivery
        uint64_t bad = 0;          // deliveries that were not an expected message
        uint64_t whole = 0;        // plain UDP: messages all of whose datagrams came
        int64_t drops = -1;        // datagrams the kernel dropped, -1: unknown
    };

    Kind kind = Kind::Unknown;
    unsigned port = 0;             // ready
    int receiveBuffer = -1;        // ready
    std::string why;               // failed
    uint64_t sent = 0;             // done
    Report report;                 // result

    static ChildLine ready(unsigned port, int receiveBuffer);
    static ChildLine failed(const std::string& why);
    static ChildLine done(uint64_t sent);
    static ChildLine result(const Report& report);

    std::string toLine() const;
    // The line's message; kind Unknown when it is none of the above.
    static ChildLine parse(const std::string& line);
};

}  // namespace bench

#endif  // KUVO_BENCH_CHILD_LINE_H
