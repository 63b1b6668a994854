// A network of the test process's own, for tests that send to multicast
// groups and broadcast addresses: a new network namespace with loopback up
// and one end of a veth pair holding 10.77.0.1/24 and fd00:77::1/64 with the
// default routes. The other end stays down, so whatever leaves through it is
// dropped there and nothing reaches any other network; the system's loopback
// copies of group and broadcast datagrams still reach the sockets of the
// namespace. Needs the right to make namespaces (root) and the ip tool.
#ifndef KUVO_TESTS_CORE_PRIVATE_NETWORK_H
#define KUVO_TESTS_CORE_PRIVATE_NETWORK_H

#if !defined(_WIN32)
#include <sched.h>
#endif
#include <cstdlib>

namespace kuvo::test {

constexpr const char* kPrivateAddress = "10.77.0.1";
constexpr const char* kPrivateBroadcast = "10.77.0.255";
constexpr const char* kPrivateAddress6 = "fd00:77::1";

// Moves the calling process (it must have one thread) into a new network
// namespace and sets it up; false where that cannot be done (the test then
// skips). Call before any socket or engine exists.
inline bool enterPrivateNetwork() {
    // Set by a wrapper that runs the test in such a network already (the
    // Windows build under Wine, whose server makes the sockets).
    const char* given = std::getenv("KUVO_PRIVATE_NETWORK");
    if (given != nullptr && given[0] == '1') return true;
#if defined(_WIN32)
    return false;
#else
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("{ ip link set lo up && ip link add kv0 type veth peer name kv1 && ip link set kv0 up &&"
                       "  ip addr add 10.77.0.1/24 dev kv0 && ip -6 addr add fd00:77::1/64 dev kv0 nodad &&"
                       "  ip route add default dev kv0 && ip -6 route add default dev kv0; } >/dev/null 2>&1") == 0;
#endif
}

}  // namespace kuvo::test

#endif  // KUVO_TESTS_CORE_PRIVATE_NETWORK_H
