// The bytes of a MATLAB value sent raw, as one datagram of exactly those
// bytes (Kuvosend(..., 'raw')): a real numeric or logical array's elements in
// memory order (column-major, the machine's byte order), a char array as its
// UTF-8 text. Nothing is added, so a device or program that expects its own
// layout reads it as it stands.
#ifndef KUVO_RAW_DATAGRAM_H
#define KUVO_RAW_DATAGRAM_H

#include <cstddef>

#include "mex.h"

namespace kuvo::gateway {

// The most one datagram carries over IPv4 and IPv6 alike.
constexpr size_t kLargestRawDatagram = 65507;

enum class RawKind { Bytes, Complex, Sparse, Container, BadText, TooLarge };

struct RawDatagram {
  RawKind kind = RawKind::Container;
  const char* bytes = nullptr;  // Bytes: the value's own data, or `text`
  size_t length = 0;            // Bytes and TooLarge: the datagram's length
  char* text = nullptr;         // converted text, mxMalloc'ed; the caller mxFree's it
};

// What `value` sends as. Allocates only for a char array whose text must be
// converted (MATLAB's 16-bit chars), and only when the kind is Bytes.
RawDatagram rawDatagramOf(const mxArray* value);

}  // namespace kuvo::gateway

#endif  // KUVO_RAW_DATAGRAM_H
