// Group and broadcast options on Windows: port sharing, broadcast, multicast
// hop limit and loopback, and group membership of the dual-stack socket.
// Windows takes the IPv4 options (IPPROTO_IP) on a dual-stack IPv6 socket for
// its IPv4 traffic, so IPv4 groups are joined there and IPv6 groups at the
// IPv6 level, each with the options of its own family.
#if defined(_WIN32)

#include "win.h"
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "../platform.h"
#include "../socket_address.h"

namespace kuvo::platform {
namespace {

// The interface that holds the local address: its IPv4 and IPv6 indexes.
// False when no interface does (or the list cannot be read).
bool findInterface(const uint8_t address[16], ULONG& ipv4Index, ULONG& ipv6Index) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            if (!matchesAddress(sa, address)) continue;
            ipv4Index = a->IfIndex;
            ipv6Index = a->Ipv6IfIndex;
            return true;
        }
    }
    return false;
}

bool changeMembership(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress, bool join) {
    ULONG ipv4Index = 0, ipv6Index = 0;
    if (interfaceAddress != nullptr && !findInterface(interfaceAddress, ipv4Index, ipv6Index)) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return false;
    }
    int r;
    if (isMapped(group)) {
        ip_mreq request;
        std::memset(&request, 0, sizeof request);
        std::memcpy(&request.imr_multiaddr, group + 12, 4);
        // The interface by its IPv4 address, or else by its index in the
        // form 0.0.0.index that the option also takes.
        if (interfaceAddress != nullptr && isMapped(interfaceAddress)) {
            std::memcpy(&request.imr_interface, interfaceAddress + 12, 4);
        } else {
            request.imr_interface.s_addr = htonl(ipv4Index);
        }
        r = setsockopt(SOCKET(s), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                       reinterpret_cast<const char*>(&request), sizeof request);
    } else {
        ipv6_mreq request;
        std::memset(&request, 0, sizeof request);
        std::memcpy(&request.ipv6mr_multiaddr, group, 16);
        request.ipv6mr_interface = ipv6Index;
        r = setsockopt(SOCKET(s), IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                       reinterpret_cast<const char*>(&request), sizeof request);
    }
    if (r == 0) return true;
    // A membership that is not there: reported as on the other systems.
    if (!join && WSAGetLastError() == WSAEINVAL) WSASetLastError(WSAEADDRNOTAVAIL);
    return false;
}

}  // namespace

// Any later socket that asks for address reuse can then bind the port too;
// sockets that do not share hold theirs exclusively (setExclusiveAddress).
bool setSharedAddress(SocketHandle s) { return setOption(s, SOL_SOCKET, SO_REUSEADDR, TRUE); }

bool setBroadcast(SocketHandle s, bool on) { return setOption(s, SOL_SOCKET, SO_BROADCAST, on ? TRUE : FALSE); }

bool setMulticastHops(SocketHandle s, int hops) {
    return setOption(s, IPPROTO_IP, IP_MULTICAST_TTL, DWORD(hops)) &&
           setOption(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, DWORD(hops));
}

bool setMulticastLoopback(SocketHandle s, bool on) {
    return setOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, on ? TRUE : FALSE) &&
           setOption(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? TRUE : FALSE);
}

// Windows delivers a group's datagrams only to the sockets that joined it.
void receiveOwnGroupsOnly(SocketHandle) {}

bool joinGroup(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress) {
    return changeMembership(s, group, interfaceAddress, true);
}

bool leaveGroup(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress) {
    return changeMembership(s, group, interfaceAddress, false);
}

}  // namespace kuvo::platform

#endif  // _WIN32
