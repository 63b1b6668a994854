// What the POSIX platform files share (posix.cpp, posix_multicast.cpp);
// included only by them, after their socket headers.
#pragma once

#include "../platform.h"

namespace kuvo::platform {

// Socket handles are file descriptors widened to 64 bits; -1 for a handle
// that cannot be one.
int fd(SocketHandle s);

// Sets the thread's socket error from errno, in Windows Sockets numbering.
void setFromErrno();

// setsockopt with an int value; false (error set) on failure.
bool setIntOption(SocketHandle s, int level, int name, int value);

}  // namespace kuvo::platform
