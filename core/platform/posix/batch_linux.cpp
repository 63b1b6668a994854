// Batched sends and reads on Linux: sendmmsg and UDP segmentation offload,
// recvmmsg with the system's drop count and UDP receive coalescing.
#if !defined(_WIN32)

#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "../common.h"
#include "../platform.h"
#include "posix.h"
#include "../socket_address.h"

namespace kuvo::platform {

// Batched sends ---------------------------------------------------------------

namespace {

// The non-empty ranges of one datagram as iovecs; returns their number.
size_t gather(const OutgoingDatagram& d, iovec* out) {
    size_t n = 0;
    for (const auto& r : d.ranges)
        if (r.length != 0) out[n++] = {const_cast<void*>(r.data), r.length};
    return n;
}

msghdr messageTo(const sockaddr_in6& a, iovec* iov, size_t iovCount) {
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in6*>(&a);
    m.msg_namelen = sizeof a;
    m.msg_iov = iov;
    m.msg_iovlen = iovCount;
    return m;
}

bool isWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// What segmentation offload can cut: datagrams of one length, the last one
// possibly shorter but not empty, all in one IPv4-sized send.
bool segmentable(const OutgoingDatagram* d, size_t count) {
    if (count < 2) return false;
    const size_t size = d[0].length();
    for (size_t i = 1; i + 1 < count; ++i)
        if (d[i].length() != size) return false;
    const size_t last = d[count - 1].length();
    return size != 0 && last != 0 && last <= size && size * (count - 1) + last <= 65507;
}

// Headers older than UDP_SEGMENT build the single path alone.
#if defined(UDP_SEGMENT)

// One sendmsg whose buffer the system cuts into datagrams of the first one's
// length. All or nothing: count, or -1 with errno set.
long sendSegmented(int f, const OutgoingDatagram* d, size_t count, const sockaddr_in6& a) {
    if (seam.refuseSegmentation) {
        errno = EINVAL;
        return -1;
    }
    iovec iov[kMaxSendBatch * 3];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += gather(d[i], iov + n);
    msghdr m = messageTo(a, iov, n);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = uint16_t(d[0].length());
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    return sendmsg(f, &m, 0) < 0 ? -1 : long(count);
}

// One sendmmsg: the number of datagrams sent, or -1 with errno set.
long sendMultiple(int f, const OutgoingDatagram* d, size_t count, const sockaddr_in6& a) {
    if (seam.refuseMultiple) {
        errno = ENOSYS;
        return -1;
    }
    iovec iov[kMaxSendBatch * 3];
    mmsghdr messages[kMaxSendBatch];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t pieces = gather(d[i], iov + n);
        messages[i] = {messageTo(a, iov + n, pieces), 0};
        n += pieces;
    }
    return sendmmsg(f, messages, unsigned(count), 0);
}

#else

long sendSegmented(int, const OutgoingDatagram*, size_t, const sockaddr_in6&) {
    errno = ENOSYS;
    return -1;
}
long sendMultiple(int, const OutgoingDatagram*, size_t, const sockaddr_in6&) {
    errno = ENOSYS;
    return -1;
}

#endif

// One sendmsg per datagram until one fails: the number sent, or -1 with
// errno set when the first failed.
long sendEach(int f, const OutgoingDatagram* d, size_t count, const sockaddr_in6& a) {
    size_t sent = 0;
    for (; sent < count; ++sent) {
        iovec iov[3];
        msghdr m = messageTo(a, iov, gather(d[sent], iov));
        if (sendmsg(f, &m, 0) < 0) break;
    }
    return sent > 0 ? long(sent) : -1;
}

}  // namespace

long sendDatagramsUnfiltered(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                             SendPath& path) {
    const sockaddr_in6 a = toSockaddr(to);
    const int f = fd(s);
    auto finish = [](long r, SendPath used) {
        if (r < 0) {
            setFromErrno();
            return -1L;
        }
        seam.sendsByPath[int(used)].fetch_add(1, std::memory_order_relaxed);
        return r;
    };
    // A path that fails for any cause but a full send buffer hands the same
    // datagrams to the next one: a refused path costs one call, and a real
    // fault (no socket, no route) shows again there and is reported.
    SendPath used = path;
    if (used == SendPath::Segmented && !segmentable(datagrams, count)) used = SendPath::Multiple;
    if (used == SendPath::Segmented) {
        long r = sendSegmented(f, datagrams, count, a);
        if (r >= 0) return finish(r, used);
        // An offload send is all or nothing: with the send buffer too full
        // for the whole batch, what fits goes one by one, and the next call
        // tries the offload again.
        if (!isWouldBlock(errno)) path = SendPath::Multiple;
        used = SendPath::Multiple;
    }
    if (used == SendPath::Multiple) {
        long r = sendMultiple(f, datagrams, count, a);
        if (r >= 0 || isWouldBlock(errno)) return finish(r, used);
        path = used = SendPath::Single;
    }
    return finish(sendEach(f, datagrams, count, a), used);
}

namespace {

// Room for the drop count and the segment size of a coalesced read.
union ReadControl {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int))];
};

void prepareRead(msghdr& m, sockaddr_storage& source, iovec* vectors, size_t count, ReadControl& control) {
    m.msg_name = &source;
    m.msg_namelen = sizeof source;
    m.msg_iov = vectors;
    m.msg_iovlen = count;
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof control.bytes;
    m.msg_flags = 0;
}

// The length, sender, segment size and drop count of one finished read.
void finishRead(const msghdr& m, const sockaddr_storage& source, long length, DatagramSlot& slot,
                int64_t& kernelDrops) {
    slot.length = length;
    slot.segmentSize = 0;
    endpointOf(source, slot.from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            if (int64_t(drops) > kernelDrops) kernelDrops = int64_t(drops);
        }
#if defined(UDP_GRO)
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            // A segment size of the read's length or more is one datagram.
            if (size > 0 && long(size) < length) {
                slot.segmentSize = uint32_t(size);
                seam.coalescedReads.fetch_add(1, std::memory_order_relaxed);
            }
        }
#endif
    }
}

}  // namespace

// One recvmmsg call reads the whole batch: one system call instead of one
// readiness wait and one read per datagram.
int receiveBatch(SocketHandle s, DatagramSlot* slots, int count, size_t capacity, int64_t& kernelDrops) {
    constexpr int kMost = 64;
    if (count > kMost) count = kMost;
    if (count <= 0) return 0;
    mmsghdr messages[kMost];
    iovec vectors[kMost];
    sockaddr_storage sources[kMost];
    ReadControl controls[kMost];
    for (int i = 0; i < count; ++i) {
        vectors[i] = {slots[i].data, capacity};
        prepareRead(messages[i].msg_hdr, sources[i], &vectors[i], 1, controls[i]);
        messages[i].msg_len = 0;
    }
    // MSG_TRUNC: each length is the datagram's real one (see receiveDatagram).
    int n = recvmmsg(fd(s), messages, unsigned(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
        setFromErrno();
        return -1;
    }
    for (int i = 0; i < n; ++i) finishRead(messages[i].msg_hdr, sources[i], long(messages[i].msg_len), slots[i], kernelDrops);
    return n;
}

bool scatterReadsWork() { return true; }

int receiveScattered(SocketHandle s, ScatterRead* reads, int count, int64_t& kernelDrops) {
    constexpr int kMost = 64;
    constexpr size_t kMostParts = 256;
    count = std::min(count, kMost);
    if (count <= 0) return 0;
    mmsghdr messages[kMost];
    iovec vectors[kMostParts];
    sockaddr_storage sources[kMost];
    ReadControl controls[kMost];
    size_t used = 0;
    int n = 0;
    for (; n < count && used + reads[n].partCount <= kMostParts; ++n) {
        for (size_t i = 0; i < reads[n].partCount; ++i)
            vectors[used + i] = {reads[n].parts[i].data, reads[n].parts[i].length};
        prepareRead(messages[n].msg_hdr, sources[n], &vectors[used], reads[n].partCount, controls[n]);
        messages[n].msg_len = 0;
        used += reads[n].partCount;
    }
    // MSG_TRUNC: each length is the datagram's real one (see receiveDatagram).
    const int got = recvmmsg(fd(s), messages, unsigned(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) {
        setFromErrno();
        return -1;
    }
    for (int i = 0; i < got; ++i)
        finishRead(messages[i].msg_hdr, sources[i], long(messages[i].msg_len), reads[i].read, kernelDrops);
    return got;
}

int64_t receiveDropCount(SocketHandle s) {
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof meminfo;
    if (getsockopt(fd(s), SOL_SOCKET, SO_MEMINFO, meminfo, &size) != 0 ||
        size < socklen_t(sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1)))
        return -1;
    return int64_t(meminfo[SK_MEMINFO_DROPS]);
}

// The count arrives as a control message with every datagram read after the
// first drop.
bool reportKernelDrops(SocketHandle s) { return setIntOption(s, SOL_SOCKET, SO_RXQ_OVFL, 1); }

#if defined(UDP_GRO)
bool enableCoalescedReads(SocketHandle s) { return setIntOption(s, SOL_UDP, UDP_GRO, 1); }
#else
bool enableCoalescedReads(SocketHandle) { return false; }
#endif

}  // namespace kuvo::platform

#endif  // !_WIN32
