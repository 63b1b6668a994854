/*
 * Converts char array data between the stream's 16-bit units and the host's UTF-8 bytes. charUnits
 * turns a stored char element into units; unitsToText and textToUnits convert whole arrays line by
 * line along the second dimension, using Lines to find each line's elements in column-major order,
 * so that this dimension counts bytes on the host and units in the stream. Lines that come out of
 * different lengths fail the conversion, since the array must stay rectangular.
 */
#include "mat_chars.h"

namespace kuvo::mat {
namespace {

// Decodes one UTF-8 sequence at p (n bytes left) into cp; returns its length,
// 0 when malformed (overlong, surrogate, beyond U+10FFFF, truncated).
size_t decodeUtf8(const uint8_t* p, size_t n, uint32_t& cp) {
  const uint8_t b = p[0];
  size_t len;
  uint32_t min;
  // Example: E2 82 AC takes the three-byte branch with cp = 2, then 2<<6|0x02 = 0x82 and
  // 0x82<<6|0x2C = 0x20AC, which passes the 0x800 minimum.
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // The per-length minimum rejects overlong forms such as C0 80, which decodes to 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Appends the units of one code point; false when there is no room left.
bool appendUnits(uint32_t cp, std::vector<uint16_t>& units, uint64_t room) {
  if (cp < 0x10000) {
    if (units.size() >= room) return false;
    units.push_back(uint16_t(cp));
    return true;
  }
  if (units.size() + 2 > room) return false;
  // Example: 0x1F600 - 0x10000 = 0xF600 splits into 0xD83D and 0xDE00; the room check for both
  // units comes first, so a pair is never cut at the limit.
  cp -= 0x10000;
  units.push_back(uint16_t(0xD800 | cp >> 10));
  units.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
  return true;
}

// The lines along the second dimension of a column-major array: line l is
// (l mod d0, :, l div d0) and its j-th element lies at at(l, j).
struct Lines {
  // count is d0 times the product of the dimensions after the second, so 2x3x4 gives 8 lines of 3.
  explicit Lines(const std::vector<uint32_t>& dims) : d0(dims[0]), d1(dims[1]) {
    uint64_t rest = 1;
    for (size_t i = 2; i < dims.size(); ++i) rest *= dims[i];
    count = d0 * rest;
  }
  uint64_t at(uint64_t line, uint64_t j, uint64_t width) const {
    return line % d0 + d0 * (j + width * (line / d0));
  }
  uint64_t d0, d1, count;
};

}  // namespace

bool isAscii(const uint8_t* bytes, size_t n) {
  uint8_t all = 0;
  // ORing every byte leaves bit 7 set if any byte had it, so one compare decides; an empty range
  // counts as ASCII.
  for (size_t i = 0; i < n; ++i) all |= bytes[i];
  return all < 0x80;
}

bool bytePerChar(const Element& e, uint64_t numel) {
  return (e.type == miUTF8 || e.type == miUINT8 || e.type == miINT8) && e.count == numel;
}

bool charUnits(const Element& e, uint64_t numel, std::vector<uint16_t>& units) {
  units.clear();
  switch (e.type) {
    case miUINT16:
    case miUTF16:
      if (e.count != 2 * numel) return false;
      units.resize(numel);
      for (uint64_t i = 0; i < numel; ++i) units[i] = load<uint16_t>(e.data + 2 * i);
      return true;
    case miUTF32:
      if (e.count != 4 * numel) return false;
      units.resize(numel);
      for (uint64_t i = 0; i < numel; ++i) {
        const uint32_t cp = load<uint32_t>(e.data + 4 * i);
        if (cp > 0xFFFF) return false;  // one element holds one unit
        units[i] = uint16_t(cp);
      }
      return true;
    case miUTF8: {
      // Each unit takes at least one byte, so fewer bytes than numel cannot fit; room numel in
      // appendUnits stops the decode once more units would result.
      if (e.count < numel) return false;
      units.reserve(numel);
      for (size_t pos = 0; pos < e.count;) {
        uint32_t cp = 0;
        const size_t len = decodeUtf8(e.data + pos, e.count - pos, cp);
        if (!len || !appendUnits(cp, units, numel)) return false;
        pos += len;
      }
      return units.size() == numel;
    }
    default: return false;
  }
}

bool encodeUtf8(const uint16_t* units, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A low surrogate first, a high one at the end, or a high one not followed by a low one
      // fails; out may already hold the earlier bytes.
      if (cp >= 0xDC00 || i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    appendUtf8(cp, out);
  }
  return true;
}

bool unitsToText(const std::vector<uint16_t>& units, const std::vector<uint32_t>& dims,
                 std::string& text, std::vector<uint32_t>& hostDims) {
  hostDims = dims;
  text.clear();
  bool ascii = true;
  for (uint16_t u : units) ascii = ascii && u < 0x80;
  // All-ASCII units are one byte each, so the dims stay as they are and each unit is copied as a
  // char.
  if (ascii) {
    text.assign(units.begin(), units.end());
    return true;
  }
  const Lines lines(dims);
  if (lines.count == 1) {  // a row: its units in order
    text.reserve(units.size() + units.size() / 2);
    if (!encodeUtf8(units.data(), units.size(), text) || text.size() > kMaxDim) return false;
    hostDims[1] = uint32_t(text.size());
    return true;
  }
  std::vector<std::string> encoded(lines.count);
  std::vector<uint16_t> line(lines.d1);
  for (uint64_t l = 0; l < lines.count; ++l) {
    for (uint64_t j = 0; j < lines.d1; ++j) line[j] = units[lines.at(l, j, lines.d1)];
    if (!encodeUtf8(line.data(), line.size(), encoded[l])) return false;
    // Three ASCII units make 3 bytes while three units with one at 0xE9 make 4, and such lines
    // would leave no rectangular host array.
    if (encoded[l].size() != encoded[0].size() || encoded[l].size() > kMaxDim) return false;
  }
  const uint64_t width = encoded[0].size();
  hostDims[1] = uint32_t(width);
  text.resize(lines.count * width);
  for (uint64_t l = 0; l < lines.count; ++l)
    for (uint64_t b = 0; b < width; ++b) text[lines.at(l, b, width)] = encoded[l][b];
  return true;
}

// The units of one line of UTF-8 bytes; false when it is no valid UTF-8 or
// holds a character beyond U+FFFF where none may stand.
bool decodeLine(const uint8_t* p, size_t n, bool wide, std::vector<uint16_t>& units) {
  units.clear();
  units.reserve(n);
  for (size_t pos = 0; pos < n;) {
    uint32_t cp = 0;
    const size_t len = decodeUtf8(p + pos, n - pos, cp);
    if (!len || (cp > 0xFFFF && !wide)) return false;
    // The room n is never reached, since no character yields more units than bytes, so the result
    // goes unchecked.
    appendUnits(cp, units, n);
    pos += len;
  }
  return true;
}

bool textToUnits(const uint8_t* bytes, const std::vector<uint32_t>& dims,
                 std::vector<uint16_t>& units, std::vector<uint32_t>& streamDims) {
  const Lines lines(dims);
  streamDims = dims;
  if (lines.count == 1) {  // a row: its bytes in order
    // A row is decoded with wide on, since a surrogate pair stays adjacent there.
    if (!decodeLine(bytes, lines.d1, true, units)) return false;
    streamDims[1] = uint32_t(units.size());
    return true;
  }
  std::vector<std::vector<uint16_t>> decoded(lines.count);
  std::vector<uint8_t> line(lines.d1);
  for (uint64_t l = 0; l < lines.count; ++l) {
    for (uint64_t j = 0; j < lines.d1; ++j) line[j] = bytes[lines.at(l, j, lines.d1)];
    if (!decodeLine(line.data(), line.size(), false, decoded[l])) return false;
    if (decoded[l].size() != decoded[0].size()) return false;
  }
  // With no lines decoded[0] does not exist, so width falls back to 0.
  const uint64_t width = lines.count ? decoded[0].size() : 0;
  streamDims[1] = uint32_t(width);
  units.assign(lines.count * width, 0);
  for (uint64_t l = 0; l < lines.count; ++l)
    for (uint64_t j = 0; j < width; ++j) units[lines.at(l, j, width)] = decoded[l][j];
  return true;
}

}  // namespace kuvo::mat
