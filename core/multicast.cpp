// Group membership of the engine's sockets: joining and leaving IPv4 and IPv6
// multicast groups on the dual-stack socket. Runs on the caller's thread.
#include "engine.h"

namespace kuvo {

int UdpEngine::changeMembership(SocketHandle s, const char* group, const char* interfaceAddress, bool join) {
    uint8_t groupAddress[16], localAddress[16];
    const bool anyInterface = interfaceAddress == nullptr || interfaceAddress[0] == '\0';
    if (!parseAddressText(group, groupAddress) || !isMulticastAddress(groupAddress)) {
        platform::setLastError(platform::kErrorInvalid);
        return -1;
    }
    // A text that is no address names no interface either.
    if (!anyInterface && !parseAddressText(interfaceAddress, localAddress)) {
        platform::setLastError(platform::kErrorAddressUnavailable);
        return -1;
    }
    // Under the lock the socket cannot be closed (and its handle reused by
    // another program's descriptor) while its membership changes.
    EngineLock lock(engineMutex);
    auto known = shared.statsTable.find(s);
    if (known == shared.statsTable.end() || known->second.closing) {
        platform::setLastError(platform::kErrorNotSocket);
        return -1;
    }
    const uint8_t* local = anyInterface ? nullptr : localAddress;
    const bool ok = join ? platform::joinGroup(s, groupAddress, local) : platform::leaveGroup(s, groupAddress, local);
    return ok ? 0 : -1;
}

}  // namespace kuvo
