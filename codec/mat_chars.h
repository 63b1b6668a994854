// Char data between the stream and a host that keeps text as UTF-8 bytes
// (Octave). In the stream a char array holds 16-bit units, one per element,
// as MATLAB counts characters (one beyond U+FFFF takes two); on the host a
// char array holds the UTF-8 bytes of each line along the second dimension,
// so its second dimension counts bytes. Independent of the MEX interface.
#ifndef KUVO_MAT_CHARS_H
#define KUVO_MAT_CHARS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mat_cursor.h"

namespace kuvo::mat {

// True when the char element stores one byte per element (miUTF8, miUINT8 or
// miINT8 with as many bytes as elements): those bytes are the host's bytes
// as they stand, whatever their values.
bool bytePerChar(const Element& e, uint64_t numel);

// The numel 16-bit units of a char element that bytePerChar refused: units
// as stored (miUINT16, miUTF16), code points up to U+FFFF (miUTF32), or UTF-8
// text decoded to exactly numel units (miUTF8). False when malformed.
bool charUnits(const Element& e, uint64_t numel, std::vector<uint16_t>& units);

// Host text of a char array of `dims` holding `units` (column-major): every
// line along the second dimension as UTF-8, all lines of one byte length,
// which becomes the second dimension in `hostDims`. False when a unit is a
// lone surrogate or the lines differ in byte length.
bool unitsToText(const std::vector<uint16_t>& units, const std::vector<uint32_t>& dims,
                 std::string& text, std::vector<uint32_t>& hostDims);

// The reverse: the host's UTF-8 bytes of a char array of `dims` as units,
// the second dimension counted in units in `streamDims`. False when a line is
// no valid UTF-8, the lines differ in unit count, or a character beyond
// U+FFFF stands in an array that is not a row (its two units would not be
// neighbours in the stream). Their UTF-8 encoding in column-major order
// (encodeUtf8) then takes exactly as many bytes as the host text.
bool textToUnits(const uint8_t* bytes, const std::vector<uint32_t>& dims,
                 std::vector<uint16_t>& units, std::vector<uint32_t>& streamDims);

// UTF-8 of units in their order, surrogate pairs joined; appends to `out`.
// False on a lone surrogate.
bool encodeUtf8(const uint16_t* units, size_t n, std::string& out);

// True when every byte is below 0x80.
bool isAscii(const uint8_t* bytes, size_t n);

}  // namespace kuvo::mat

#endif  // KUVO_MAT_CHARS_H
