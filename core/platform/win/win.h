// What the Windows platform files share (win/*.cpp): the Windows headers in
// the one configuration they all build with, and the socket helpers.
// Included first, and only by them.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601   // Windows 7: inet_pton, WSA_FLAG_NO_HANDLE_INHERIT
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "../platform.h"

namespace kuvo::platform {

inline SOCKET sock(SocketHandle s) { return SOCKET(s); }

// setsockopt with a DWORD value; false on failure.
bool setOption(SocketHandle s, int level, int name, DWORD value);

// A socket whose handle child processes do not inherit, so that a program
// the host starts cannot keep a Kuvo port open.
SOCKET openSocket(int family, int type, int protocol);

// Shuts the socket down both ways and closes it, leaving the thread's socket
// error as it was.
void closeKeepingError(SOCKET s);

}  // namespace kuvo::platform
