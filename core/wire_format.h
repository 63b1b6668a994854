// The datagram format. A message of at most 1000 bytes travels as one
// datagram holding exactly its bytes; a longer one as 1043-byte fragments:
// 1000 payload bytes, then the 43-character trailer
//   length-1 (3) | index (4) | count (4) | id (32 upper-case hex digits)
// with decimal digits for messages up to 10000 bytes, base64url above.
// Every other datagram length belongs to other programs: such a datagram is a
// whole message of its own, as it came.
#ifndef KUVO_WIRE_FORMAT_H
#define KUVO_WIRE_FORMAT_H

#include <cstdint>

#include "digit_table.h"

namespace kuvo::wire {

constexpr uint32_t kPayloadSize = 1000;        // payload bytes per fragment
constexpr uint32_t kFragmentSize = 1043;       // bytes of a fragment datagram
constexpr uint32_t kLengthField = 1000;        // offset, 3 digits
constexpr uint32_t kIndexField = 1003;         // offset, 4 digits
constexpr uint32_t kCountField = 1007;         // offset, 4 digits
constexpr uint32_t kIdField = 1011;            // offset, 32 hex digits
constexpr uint32_t kTrailerEnd = 1043;
constexpr uint32_t kTrailerSize = kTrailerEnd - kPayloadSize;
// A trailer field's offset from the trailer's first byte.
constexpr uint32_t inTrailer(uint32_t field) { return field - kPayloadSize; }
constexpr uint32_t kDecimalLimit = 10000;      // longest decimal-encoded message
constexpr uint32_t kDatagramBufferSize = 1046; // a fragment and a byte behind it, with room
// The largest UDP payload: 65535 bytes less the UDP header over IPv6 (IPv4's
// is 65507). A read longer than this is no whole datagram.
constexpr uint32_t kLargestDatagram = 65527;
// The most bytes a raw send takes: what one datagram carries over IPv4 and
// IPv6 alike.
constexpr uint32_t kLargestRawSend = 65507;

// What a datagram of a given length is to intake.
enum class DatagramKind {
    Empty,      // 0 bytes: ignored
    Whole,      // 1 to 1000 bytes: a message of Kuvo's format, whole
    Fragment,   // exactly 1043 bytes: a fragment with its trailer
    Foreign,    // any other length up to kLargestDatagram: another program's message, whole
    TooLong,    // longer than any datagram: a cut read, dropped
};

constexpr DatagramKind classifyLength(uint64_t n) {
    if (n == 0) return DatagramKind::Empty;
    if (n <= kPayloadSize) return DatagramKind::Whole;
    if (n == kFragmentSize) return DatagramKind::Fragment;
    if (n <= kLargestDatagram) return DatagramKind::Foreign;
    return DatagramKind::TooLong;
}

// base64url digit values for '-' (0x2D) to 'z' (0x7A).
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr DigitTable<'-', 'z'> base64DigitValue{kBase64Alphabet};

// Writes exactly `width` digits of `value` in base 10 or 64 (base64url), most
// significant first; a value too large keeps its low-order digits.
template <uint32_t Base>
inline void encodeFixed(char* out, uint32_t value, int width) {
    static_assert(Base == 10 || Base == 64, "trailer fields are decimal or base64url");
    const char* digits = Base == 10 ? "0123456789" : kBase64Alphabet;
    for (int i = width - 1; i >= 0; --i) {
        out[i] = digits[value % Base];
        value /= Base;
    }
}
void encodeFixedDecimal(char* out, uint32_t value, int width);
void encodeFixedBase64(char* out, uint32_t value, int width);

// The trailer fields of a message of `count` fragments are decimal up to
// kDecimalLimit bytes (10 fragments), base64url above.
constexpr bool decimalFields(uint32_t count) { return count <= kDecimalLimit / kPayloadSize; }
using FieldEncoder = void (*)(char*, uint32_t, int);
constexpr FieldEncoder trailerEncoder(uint32_t count) {
    return decimalFields(count) ? encodeFixedDecimal : encodeFixedBase64;
}

inline int base64Digit(char c) { return base64DigitValue.digit(c); }

}  // namespace kuvo::wire

#endif  // KUVO_WIRE_FORMAT_H
