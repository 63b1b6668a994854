// Parts of the platform layer that are the same on every system; each
// system's file uses them around its own calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace kuvo::platform {

// The one test seam of the process (see testSeam()).
extern TestSeam seam;

// sendDatagram without the test seam's filter (each system's own).
long sendDatagramUnfiltered(SocketHandle s, const void* data, size_t length, const Endpoint& to);

// sendDatagrams once the test seam has admitted 1 to kMaxSendBatch datagrams
// and set no filter (each system's own).
long sendDatagramsUnfiltered(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                             SendPath& path);

// receiveBatch where the system reads one datagram per call: single reads
// until one finds nothing or fails (which the next batch then reports).
int receiveEach(SocketHandle s, DatagramSlot* slots, int count, size_t capacity);

// randomBytes where the system gives no entropy: fills `length` bytes from a
// xorshift sequence of `seed`, which each system mixes from the time, the
// process id and an address, enough to keep two engines from drawing the
// same message ids.
void fillFromSeed(uint8_t* out, size_t length, uint64_t seed);

}  // namespace kuvo::platform
