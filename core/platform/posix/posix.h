// What the POSIX platform files share (posix/*.cpp); included only by them,
// after their socket headers. These files are built and tested on Linux
// alone: those named _linux rest on interfaces only Linux has (recvmmsg,
// segmentation offload, epoll), and the others mark the calls they make
// beyond POSIX.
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
