// Address conversions of the BSD socket interface, the same on POSIX and on
// Windows Sockets. Included by the platform files after their own socket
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

// Whether the 16 address bytes hold an IPv4 address in the mapped form.
inline bool isMapped(const uint8_t address[16]) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address, prefix, sizeof prefix) == 0;
}

// Whether an AF_INET or AF_INET6 address (an interface's) is `address`
// (16 bytes, IPv4 mapped).
inline bool matchesAddress(const sockaddr* a, const uint8_t address[16]) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    std::memcpy(&s, a, a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    Endpoint e;
    endpointOf(s, e);
    return std::memcmp(e.address, address, 16) == 0;
}

}  // namespace kuvo::platform
