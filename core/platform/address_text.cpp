// Address texts: the numeric conversions of the BSD socket interface, the
// same calls on POSIX and on Windows Sockets.
#if defined(_WIN32)
#include "win/win.h"
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "platform.h"

namespace kuvo::platform {

bool parseAddress(const char* text, uint8_t address[16]) {
    in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1) return false;
    std::memcpy(address, &a, 16);
    return true;
}

void formatAddress(const uint8_t address[16], char out[64]) {
    in6_addr a;
    std::memcpy(&a, address, 16);
    if (inet_ntop(AF_INET6, &a, out, 64) == nullptr) out[0] = 0;
}

}  // namespace kuvo::platform
