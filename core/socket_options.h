// The options a socket is opened with (KuvoinitWith), as the engine keeps
// them.
#ifndef KUVO_SOCKET_OPTIONS_H
#define KUVO_SOCKET_OPTIONS_H

#include "kuvo.h"
#include "platform/platform.h"

namespace kuvo {

struct SocketOptions {
    bool recovery = true;        // flow control and repair with Kuvo peers
    bool sharePort = false;      // other sharing sockets may bind the same port
    bool broadcast = false;      // sends to broadcast addresses allowed
    int multicastTtl = -1;       // -1: the system's
    int multicastLoopback = -1;  // -1: the system's

    // True when every option is what Kuvoinit uses.
    bool isDefault() const;
};

// The caller's options as the engine keeps them: null gives the defaults,
// fields past `size` keep theirs. False for a size the library does not know
// (too small for the size field, or larger than KuvoOptions) or a value out
// of range; `out` is then unchanged.
bool readOptions(const KuvoOptions* given, SocketOptions& out);

// The defaults in the C layout.
KuvoOptions defaultOptions();

// Sets the options of a new socket that take effect before bind: its port
// shared or exclusive, broadcast, multicast hop limit and loopback. False
// (error set) when the system refuses one.
bool applyOptions(SocketHandle s, const SocketOptions& options);

}  // namespace kuvo

#endif  // KUVO_SOCKET_OPTIONS_H
