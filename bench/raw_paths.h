// The plain-UDP programs Kuvo's transfers are measured against: the same
// datagrams sent one per call, many per call, or with segmentation offload,
// and read many per call or as coalesced batches.
#ifndef KUVO_BENCH_RAW_PATHS_H
#define KUVO_BENCH_RAW_PATHS_H

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

enum class RawPath {
    PerDatagram,   // sendto per datagram, recvmmsg
    Multiple,      // sendmmsg, recvmmsg
    Segmented,     // UDP_SEGMENT sends, UDP_GRO coalesced reads
};

const char* rawPathName(RawPath path);
RawPath rawPathNamed(const std::string& name);

// Sends `count` datagrams of `size` bytes laid out back to back in `bytes`,
// stopping early once `limitNs` have passed since `startNs`. Returns the
// datagrams sent; `failures` counts those the system refused.
uint64_t rawSend(RawPath path, int fd, const uint8_t* bytes, size_t size, uint64_t count,
                 const sockaddr_in6& to, uint64_t startNs, uint64_t limitNs, uint64_t& failures);

// Reads what waits on a non-blocking socket the way `path` does and hands
// every datagram to `take`; returns the datagrams read.
class RawReader {
public:
    RawReader(int fd, RawPath path);
    ~RawReader();
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    template <class Take>
    uint64_t drain(Take&& take) {
        uint64_t n = 0;
        for (;;) {
            int got = readBatch();
            if (got <= 0) return n;
            for (int i = 0; i < got; ++i) n += split(i, take);
        }
    }

private:
    int readBatch();
    // Calls take(data, length) for each datagram of read `i`: one, or the
    // segments of a coalesced read.
    template <class Take>
    uint64_t split(int i, Take& take) {
        const uint8_t* data = buffers_ + size_t(i) * slot_;
        size_t length = lengths_[i], step = segments_[i] > 0 ? size_t(segments_[i]) : length;
        uint64_t n = 0;
        for (size_t at = 0; at < length; at += step, ++n) take(data + at, std::min(step, length - at));
        return length == 0 ? (take(data, 0), 1) : n;
    }

    int fd_;
    RawPath path_;
    size_t slot_;
    uint8_t* buffers_;
    size_t lengths_[64];
    int segments_[64];
};

// CPU time this process has used, in seconds (every thread).
double processCpuSeconds();

}  // namespace bench

#endif  // KUVO_BENCH_RAW_PATHS_H
