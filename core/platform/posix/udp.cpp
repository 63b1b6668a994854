// The platform contract on POSIX systems: BSD sockets, poll, pthreads.
#if !defined(_WIN32)

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#if defined(__linux__)
#include <netinet/udp.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sock_diag.h>
#include <sys/epoll.h>
#endif
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "../common.h"
#include "../platform.h"
#include "posix.h"
#include "../socket_address.h"

namespace kuvo::platform {
namespace {

thread_local int lastErrorCode = 0;

// errno values mapped to the Windows Sockets numbers that callers see on
// every system; unmapped values pass through.
int toSocketError(int e) {
    switch (e) {
        case 0: return 0;
        case EWOULDBLOCK: return kErrorWouldBlock;
#if EAGAIN != EWOULDBLOCK
        case EAGAIN: return kErrorWouldBlock;
#endif
        case EINPROGRESS: return kErrorInProgress;
        case EMSGSIZE: return kErrorMessageSize;
        case EADDRINUSE: return kErrorAddressInUse;
        case EADDRNOTAVAIL: return kErrorAddressUnavailable;
        case EACCES: return kErrorAccess;
        case EAFNOSUPPORT: return kErrorAddressFamily;
        case EINVAL: return kErrorInvalid;
        case EBADF: return kErrorNotSocket;
        case ENOTSOCK: return kErrorNotSocket;
        case EMFILE: return kErrorTooManyFiles;
        case ENOBUFS: return kErrorNoBuffers;
        case ECONNRESET: return kErrorConnectionReset;
        case ECONNREFUSED: return kErrorConnectionRefused;
        case ENETUNREACH: return kErrorNetworkUnreachable;
        case EHOSTUNREACH: return kErrorHostUnreachable;
        default: return e;
    }
}

}  // namespace

void setFromErrno() { lastErrorCode = toSocketError(errno); }

int fd(SocketHandle s) { return s > SocketHandle(INT32_MAX) ? -1 : int(s); }

bool setIntOption(SocketHandle s, int level, int name, int value) {
    if (setsockopt(fd(s), level, name, &value, sizeof value) == 0) return true;
    setFromErrno();
    return false;
}

int lastError() { return lastErrorCode; }
void setLastError(int code) { lastErrorCode = code; }

bool startup() { return !seam.failStartup; }
void cleanup() {}

SocketHandle openUdpSocket() {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        setFromErrno();
        return invalidSocket;
    }
    return SocketHandle(s);
}

bool setNonBlocking(SocketHandle s) {
    int flags = fcntl(fd(s), F_GETFL, 0);
    if (flags >= 0 && fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) == 0) return true;
    setFromErrno();
    return false;
}

bool setV6Only(SocketHandle s, bool on) { return setIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

bool setReceiveBuffer(SocketHandle s, int bytes) { return setIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes); }

uint64_t receiveBufferBytes(SocketHandle s) {
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &value, &size) != 0 || value < 0) return 0;
    return uint64_t(value);
}

// A socket without SO_REUSEADDR and SO_REUSEPORT shares its port with no
// other socket: a later bind fails, even one that sets those options.
bool setExclusiveAddress(SocketHandle) { return true; }

bool bindSocket(SocketHandle s, const Endpoint& local) {
    sockaddr_in6 a = toSockaddr(local);
    if (bind(fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    setFromErrno();
    return false;
}

bool localPort(SocketHandle s, uint16_t& port) {
    sockaddr_storage a;
    socklen_t length = sizeof a;
    if (getsockname(fd(s), reinterpret_cast<sockaddr*>(&a), &length) != 0) return false;
    return portOf(a, port);
}

void shutdownReceive(SocketHandle s) { shutdown(fd(s), SHUT_RD); }

void closeDiscarding(SocketHandle s) {
    int f = fd(s);
    if (f < 0) return;
    int saved = errno;
    shutdown(f, SHUT_RDWR);
    char scratch[1024];
    // Bounded: a shut-down socket takes no new data, so this ends once the
    // queue is empty (or the socket is not readable without blocking).
    while (recv(f, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    close(f);
    errno = saved;
}

long sendDatagram(SocketHandle s, const void* data, size_t length, const Endpoint& to) {
    sockaddr_in6 a = toSockaddr(to);
    ssize_t r = sendto(fd(s), data, length, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (r < 0) {
        setFromErrno();
        return -1;
    }
    return long(r);
}

long receiveDatagram(SocketHandle s, void* buf, size_t capacity, Endpoint& from) {
    sockaddr_storage a;
    socklen_t length = sizeof a;
    // MSG_TRUNC makes recvfrom return the datagram's real length, so an
    // oversized datagram is recognised instead of silently cut.
    ssize_t r = recvfrom(fd(s), buf, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &length);
    if (r < 0) {
        setFromErrno();
        return -1;
    }
    endpointOf(a, from);
    return long(r);
}

#if defined(__linux__)

// One recvmmsg call reads the whole batch: one system call instead of one
// readiness wait and one read per datagram.
int receiveBatch(SocketHandle s, DatagramSlot* slots, int count, size_t capacity, int64_t& kernelDrops) {
    constexpr int kMost = 64;
    if (count > kMost) count = kMost;
    if (count <= 0) return 0;
    mmsghdr messages[kMost];
    iovec vectors[kMost];
    sockaddr_storage sources[kMost];
    // Room for the drop count and the segment size of a coalesced read.
    union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int))];
    } controls[kMost];
    for (int i = 0; i < count; ++i) {
        vectors[i] = {slots[i].data, capacity};
        msghdr& m = messages[i].msg_hdr;
        m.msg_name = &sources[i];
        m.msg_namelen = sizeof sources[i];
        m.msg_iov = &vectors[i];
        m.msg_iovlen = 1;
        m.msg_control = controls[i].bytes;
        m.msg_controllen = sizeof controls[i].bytes;
        m.msg_flags = 0;
        messages[i].msg_len = 0;
    }
    // MSG_TRUNC: each length is the datagram's real one (see receiveDatagram).
    int n = recvmmsg(fd(s), messages, unsigned(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
        setFromErrno();
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        slots[i].length = long(messages[i].msg_len);
        slots[i].segmentSize = 0;
        endpointOf(sources[i], slots[i].from);
        msghdr& m = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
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
                if (size > 0 && long(size) < slots[i].length) {
                    slots[i].segmentSize = uint32_t(size);
                    seam.coalescedReads.fetch_add(1, std::memory_order_relaxed);
                }
            }
#endif
        }
    }
    return n;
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

void prefaultForWriting(void* start, size_t length) {
#if defined(MADV_POPULATE_WRITE)
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length + page - 1) & ~(page - 1);
    // Older kernels refuse the advice; the writes then fault as before.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)length;
#endif
}

#else

int receiveBatch(SocketHandle s, DatagramSlot* slots, int count, size_t capacity, int64_t&) {
    return receiveEach(s, slots, count, capacity);
}

int64_t receiveDropCount(SocketHandle) { return -1; }

bool reportKernelDrops(SocketHandle) { return false; }

bool enableCoalescedReads(SocketHandle) { return false; }

void prefaultForWriting(void*, size_t) {}

#endif

void waitWritable(SocketHandle s, long microseconds) {
    pollfd p{fd(s), POLLOUT, 0};
    timespec t{microseconds / 1000000, (microseconds % 1000000) * 1000};
    ppoll(&p, 1, &t, nullptr);
}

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

#if defined(__linux__) && defined(UDP_SEGMENT)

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

long sendDatagrams(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                   SendPath& path) {
    if (count == 0) return 0;
    count = admitSendBatch(count);
    if (count == 0) return -1;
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
        if (r >= 0 || isWouldBlock(errno)) return finish(r, used);
        path = used = SendPath::Multiple;
    }
    if (used == SendPath::Multiple) {
        long r = sendMultiple(f, datagrams, count, a);
        if (r >= 0 || isWouldBlock(errno)) return finish(r, used);
        path = used = SendPath::Single;
    }
    return finish(sendEach(f, datagrams, count, a), used);
}

bool parseAddress(const char* text, uint8_t address[16]) {
    in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1) return false;
    std::memcpy(address, &a, 16);
    return true;
}

void formatAddress(const uint8_t address[16], char out[64]) {
    in6_addr a;
    std::memcpy(&a, address, 16);
    if (inet_ntop(AF_INET6, &a, out, 64) == nullptr) out[0] = 0;
}

void* reserveZeroed(size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return nullptr;
#if defined(MADV_NOHUGEPAGE)
    // A huge page would make one written fragment cost 2 MiB.
    madvise(block, bytes, MADV_NOHUGEPAGE);
#endif
    return block;
}

void releaseReserved(void* block, size_t bytes) {
    if (block != nullptr) munmap(block, bytes);
}

uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

void returnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// A socketpair needs no port and cannot be reached by other processes.
bool createWakePair(SocketHandle& sender, SocketHandle& receiver) {
    if (seam.failWakePair) return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        setFromErrno();
        return false;
    }
    if (!setNonBlocking(SocketHandle(pair[1]))) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    sender = SocketHandle(pair[0]);
    receiver = SocketHandle(pair[1]);
    return true;
}

void sendWakeByte(SocketHandle sender) {
    if (sender == invalidSocket) return;
    char zero = 0;
    // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE in the host.
    send(fd(sender), &zero, 1, MSG_NOSIGNAL);
}

void drainWakeBytes(SocketHandle receiver) {
    char scratch[64];
    while (recv(fd(receiver), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

void closeWakeSocket(SocketHandle s) {
    if (s == invalidSocket) return;
    shutdown(fd(s), SHUT_RDWR);
    close(fd(s));
}

// Poller ---------------------------------------------------------------------
// Linux: an epoll set, so that a wait with 63 idle sockets costs what one
// ready socket costs. Elsewhere: poll over the members.

namespace {

bool takeSeamFailure() {
    if (seam.failWaits.load() <= 0) return false;
    seam.failWaits.fetch_sub(1);
    lastErrorCode = kErrorInvalid;
    return true;
}

// Milliseconds for a wait, rounded up so that a deadline is never missed;
// -1 for no limit.
int timeoutMilliseconds(double seconds) {
    if (!std::isfinite(seconds)) return -1;
    if (seconds <= 0) return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : int(ms);
}

}  // namespace

#if defined(__linux__) && !defined(KUVO_POLLER_POLL)

struct PollerState {
    int epoll;
};

Poller::~Poller() { destroy(); }

bool Poller::create() {
    int e = epoll_create1(EPOLL_CLOEXEC);
    if (e < 0) {
        setFromErrno();
        return false;
    }
    handle_ = new (std::nothrow) PollerState{e};
    if (handle_ == nullptr) {
        close(e);
        lastErrorCode = kErrorNoMemory;
        return false;
    }
    return true;
}

void Poller::destroy() {
    if (handle_ == nullptr) return;
    close(static_cast<PollerState*>(handle_)->epoll);
    delete static_cast<PollerState*>(handle_);
    handle_ = nullptr;
}

bool Poller::add(SocketHandle s) {
    if (handle_ == nullptr) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = s;
    if (epoll_ctl(static_cast<PollerState*>(handle_)->epoll, EPOLL_CTL_ADD, fd(s), &ev) == 0) return true;
    setFromErrno();
    return false;
}

void Poller::remove(SocketHandle s) {
    if (handle_ == nullptr) return;
    epoll_ctl(static_cast<PollerState*>(handle_)->epoll, EPOLL_CTL_DEL, fd(s), nullptr);
}

int Poller::wait(WaitItem* ready, size_t capacity, double timeoutSeconds) {
    if (takeSeamFailure() || handle_ == nullptr) return -1;
    epoll_event events[64];
    int most = int(capacity < 64 ? capacity : 64);
    int n = epoll_wait(static_cast<PollerState*>(handle_)->epoll, events, most, timeoutMilliseconds(timeoutSeconds));
    if (n < 0) {
        if (errno == EINTR) return 0;   // a signal is no failure: the pass goes on
        setFromErrno();
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // EPOLLERR on a UDP socket is a pending ICMP report, which the next
        // read clears: readable, not a broken socket.
        ready[i] = {events[i].data.u64, true, false};
    }
    return n;
}

#else

struct PollerState {
    std::vector<pollfd> members;
    size_t next = 0;   // where the next wait starts reporting, so none starves
};

Poller::~Poller() { destroy(); }

bool Poller::create() {
    handle_ = new (std::nothrow) PollerState;
    if (handle_ == nullptr) lastErrorCode = kErrorNoMemory;
    return handle_ != nullptr;
}

void Poller::destroy() {
    delete static_cast<PollerState*>(handle_);
    handle_ = nullptr;
}

bool Poller::add(SocketHandle s) {
    PollerState* p = static_cast<PollerState*>(handle_);
    if (p == nullptr) return false;
    try {
        p->members.push_back({fd(s), POLLIN, 0});
    } catch (const std::bad_alloc&) {
        lastErrorCode = kErrorNoMemory;
        return false;
    }
    return true;
}

void Poller::remove(SocketHandle s) {
    PollerState* p = static_cast<PollerState*>(handle_);
    if (p == nullptr) return;
    for (size_t i = 0; i < p->members.size(); ++i) {
        if (p->members[i].fd != fd(s)) continue;
        p->members[i] = p->members.back();
        p->members.pop_back();
        return;
    }
}

int Poller::wait(WaitItem* ready, size_t capacity, double timeoutSeconds) {
    PollerState* p = static_cast<PollerState*>(handle_);
    if (takeSeamFailure() || p == nullptr) return -1;
    std::vector<pollfd>& fds = p->members;
    int r = poll(fds.data(), nfds_t(fds.size()), timeoutMilliseconds(timeoutSeconds));
    if (r < 0) {
        if (errno == EINTR) return 0;
        setFromErrno();
        return -1;
    }
    int n = 0;
    const size_t total = fds.size();
    for (size_t k = 0; k < total && size_t(n) < capacity; ++k) {
        const size_t i = (p->next + k) % total;
        if (fds[i].revents == 0) continue;
        // POLLERR on a UDP socket is a pending ICMP report (see above).
        ready[n++] = {SocketHandle(fds[i].fd), (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0,
                      (fds[i].revents & POLLNVAL) != 0};
    }
    p->next = total == 0 ? 0 : (p->next + 1) % total;
    return n;
}

#endif

// Mutex ----------------------------------------------------------------------

Mutex::~Mutex() { destroy(); }

bool Mutex::create() {
    if (seam.failMutex) return false;
    pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr || pthread_mutex_init(m, nullptr) != 0) {
        delete m;
        return false;
    }
    handle_ = m;
    return true;
}

void Mutex::destroy() {
    if (handle_ == nullptr) return;
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(handle_);
    pthread_mutex_destroy(m);
    delete m;
    handle_ = nullptr;
}

bool Mutex::lock() {
    return handle_ != nullptr && pthread_mutex_lock(static_cast<pthread_mutex_t*>(handle_)) == 0;
}

void Mutex::unlock() {
    if (handle_ != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(handle_));
}

// Condition ------------------------------------------------------------------

namespace {
// An absolute time on the monotonic clock, `seconds` from now.
timespec monotonicDeadline(double seconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    double whole = std::floor(seconds);
    t.tv_sec += time_t(whole);
    t.tv_nsec += long((seconds - whole) * 1e9);
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}
}  // namespace

Condition::~Condition() { destroy(); }

bool Condition::create() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    pthread_cond_t* c = new (std::nothrow) pthread_cond_t;
    bool ok = c != nullptr && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(c, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!ok) {
        delete c;
        return false;
    }
    handle_ = c;
    return true;
}

void Condition::destroy() {
    if (handle_ == nullptr) return;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(handle_);
    pthread_cond_destroy(c);
    delete c;
    handle_ = nullptr;
}

void Condition::waitFor(Mutex& held, double seconds) {
    if (handle_ == nullptr || held.handle_ == nullptr || !(seconds > 0)) return;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(handle_);
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(held.handle_);
    // Beyond about three years a time-out is no limit in practice.
    if (seconds > 1e8) {
        pthread_cond_wait(c, m);
        return;
    }
    timespec deadline = monotonicDeadline(seconds);
    pthread_cond_timedwait(c, m, &deadline);
}

void Condition::notifyAll() {
    if (handle_ != nullptr) pthread_cond_broadcast(static_cast<pthread_cond_t*>(handle_));
}

// Thread ---------------------------------------------------------------------

namespace {
struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

void* threadTrampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.entry(start.argument);
    return nullptr;
}
}  // namespace

Thread::~Thread() { close(); }

bool Thread::start(void (*entry)(void*), void* argument) {
    if (seam.failThreadStart) return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument};
    pthread_t* t = new (std::nothrow) pthread_t;
    if (start == nullptr || t == nullptr || pthread_create(t, nullptr, threadTrampoline, start) != 0) {
        delete start;
        delete t;
        return false;
    }
    handle_ = t;
    return true;
}

Thread::Wait Thread::waitFor(int milliseconds) {
    if (handle_ == nullptr) return Wait::Failed;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_t* t = static_cast<pthread_t*>(handle_);
    int r = pthread_timedjoin_np(*t, nullptr, &deadline);
    if (r == 0) {
        delete t;
        handle_ = nullptr;
        return Wait::Ended;
    }
    return r == ETIMEDOUT ? Wait::TimedOut : Wait::Failed;
}

namespace {
// Linux allows thread names of 15 characters.
void setThreadName(pthread_t thread, const char* name) {
    char shortName[16];
    std::strncpy(shortName, name, 15);
    shortName[15] = 0;
    pthread_setname_np(thread, shortName);
}
}  // namespace

void Thread::setName(const char* name) {
    if (handle_ != nullptr) setThreadName(*static_cast<pthread_t*>(handle_), name);
}

void Thread::close() {
    if (handle_ == nullptr) return;
    pthread_t* t = static_cast<pthread_t*>(handle_);
    pthread_detach(*t);
    delete t;
    handle_ = nullptr;
}

void nameCallingThread(const char* name) {
    // On Linux the main thread's name is the process's name in ps and top.
    if (long(syscall(SYS_gettid)) == long(getpid())) return;
    setThreadName(pthread_self(), name);
}

// Clock and randomness -------------------------------------------------------

double systemTime() {
    if (auto clock = seam.clock.load()) return clock();
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // 11644473600 s lie between 1601-01-01 and 1970-01-01.
    return double(t.tv_sec) + 11644473600.0 + double(t.tv_nsec) * 1e-9;
}

void yieldThread() { sched_yield(); }

double steadyTime() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void randomBytes(void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < length) {
        ssize_t r = getrandom(p + done, length - done, GRND_NONBLOCK);
        if (r <= 0) break;
        done += size_t(r);
    }
    if (done == length) return;
    // No entropy source: mix time, process id and an address, enough to keep
    // two engines from drawing the same message ids.
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t x = uint64_t(t.tv_nsec) ^ (uint64_t(t.tv_sec) << 20) ^ (uint64_t(getpid()) << 40) ^
                 uint64_t(reinterpret_cast<uintptr_t>(&t));
    for (; done < length; ++done) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[done] = uint8_t(x);
    }
}

}  // namespace kuvo::platform

#endif  // !_WIN32
