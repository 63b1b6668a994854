// The platform contract's sockets on POSIX systems: the error slot, the
// socket library, socket options, single sends and reads. Built and tested on
// Linux; the calls beyond POSIX that it makes are marked.
#if !defined(_WIN32)

#include <arpa/inet.h>
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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

bool setReceiveBuffer(SocketHandle s, int bytes) {
    if (const int cap = seam.receiveBufferCap; cap > 0) bytes = std::min(bytes, cap);
    return setIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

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

long sendDatagramUnfiltered(SocketHandle s, const void* data, size_t length, const Endpoint& to) {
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

// ppoll: Linux (and the BSDs); POSIX has poll alone.
void waitWritable(SocketHandle s, long microseconds) {
    pollfd p{fd(s), POLLOUT, 0};
    timespec t{microseconds / 1000000, (microseconds % 1000000) * 1000};
    ppoll(&p, 1, &t, nullptr);
}

bool datagramWaiting(SocketHandle s) {
    pollfd p{fd(s), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace kuvo::platform

#endif  // !_WIN32
