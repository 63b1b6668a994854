// The platform contract on Windows: Windows Sockets, select, a slim lock with
// its condition variable, and threads. The only file of the core that
// includes a Windows header.
#if defined(_WIN32)

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601   // Windows 7: inet_pton, WSA_FLAG_NO_HANDLE_INHERIT
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <mswsock.h>
#include <malloc.h>
#include <process.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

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

SOCKET sock(SocketHandle s) { return SOCKET(s); }

bool setOption(SocketHandle s, int level, int name, DWORD value) {
    return setsockopt(sock(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// A socket whose handle child processes do not inherit, so that a program
// the host starts cannot keep a Kuvo port open.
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

}  // namespace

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

bool setReceiveBuffer(SocketHandle s, int bytes) { return setOption(s, SOL_SOCKET, SO_RCVBUF, DWORD(bytes)); }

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

long sendDatagram(SocketHandle s, const void* data, size_t length, const Endpoint& to) {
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

// Windows does not report the datagrams it dropped for lack of buffer.
int64_t receiveDropCount(SocketHandle) { return -1; }
bool reportKernelDrops(SocketHandle) { return false; }

// Fresh pages fault one at a time as they are written; no step takes them
// ahead here.
void prefaultForWriting(void*, size_t) {}

void waitWritable(SocketHandle s, long microseconds) {
    fd_set write;
    FD_ZERO(&write);
    FD_SET(sock(s), &write);
    timeval t{microseconds / 1000000, microseconds % 1000000};
    select(0, nullptr, &write, nullptr, &t);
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

long sendDatagrams(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                   SendPath& path) {
    if (count == 0) return 0;
    count = admitSendBatch(count);
    if (count == 0) return -1;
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

// Receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) exists only on recent
// Windows stacks and not under Wine: reads stay one datagram each.
bool enableCoalescedReads(SocketHandle) { return false; }

bool parseAddress(const char* text, uint8_t address[16]) {
    IN6_ADDR a;
    if (inet_pton(AF_INET6, text, &a) != 1) return false;
    std::memcpy(address, &a, 16);
    return true;
}

void formatAddress(const uint8_t address[16], char out[64]) {
    IN6_ADDR a;
    std::memcpy(&a, address, 16);
    if (inet_ntop(AF_INET6, &a, out, 64) == nullptr) out[0] = 0;
}

// Wake pair ------------------------------------------------------------------
// A loopback TCP connection: Windows cannot wait on anything but sockets in
// select. The listener accepts only the connection of its own sender, so no
// other local program can take its place.

namespace {

constexpr long kWakeConnectSeconds = 10;

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// Accepts the connection whose peer is `expected`, waiting at most 10 s.
SOCKET acceptFrom(SOCKET listener, const sockaddr_storage& expected) {
    const ULONGLONG deadline = GetTickCount64() + kWakeConnectSeconds * 1000;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return INVALID_SOCKET;
        fd_set read, error;
        FD_ZERO(&read);
        FD_ZERO(&error);
        FD_SET(listener, &read);
        FD_SET(listener, &error);
        long left = long(deadline - now);
        timeval t{left / 1000, (left % 1000) * 1000};
        if (select(0, &read, nullptr, &error, &t) <= 0 || !FD_ISSET(listener, &read)) return INVALID_SOCKET;
        WSASetLastError(0);
        sockaddr_storage peer;
        int length = sizeof peer;
        SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (s == INVALID_SOCKET) {
            int e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) continue;
            return INVALID_SOCKET;
        }
        SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
        if (sameAddress(peer, expected)) return s;
        closesocket(s);   // a stranger on the loopback port
    }
}

// The pair on one loopback address: ::1, or 127.0.0.1 where IPv6 is off.
bool connectPair(int family, SOCKET& sender, SOCKET& receiver) {
    SOCKET listener = openSocket(family, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sender = openSocket(family, SOCK_STREAM, IPPROTO_TCP);
    receiver = INVALID_SOCKET;
    u_long on = 1;
    sockaddr_storage address{};
    int length;
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    DWORD v6only = 1, noDelay = 1;
    sockaddr_storage local{};
    int localLength = sizeof local;
    bool ok = sender != INVALID_SOCKET && ioctlsocket(listener, FIONBIO, &on) == 0 &&
              (family != AF_INET6 ||
               (setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), 4) == 0 &&
                setsockopt(sender, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), 4) == 0)) &&
              bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener, 5) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
              connect(sender, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              getsockname(sender, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    if (ok) receiver = acceptFrom(listener, local);
    // Wake bytes go out at once, not held back until the previous one is
    // acknowledged.
    ok = ok && receiver != INVALID_SOCKET && ioctlsocket(receiver, FIONBIO, &on) == 0 &&
         setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), 4) == 0;
    closeKeepingError(listener);
    if (ok) return true;
    if (receiver != INVALID_SOCKET) closeKeepingError(receiver);
    if (sender != INVALID_SOCKET) closeKeepingError(sender);
    sender = receiver = INVALID_SOCKET;
    return false;
}

}  // namespace

bool createWakePair(SocketHandle& sender, SocketHandle& receiver) {
    if (seam.failWakePair) return false;
    SOCKET s, r;
    if (!connectPair(AF_INET6, s, r) && !connectPair(AF_INET, s, r)) return false;
    sender = SocketHandle(s);
    receiver = SocketHandle(r);
    return true;
}

void sendWakeByte(SocketHandle sender) {
    if (sender == invalidSocket) return;
    char zero = 0;
    int saved = WSAGetLastError();
    send(sock(sender), &zero, 1, 0);
    WSASetLastError(saved);
}

void drainWakeBytes(SocketHandle receiver) {
    char scratch[64];
    while (recv(sock(receiver), scratch, sizeof scratch, 0) > 0) {
    }
}

void closeWakeSocket(SocketHandle s) {
    if (s == invalidSocket) return;
    closeKeepingError(sock(s));
}

// Memory ---------------------------------------------------------------------

void* reserveZeroed(size_t bytes) {
    // Committed pages are zero and take memory only once written.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseReserved(void* block, size_t) {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

uint64_t physicalMemoryBytes() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? uint64_t(status.ullTotalPhys) : 0;
}

void returnFreeMemory() { _heapmin(); }

// Poller ---------------------------------------------------------------------
// select over the members. A Windows fd_set is a count and an array of
// handles, so sets larger than FD_SETSIZE are laid out in plain buffers.

namespace {

struct PollerState {
    std::vector<SOCKET> members;
    std::vector<SOCKET> readSet;    // count word, then handles
    std::vector<SOCKET> errorSet;
    size_t next = 0;                // where the next report starts, so none starves
};

fd_set* fill(std::vector<SOCKET>& set, const std::vector<SOCKET>& members) {
    set.assign(members.size() + 1, 0);
    reinterpret_cast<u_int&>(set[0]) = u_int(members.size());
    std::copy(members.begin(), members.end(), set.begin() + 1);
    return reinterpret_cast<fd_set*>(set.data());
}

bool inSet(const std::vector<SOCKET>& set, SOCKET s) {
    u_int n = reinterpret_cast<const u_int&>(set[0]);
    for (u_int i = 0; i < n; ++i)
        if (set[i + 1] == s) return true;
    return false;
}

// A member that is no open socket makes the whole select fail; report it
// as failed so that the receiver retires it and goes on.
int findBroken(const std::vector<SOCKET>& members, WaitItem* ready, size_t capacity) {
    int n = 0;
    for (SOCKET s : members) {
        int type = 0, length = sizeof type;
        if (size_t(n) < capacity && getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0)
            ready[n++] = {SocketHandle(s), false, true};
    }
    return n;
}

}  // namespace

Poller::~Poller() { destroy(); }

bool Poller::create() {
    handle_ = new (std::nothrow) PollerState;
    if (handle_ == nullptr) WSASetLastError(kErrorNoMemory);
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
        p->members.push_back(sock(s));
        p->readSet.reserve(p->members.size() + 1);
        p->errorSet.reserve(p->members.size() + 1);
    } catch (const std::bad_alloc&) {
        if (!p->members.empty() && p->members.back() == sock(s)) p->members.pop_back();
        WSASetLastError(kErrorNoMemory);
        return false;
    }
    return true;
}

void Poller::remove(SocketHandle s) {
    PollerState* p = static_cast<PollerState*>(handle_);
    if (p == nullptr) return;
    for (size_t i = 0; i < p->members.size(); ++i) {
        if (p->members[i] != sock(s)) continue;
        p->members.erase(p->members.begin() + long(i));
        return;
    }
}

int Poller::wait(WaitItem* ready, size_t capacity, double timeoutSeconds) {
    PollerState* p = static_cast<PollerState*>(handle_);
    if (seam.failWaits.load() > 0) {
        seam.failWaits.fetch_sub(1);
        WSASetLastError(kErrorInvalid);
        return -1;
    }
    if (p == nullptr) return -1;
    timeval t{0, 0};
    timeval* limit = nullptr;
    if (std::isfinite(timeoutSeconds)) {
        double seconds = timeoutSeconds <= 0 ? 0 : std::fmin(timeoutSeconds, 2147483647.0);
        t.tv_sec = long(seconds);
        // Rounded up, so that a deadline is never missed.
        t.tv_usec = long(std::ceil((seconds - double(t.tv_sec)) * 1e6));
        if (t.tv_usec >= 1000000) {
            t.tv_sec += t.tv_sec < LONG_MAX ? 1 : 0;
            t.tv_usec = t.tv_sec < LONG_MAX ? 0 : 999999;
        }
        limit = &t;
    }
    if (p->members.empty()) {
        // select refuses empty sets.
        double ms = limit == nullptr ? double(INFINITE) : std::ceil(timeoutSeconds * 1000.0);
        Sleep(ms >= double(INFINITE) ? INFINITE : DWORD(ms));
        return 0;
    }
    int r = select(0, fill(p->readSet, p->members), nullptr, fill(p->errorSet, p->members), limit);
    if (r == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAENOTSOCK) return -1;
        int broken = findBroken(p->members, ready, capacity);
        return broken > 0 ? broken : -1;
    }
    // select left the ready sockets in the sets. The error set of a UDP
    // socket holds pending reports that the next read clears: readable, not
    // broken.
    int n = 0;
    for (const std::vector<SOCKET>* set : {&p->readSet, &p->errorSet}) {
        u_int count = reinterpret_cast<const u_int&>((*set)[0]);
        for (u_int k = 0; k < count && size_t(n) < capacity; ++k) {
            SOCKET s = (*set)[(p->next + k) % count + 1];
            if (set == &p->errorSet && inSet(p->readSet, s)) continue;
            ready[n++] = {SocketHandle(s), true, false};
        }
    }
    p->next = p->next + 1 < p->members.size() ? p->next + 1 : 0;
    return n;
}

// Mutex ----------------------------------------------------------------------
// A slim reader/writer lock taken exclusively: no system call while it is
// free, and the lock a Windows condition variable sleeps on.

Mutex::~Mutex() { destroy(); }

bool Mutex::create() {
    if (seam.failMutex) return false;
    SRWLOCK* lock = new (std::nothrow) SRWLOCK;
    if (lock == nullptr) return false;
    InitializeSRWLock(lock);
    handle_ = lock;
    return true;
}

void Mutex::destroy() {
    delete static_cast<SRWLOCK*>(handle_);
    handle_ = nullptr;
}

bool Mutex::lock() {
    if (handle_ == nullptr) return false;
    AcquireSRWLockExclusive(static_cast<SRWLOCK*>(handle_));
    return true;
}

void Mutex::unlock() {
    if (handle_ != nullptr) ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(handle_));
}

// Condition ------------------------------------------------------------------

Condition::~Condition() { destroy(); }

bool Condition::create() {
    CONDITION_VARIABLE* c = new (std::nothrow) CONDITION_VARIABLE;
    if (c == nullptr) return false;
    InitializeConditionVariable(c);
    handle_ = c;
    return true;
}

void Condition::destroy() {
    delete static_cast<CONDITION_VARIABLE*>(handle_);
    handle_ = nullptr;
}

void Condition::waitFor(Mutex& held, double seconds) {
    if (handle_ == nullptr || held.handle_ == nullptr || !(seconds > 0)) return;
    // Beyond about 49 days a time-out is no limit in practice.
    DWORD ms = seconds >= 4294967.0 ? INFINITE : DWORD(std::ceil(seconds * 1000.0));
    SleepConditionVariableSRW(static_cast<CONDITION_VARIABLE*>(handle_), static_cast<SRWLOCK*>(held.handle_), ms,
                              0);
}

void Condition::notifyAll() {
    if (handle_ != nullptr) WakeAllConditionVariable(static_cast<CONDITION_VARIABLE*>(handle_));
}

// Thread ---------------------------------------------------------------------

namespace {

// Shared by the Thread object and the thread itself; the last of the two
// to let go frees it, so that a detached thread never touches freed memory.
struct ThreadState {
    HANDLE thread = nullptr;
    HANDLE ended = nullptr;   // set by the thread as its last act
    unsigned id = unsigned(-1);
    void (*entry)(void*) = nullptr;
    void* argument = nullptr;
    std::atomic<int> owners{2};
};

void release(ThreadState* state) {
    if (state->owners.fetch_sub(1) != 1) return;
    CloseHandle(state->ended);
    delete state;
}

unsigned __stdcall threadTrampoline(void* p) {
    ThreadState* state = static_cast<ThreadState*>(p);
    state->entry(state->argument);
    SetEvent(state->ended);
    release(state);
    return 0;
}

void closeState(ThreadState* state) {
    CloseHandle(state->thread);
    release(state);
}

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// The debugger's naming convention: an exception that an attached debugger
// reads and continues; without a debugger nobody reads it, so it is not
// raised. The vectored handler swallows it should the debugger pass it on.
LONG CALLBACK swallowNaming(EXCEPTION_POINTERS* info) {
    return info->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION
                                                              : EXCEPTION_CONTINUE_SEARCH;
}

void nameThread(HANDLE thread, DWORD id, const char* name) {
    wchar_t wide[64];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64) > 0) {
        auto describe = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
        if (describe != nullptr) describe(thread, wide);
    }
    if (!IsDebuggerPresent()) return;
    ULONG_PTR info[4] = {0x1000, ULONG_PTR(name), ULONG_PTR(id), 0};
    void* handler = AddVectoredExceptionHandler(1, swallowNaming);
    if (handler == nullptr) return;
    RaiseException(0x406D1388, 0, 4, info);
    RemoveVectoredExceptionHandler(handler);
}

}  // namespace

Thread::~Thread() { close(); }

bool Thread::start(void (*entry)(void*), void* argument) {
    if (seam.failThreadStart) return false;
    ThreadState* state = new (std::nothrow) ThreadState;
    if (state == nullptr) return false;
    state->entry = entry;
    state->argument = argument;
    state->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uintptr_t h = state->ended ? _beginthreadex(nullptr, 0, threadTrampoline, state, 0, &state->id) : 0;
    if (h == 0) {
        if (state->ended) CloseHandle(state->ended);
        delete state;
        return false;
    }
    state->thread = HANDLE(h);
    handle_ = state;
    return true;
}

// Waits for the thread's end or its last act: a thread ending while the
// library is unloaded cannot finish its exit until the unload has, so the
// event tells that it has left the engine's code.
Thread::Wait Thread::waitFor(int milliseconds) {
    ThreadState* state = static_cast<ThreadState*>(handle_);
    if (state == nullptr) return Wait::Failed;
    HANDLE both[2] = {state->thread, state->ended};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, DWORD(milliseconds));
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) {
        closeState(state);
        handle_ = nullptr;
        return Wait::Ended;
    }
    return r == WAIT_TIMEOUT ? Wait::TimedOut : Wait::Failed;
}

void Thread::setName(const char* name) {
    ThreadState* state = static_cast<ThreadState*>(handle_);
    if (state != nullptr) nameThread(state->thread, state->id, name);
}

void Thread::close() {
    ThreadState* state = static_cast<ThreadState*>(handle_);
    if (state == nullptr) return;
    closeState(state);
    handle_ = nullptr;
}

// Windows keeps thread names apart from the process's name, so the main
// thread is named too.
void nameCallingThread(const char* name) { nameThread(GetCurrentThread(), DWORD(-1), name); }

// Clock and randomness -------------------------------------------------------

double systemTime() {
    if (auto clock = seam.clock.load()) return clock();
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return double(t.dwHighDateTime) * 429.4967296 + double(t.dwLowDateTime) / 10000000.0;
}

void yieldThread() { SwitchToThread(); }

double steadyTime() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

void randomBytes(void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    if (length <= ULONG_MAX &&
        BCryptGenRandom(nullptr, p, ULONG(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return;
    // No entropy source: mix time, process id and an address, enough to keep
    // two engines from drawing the same message ids.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t x = uint64_t(counter.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 40) ^
                 uint64_t(reinterpret_cast<uintptr_t>(&counter)) ^ 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < length; ++done) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[done] = uint8_t(x);
    }
}

}  // namespace kuvo::platform

#endif  // _WIN32
