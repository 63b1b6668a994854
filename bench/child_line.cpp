#include "child_line.h"

#include <cinttypes>
#include <cstdio>

#include "bench_util.h"

namespace bench {

ChildLine ChildLine::ready(unsigned port, int receiveBuffer) {
    ChildLine line;
    line.kind = Kind::Ready;
    line.port = port;
    line.receiveBuffer = receiveBuffer;
    return line;
}

ChildLine ChildLine::failed(const std::string& why) {
    ChildLine line;
    line.kind = Kind::Failed;
    line.why = why;
    return line;
}

ChildLine ChildLine::done(uint64_t sent) {
    ChildLine line;
    line.kind = Kind::Done;
    line.sent = sent;
    return line;
}

ChildLine ChildLine::result(const Report& report) {
    ChildLine line;
    line.kind = Kind::Result;
    line.report = report;
    return line;
}

std::string ChildLine::toLine() const {
    const Report& r = report;
    switch (kind) {
        case Kind::Ready: return format("ready %u %d", port, receiveBuffer);
        case Kind::Failed: return "failed " + why;
        case Kind::Done: return format("done %" PRIu64, sent);
        case Kind::Result:
            return format("result %.6f %" PRIu64 " %.0f %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64, r.cpu,
                          r.intact, r.intactBytes, r.lastNs, r.bad, r.whole, r.drops);
        case Kind::Unknown: break;
    }
    return "unknown";
}

ChildLine ChildLine::parse(const std::string& text) {
    ChildLine line;
    const char* s = text.c_str();
    Report& r = line.report;
    if (std::sscanf(s, "ready %u %d", &line.port, &line.receiveBuffer) == 2) {
        line.kind = Kind::Ready;
    } else if (text.rfind("failed ", 0) == 0) {
        line.kind = Kind::Failed;
        line.why = text.substr(7);
    } else if (std::sscanf(s, "done %" SCNu64, &line.sent) == 1) {
        line.kind = Kind::Done;
    } else if (std::sscanf(s, "result %lf %" SCNu64 " %lf %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64, &r.cpu,
                           &r.intact, &r.intactBytes, &r.lastNs, &r.bad, &r.whole, &r.drops) == 7) {
        line.kind = Kind::Result;
    }
    return line;
}

}  // namespace bench
