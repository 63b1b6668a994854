// The control datagram that Kuvo peers exchange about one fragmented message:
// exactly 1024 bytes, a length no message of the data format has (whole
// messages are 1 to 1000 bytes, fragments 1043). Numbers are big-endian.
//
//   0   7  magic "KuvoCtl"            24 16  message id (the 16 bytes its
//   7   1  version 1                         32 hex digits spell)
//   8   1  type                       40  4  fragment count N
//   9   1  flags                      44  4  cum: every index below is stored
//  10   2  range count (<= 120)       48  4  seen: 1 + highest stored index
//  12   4  window (fragments)         52  4  zero
//  16   8  token                      56     ranges, 8 bytes each: first, end
//
// Every byte after the last range is zero.
#ifndef KUVO_RECOVERY_CONTROL_FORMAT_H
#define KUVO_RECOVERY_CONTROL_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kuvo::recovery {

constexpr size_t kControlSize = 1024;
constexpr uint32_t kMaxRanges = 120;

enum class ControlType : uint8_t {
    Status = 1,   // receiver to sender: credit, missing fragments, completion
    Echo = 2,     // sender to receiver: returns a status's token
    Gone = 3,     // sender to receiver: the message cannot be repaired
};

enum : uint8_t {
    kFlagComplete = 1,   // Status: every fragment is stored (cum = count)
    kFlagTail = 2,       // Status: sent by the idle timer of an incomplete message
};

struct FragmentRange {
    uint32_t first, end;   // [first, end)
};

struct Control {
    ControlType type = ControlType::Status;
    uint8_t flags = 0;
    uint32_t window = 0;
    uint64_t token = 0;
    uint8_t id[16] = {};
    uint32_t count = 0, cum = 0, seen = 0;
    uint32_t rangeCount = 0;
    FragmentRange ranges[kMaxRanges];
};

// Writes exactly kControlSize bytes.
void encodeControl(const Control& c, uint8_t* out);

// True when a datagram has the control length and opens with the control
// magic: it is control between Kuvo peers (valid or not), never a message.
bool isControl(const uint8_t* bytes, size_t length);

// Reads a datagram; false unless it is a well-formed control datagram of
// kControlSize bytes (the checks are those the format lists).
bool decodeControl(const uint8_t* bytes, size_t length, Control& out);

// Encodes and sends one control datagram; true when the system took it.
bool sendControl(SocketHandle s, const Endpoint& to, const Control& c);

}  // namespace kuvo::recovery

#endif  // KUVO_RECOVERY_CONTROL_FORMAT_H
