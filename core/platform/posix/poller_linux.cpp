// The wake pair and the receiver's readiness wait on Linux: a socketpair and
// an epoll set.
#if !defined(_WIN32)

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <new>

#include "../common.h"
#include "../platform.h"
#include "posix.h"

namespace kuvo::platform {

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
// An epoll set, so that a wait with 63 idle sockets costs what one ready
// socket costs.

namespace {

bool takeSeamFailure() {
    if (seam.failWaits.load() <= 0) return false;
    seam.failWaits.fetch_sub(1);
    setLastError(kErrorInvalid);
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
        setLastError(kErrorNoMemory);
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

}  // namespace kuvo::platform

#endif  // !_WIN32
