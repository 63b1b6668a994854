// The wake pair and the receiver's readiness wait on Windows: a loopback TCP
// connection and select.
#if defined(_WIN32)

#include "win.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "../common.h"
#include "../platform.h"

namespace kuvo::platform {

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

}  // namespace kuvo::platform

#endif  // _WIN32
