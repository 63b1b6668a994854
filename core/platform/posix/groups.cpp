// Group and broadcast options on POSIX systems: port sharing, broadcast,
// multicast hop limit and loopback, and group membership of the dual-stack
// socket (IPv4 groups at the IPv4 level, IPv6 groups at the IPv6 level).
#if !defined(_WIN32)

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "../platform.h"
#include "posix.h"
#include "../socket_address.h"

namespace kuvo::platform {
namespace {

// The index of the interface that holds the local address; 0 when none does.
unsigned interfaceIndexOf(const uint8_t address[16]) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    for (const ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if (matchesAddress(i->ifa_addr, address)) index = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

bool changeMembership(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress, bool join) {
    group_req request;
    std::memset(&request, 0, sizeof request);
    if (interfaceAddress != nullptr) {
        request.gr_interface = interfaceIndexOf(interfaceAddress);
        if (request.gr_interface == 0) {
            setLastError(kErrorAddressUnavailable);
            return false;
        }
    }
    // An IPv4 group is joined at the IPv4 level, where the dual-stack
    // socket's IPv4 memberships live.
    int level;
    if (isMapped(group)) {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&request.gr_group);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, group + 12, 4);
        level = IPPROTO_IP;
    } else {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&request.gr_group);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, group, 16);
        level = IPPROTO_IPV6;
    }
    const int name = join ? MCAST_JOIN_GROUP : MCAST_LEAVE_GROUP;
    if (setsockopt(fd(s), level, name, &request, sizeof request) == 0) return true;
    // No such interface (or no route to pick one), or no such membership.
    if (errno == ENODEV || errno == ENOENT || errno == EADDRNOTAVAIL) {
        setLastError(kErrorAddressUnavailable);
    } else {
        setFromErrno();
    }
    return false;
}

}  // namespace

bool setSharedAddress(SocketHandle s) {
    if (!setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
#if defined(SO_REUSEPORT)
    // Needed for a shared UDP port on the BSDs and macOS; on Linux it lets
    // programs that ask for this one alone share the port too.
    if (!setIntOption(s, SOL_SOCKET, SO_REUSEPORT, 1)) return false;
#endif
    return true;
}

bool setBroadcast(SocketHandle s, bool on) { return setIntOption(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

bool setMulticastHops(SocketHandle s, int hops) {
    return setIntOption(s, IPPROTO_IP, IP_MULTICAST_TTL, hops) &&
           setIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

bool setMulticastLoopback(SocketHandle s, bool on) {
    return setIntOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0) &&
           setIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

void receiveOwnGroupsOnly(SocketHandle s) {
    const int saved = lastError();
#if defined(IP_MULTICAST_ALL)
    setIntOption(s, IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
#if defined(IPV6_MULTICAST_ALL)
    setIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#endif
    setLastError(saved);
}

bool joinGroup(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress) {
    return changeMembership(s, group, interfaceAddress, true);
}

bool leaveGroup(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress) {
    return changeMembership(s, group, interfaceAddress, false);
}

}  // namespace kuvo::platform

#endif  // !_WIN32
