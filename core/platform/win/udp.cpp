// The platform contract's sockets on Windows: the error slot, the socket
// library, socket options, sends (one datagram per call) and reads.
#if defined(_WIN32)

#include "win.h"
#include <mswsock.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "../common.h"
#include "../platform.h"
#include "../socket_address.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace kuvo::platform {
namespace {

// WSAStartup calls that succeeded and still wait for their WSACleanup: a
// cleanup without a successful start must not take the reference of another
// user of the socket library in the same process (the host's own).
std::atomic<int> startedCount{0};

}  // namespace

bool setOption(SocketHandle s, int level, int name, DWORD value) {
    return setsockopt(sock(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

SOCKET openSocket(int family, int type, int protocol) {
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag.
        s = socket(family, type, protocol);
    }
    if (s != INVALID_SOCKET) SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

void closeKeepingError(SOCKET s) {
    int saved = WSAGetLastError();
    shutdown(s, SD_BOTH);
    closesocket(s);
    WSASetLastError(saved);
}

int lastError() { return WSAGetLastError(); }
void setLastError(int code) { WSASetLastError(code); }

bool startup() {
    if (seam.failStartup) return false;
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
    ++startedCount;
    return true;
}

void cleanup() {
    int n = startedCount.load();
    while (n > 0 && !startedCount.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) WSACleanup();
}

SocketHandle openUdpSocket() {
    SOCKET s = openSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return invalidSocket;
    // Windows reports an ICMP port-unreachable or time-exceeded answer to an
    // earlier send as a failed read; switch both reports off. Where the
    // system refuses, intake still treats the reports as nothing to read.
    DWORD off = FALSE, bytes = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    WSASetLastError(0);
    return SocketHandle(s);
}

bool setNonBlocking(SocketHandle s) {
    u_long on = 1;
    return ioctlsocket(sock(s), FIONBIO, &on) == 0;
}

bool setV6Only(SocketHandle s, bool on) { return setOption(s, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

bool setReceiveBuffer(SocketHandle s, int bytes) {
    if (const int cap = seam.receiveBufferCap; cap > 0) bytes = std::min(bytes, cap);
    return setOption(s, SOL_SOCKET, SO_RCVBUF, DWORD(bytes));
}

uint64_t receiveBufferBytes(SocketHandle s) {
    int value = 0;   // zero-filled: Wine writes some options in fewer bytes
    int size = sizeof value;
    if (getsockopt(sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &size) != 0 || value < 0) return 0;
    return uint64_t(value);
}

// On Windows, address reuse would let any later socket that asks for it take
// the port and its traffic over, and let this socket take over a port in
// use. Exclusive use keeps a port to one socket: binding a taken port fails
// with 10048, as on the other systems.
bool setExclusiveAddress(SocketHandle s) { return setOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE); }

bool bindSocket(SocketHandle s, const Endpoint& local) {
    sockaddr_in6 a = toSockaddr(local);
    return bind(sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool localPort(SocketHandle s, uint16_t& port) {
    sockaddr_storage a;
    int length = sizeof a;
    if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &length) != 0) return false;
    return portOf(a, port);
}

void shutdownReceive(SocketHandle s) { shutdown(sock(s), SD_RECEIVE); }

// closesocket discards what is still queued on a UDP socket.
void closeDiscarding(SocketHandle s) {
    if (s == invalidSocket) return;
    closeKeepingError(sock(s));
}

long sendDatagramUnfiltered(SocketHandle s, const void* data, size_t length, const Endpoint& to) {
    if (length > size_t(INT_MAX)) {
        WSASetLastError(WSAEMSGSIZE);
        return -1;
    }
    sockaddr_in6 a = toSockaddr(to);
    int r = sendto(sock(s), static_cast<const char*>(data), int(length), 0, reinterpret_cast<const sockaddr*>(&a),
                   sizeof a);
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET) {
        // A reset report left by an earlier send, taken off by this call:
        // it says nothing about this datagram, which is sent again once.
        r = sendto(sock(s), static_cast<const char*>(data), int(length), 0, reinterpret_cast<const sockaddr*>(&a),
                   sizeof a);
    }
    return r == SOCKET_ERROR ? -1 : long(r);
}

// Batched sends ---------------------------------------------------------------
// Windows hands the system one datagram per call here: its many-datagram
// interface (registered I/O) needs buffers registered in advance, and its
// segmentation offload (UDP_SEND_MSG_SIZE) is missing from the systems Kuvo
// supports. Each datagram is gathered from its ranges without a copy.

namespace {

int sendGathered(SOCKET s, const OutgoingDatagram& d, const sockaddr_in6& a) {
    WSABUF buffers[3];
    DWORD n = 0;
    for (const auto& r : d.ranges)
        if (r.length != 0) buffers[n++] = {ULONG(r.length), static_cast<char*>(const_cast<void*>(r.data))};
    DWORD sent = 0;
    return WSASendTo(s, buffers, n, &sent, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr, nullptr);
}

}  // namespace

long sendDatagramsUnfiltered(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                             SendPath& path) {
    path = SendPath::Single;
    const sockaddr_in6 a = toSockaddr(to);
    size_t sent = 0;
    for (; sent < count; ++sent) {
        if (datagrams[sent].length() > size_t(INT_MAX)) {
            WSASetLastError(WSAEMSGSIZE);
            break;
        }
        int r = sendGathered(sock(s), datagrams[sent], a);
        // A reset report left by an earlier send is taken off by the failing
        // call and says nothing about this datagram (see sendDatagram).
        if (r != 0 && WSAGetLastError() == WSAECONNRESET) r = sendGathered(sock(s), datagrams[sent], a);
        if (r != 0) break;
    }
    if (sent == 0) return -1;
    seam.sendsByPath[int(SendPath::Single)].fetch_add(1, std::memory_order_relaxed);
    return long(sent);
}

// A datagram longer than the buffer: Windows stores its start, discards the
// rest and does not tell its length; the result is then one more than the
// capacity, which says "longer" as the contract asks.
long receiveDatagram(SocketHandle s, void* buf, size_t capacity, Endpoint& from) {
    sockaddr_storage a;
    int length = sizeof a;
    int cap = capacity > size_t(INT_MAX - 1) ? INT_MAX - 1 : int(capacity);
    int r = recvfrom(sock(s), static_cast<char*>(buf), cap, 0, reinterpret_cast<sockaddr*>(&a), &length);
    if (r == SOCKET_ERROR) {
        switch (WSAGetLastError()) {
            case WSAEMSGSIZE: r = cap + 1; break;
            // A time-exceeded report is a reset report of another kind.
            case WSAENETRESET: WSASetLastError(kErrorConnectionReset); return -1;
            default: return -1;
        }
    }
    endpointOf(a, from);
    return long(r);
}

// Windows Sockets reads one datagram per call. The system reports no drop
// count.
int receiveBatch(SocketHandle s, DatagramSlot* slots, int count, size_t capacity, int64_t&) {
    return receiveEach(s, slots, count, capacity);
}

// Reads stay one datagram each into one buffer: intake never plans a
// scatter read here.
bool scatterReadsWork() { return false; }

int receiveScattered(SocketHandle, ScatterRead*, int, int64_t&) {
    WSASetLastError(WSAEOPNOTSUPP);
    return -1;
}

// Windows does not report the datagrams it dropped for lack of buffer.
int64_t receiveDropCount(SocketHandle) { return -1; }
bool reportKernelDrops(SocketHandle) { return false; }

// Receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) exists only on recent
// Windows stacks and not under Wine: reads stay one datagram each.
bool enableCoalescedReads(SocketHandle) { return false; }

void waitWritable(SocketHandle s, long microseconds) {
    fd_set write;
    FD_ZERO(&write);
    FD_SET(sock(s), &write);
    timeval t{microseconds / 1000000, microseconds % 1000000};
    select(0, nullptr, &write, nullptr, &t);
}

bool datagramWaiting(SocketHandle s) {
    u_long bytes = 0;
    return ioctlsocket(sock(s), FIONREAD, &bytes) == 0 && bytes > 0;
}

}  // namespace kuvo::platform

#endif  // _WIN32
