// One-line descriptions of the values in Kuvo messages, made from the bytes
// alone (no MATLAB or Octave): class, size and, for small values, their
// content, e.g. "double 1000x8", "char 1x5 'hello'", "struct 1x1 {t, data}".
#ifndef KUVO_DESCRIBE_H
#define KUVO_DESCRIBE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kuvo::cli {

// Describes a value stream (with or without its 8-byte header). False, and
// `text` untouched, when the bytes are no valid stream.
bool describeStream(const uint8_t* data, size_t length, std::string& text);

// Describes a whole message by its marker: a serialized value (0x00 'S'), a
// raw int8 row (0x00 '8'), or nothing (empty text) for other messages. A
// serialized value whose stream is invalid reads "unreadable stream (N bytes)".
std::string describeMessage(const char* data, size_t length);

}  // namespace kuvo::cli

#endif  // KUVO_DESCRIBE_H
