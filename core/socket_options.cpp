#include "socket_options.h"

#include <cstddef>
#include <cstring>

namespace kuvo {

bool SocketOptions::isDefault() const {
    const SocketOptions d;
    return recovery == d.recovery && sharePort == d.sharePort && broadcast == d.broadcast &&
           multicastTtl == d.multicastTtl && multicastLoopback == d.multicastLoopback;
}

KuvoOptions defaultOptions() {
    KuvoOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.recovery = 1;
    o.multicastTtl = -1;
    o.multicastLoopback = -1;
    return o;
}

bool readOptions(const KuvoOptions* given, SocketOptions& out) {
    SocketOptions result;
    if (given != nullptr) {
        // A caller built against an older header knows fewer fields; the
        // ones it does not know keep their defaults.
        if (given->size < sizeof given->size || given->size > sizeof(KuvoOptions)) return false;
        KuvoOptions o = defaultOptions();
        std::memcpy(&o, given, static_cast<size_t>(given->size));
        if (o.recovery > 1 || o.sharePort > 1 || o.broadcast > 1) return false;
        if (o.multicastTtl < -1 || o.multicastTtl > 255) return false;
        if (o.multicastLoopback < -1 || o.multicastLoopback > 1) return false;
        result.recovery = o.recovery == 1;
        result.sharePort = o.sharePort == 1;
        result.broadcast = o.broadcast == 1;
        result.multicastTtl = static_cast<int>(o.multicastTtl);
        result.multicastLoopback = static_cast<int>(o.multicastLoopback);
    }
    out = result;
    return true;
}

bool applyOptions(SocketHandle s, const SocketOptions& o) {
    platform::receiveOwnGroupsOnly(s);
    // A port is shared only among sockets that all ask; every other socket
    // holds its port alone, so no program can bind it and take its traffic.
    const bool port = o.sharePort ? platform::setSharedAddress(s) : platform::setExclusiveAddress(s);
    return port && (!o.broadcast || platform::setBroadcast(s, true)) &&
           (o.multicastTtl < 0 || platform::setMulticastHops(s, o.multicastTtl)) &&
           (o.multicastLoopback < 0 || platform::setMulticastLoopback(s, o.multicastLoopback == 1));
}

}  // namespace kuvo
