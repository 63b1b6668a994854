// Address conversions of the BSD socket interface, the same on POSIX and on
// Windows Sockets. Included by each system's file after its own socket
// headers; nothing else includes it.
#pragma once

#include <cstring>

#include "platform.h"

namespace kuvo::platform {

inline sockaddr_in6 toSockaddr(const Endpoint& e) {
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(e.port);
    std::memcpy(&a.sin6_addr, e.address, 16);
    return a;
}

// The sender of a received datagram; IPv4 sources in the mapped form.
inline void endpointOf(const sockaddr_storage& a, Endpoint& from) {
    std::memset(&from, 0, sizeof from);
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
        std::memcpy(from.address, &a6->sin6_addr, 16);
        from.port = ntohs(a6->sin6_port);
    } else if (a.ss_family == AF_INET) {
        const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(&a);
        from.address[10] = from.address[11] = 0xFF;
        std::memcpy(from.address + 12, &a4->sin_addr, 4);
        from.port = ntohs(a4->sin_port);
    }
}

// The port of a bound socket's own address; false for another family.
inline bool portOf(const sockaddr_storage& a, uint16_t& port) {
    if (a.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
        return true;
    }
    if (a.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
        return true;
    }
    return false;
}

}  // namespace kuvo::platform
