// The plain-UDP baselines: three ways to put the same datagrams on loopback
// and the reads that go with them.
#include "raw_paths.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bench_util.h"

namespace bench {
namespace {

// The most datagrams one sendmmsg call carries. It is also the number of read slots RawReader
// allocates and the size of its per-read arrays.
constexpr unsigned kBatch = 64;
// Datagrams per segmented send: as many as one IPv4 datagram's 65507 bytes hold.
size_t segmentsPerSend(size_t size) { return std::min<size_t>(64, 65507 / size); }

// The header points at `to` and at `iov` without copying them, so both must stay alive until the
// send returns.
msghdr messageTo(const sockaddr_in6& to, iovec* iov) {
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in6*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = iov;
    m.msg_iovlen = 1;
    return m;
}

}  // namespace

const char* rawPathName(RawPath path) {
    switch (path) {
        case RawPath::PerDatagram: return "sendto";
        case RawPath::Multiple: return "sendmmsg";
        case RawPath::Segmented: return "segmented";
    }
    // Reached only for a value outside the three enumerators.
    return "sendto";
}

RawPath rawPathNamed(const std::string& name) {
    if (name == "sendmmsg") return RawPath::Multiple;
    if (name == "segmented") return RawPath::Segmented;
    // Any unrecognised name falls back to one sendto per datagram.
    return RawPath::PerDatagram;
}

uint64_t rawSend(RawPath path, int fd, const uint8_t* bytes, size_t size, uint64_t count,
                 const sockaddr_in6& to, uint64_t startNs, uint64_t limitNs, uint64_t& failures) {
    // Datagrams per call: 1 for PerDatagram and 64 for Multiple. Segmented sends as many as fit in
    // 65507 bytes; for example, 1043-byte datagrams give min(64, 62) = 62.
    const size_t batch = path == RawPath::PerDatagram ? 1 : path == RawPath::Multiple ? kBatch : segmentsPerSend(size);
    uint64_t d = 0;
    uint64_t checked = 0;
    while (d < count) {
        // The clock is read at most once per 64 datagrams sent. The time limit is therefore
        // checked only between calls, and a run may overshoot it by one batch.
        if (d >= checked) {
            if (nowNs() - startNs > limitNs) break;
            checked = d + 64;
        }
        const size_t n = size_t(std::min<uint64_t>(batch, count - d));
        const uint8_t* at = bytes + d * size;
        if (path == RawPath::Multiple) {
            iovec iov[kBatch];
            mmsghdr messages[kBatch];
            for (size_t i = 0; i < n; ++i) {
                iov[i] = {const_cast<uint8_t*>(at + i * size), size};
                messages[i] = {messageTo(to, &iov[i]), 0};
            }
            int sent = sendmmsg(fd, messages, unsigned(n), 0);
            // A failed sendmmsg counts one failure and skips one datagram, so the loop always
            // advances and cannot spin on a lasting error.
            if (sent <= 0) {
                ++failures;
                sent = 1;
            }
            d += uint64_t(sent);
            continue;
        }
        // PerDatagram always has n of 1. A segmented send hands the kernel n datagrams in one
        // buffer, and the control message below tells it to cut the buffer into `size`-byte
        // segments.
        iovec iov{const_cast<uint8_t*>(at), n * size};
        msghdr m = messageTo(to, &iov);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        // A segmented call carrying a single datagram, such as a final remainder, goes out as a
        // plain send without the control message.
        if (path == RawPath::Segmented && n > 1) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t segment = uint16_t(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        // A refused sendmsg counts all n datagrams as failures, yet they are still added to the
        // returned count of datagrams sent.
        if (sendmsg(fd, &m, 0) < 0) failures += n;
        d += n;
    }
    return d;
}

RawReader::RawReader(int fd, RawPath path)
    : fd_(fd), path_(path), slot_(path == RawPath::Segmented ? 65536 : 2048) {
    if (path == RawPath::Segmented) {
        int on = 1;
        // The setsockopt result is not checked. If coalescing is not granted, reads carry no
        // segment size, and each read is taken as a single datagram.
        setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    }
    // If calloc fails, buffers_ stays null. readBatch then returns -1, which makes drain return 0
    // at once.
    buffers_ = static_cast<uint8_t*>(std::calloc(kBatch, slot_));
}

RawReader::~RawReader() { std::free(buffers_); }

// One recvmmsg of up to 64 reads; a coalesced read carries its segment size
// in a control message.
int RawReader::readBatch() {
    if (buffers_ == nullptr) return -1;
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
    // Segmented reads use only 8 of the 64 slots per call, so each batch is at most 8 coalesced
    // buffers.
    const unsigned reads = path_ == RawPath::Segmented ? 8 : kBatch;
    for (unsigned i = 0; i < reads; ++i) {
        iov[i] = {buffers_ + i * slot_, slot_};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (path_ == RawPath::Segmented) {
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
    }
    // With MSG_DONTWAIT, an empty queue makes recvmmsg return -1 instead of blocking. drain takes
    // any result of 0 or below as the end of what is waiting.
    int got = recvmmsg(fd_, messages, reads, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i) {
        lengths_[i] = messages[i].msg_len;
        // A segment size of 0 means the read holds one datagram. A UDP_GRO control message
        // replaces it with the size that split() cuts the read into.
        segments_[i] = 0;
        msghdr& m = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segments_[i], CMSG_DATA(c), sizeof(int));
    }
    return got;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace bench
