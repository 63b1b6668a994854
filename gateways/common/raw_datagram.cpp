/*
 * Decides how a MATLAB value goes out raw: rawDatagramOf turns away containers, sparse and complex
 * values, hands char arrays to textOf, and otherwise points at the array's own data. Only MATLAB's
 * 16-bit text is copied, into mxMalloc'ed memory the caller frees.
 */
#include "raw_datagram.h"

#include <cstring>
#include <string>

#include "mat_chars.h"

namespace kuvo::gateway {

namespace {

// A char array's text. Octave keeps chars as UTF-8 bytes already; MATLAB as
// 16-bit units, which become UTF-8 here.
RawDatagram textOf(const mxArray* value) {
  RawDatagram d;
  const size_t n = mxGetNumberOfElements(value);
  const mxChar* chars = mxGetChars(value);
  if (sizeof(mxChar) == 1) {
    d.kind = n > kLargestRawDatagram ? RawKind::TooLarge : RawKind::Bytes;
    d.bytes = reinterpret_cast<const char*>(chars);
    d.length = n;
    return d;
  }
  std::string utf8;
  // Each 16-bit unit becomes at least one UTF-8 byte, so n units over the limit already mean too
  // large; length then holds n, a lower bound.
  if (n > kLargestRawDatagram) {
    d.kind = RawKind::TooLarge;
    d.length = n;
    return d;
  }
  if (!kuvo::mat::encodeUtf8(reinterpret_cast<const uint16_t*>(chars), n, utf8)) {
    d.kind = RawKind::BadText;
    return d;
  }
  d.length = utf8.size();
  // Text under the limit can still grow past it: 30000 units of three-byte characters give 90000
  // bytes.
  if (d.length > kLargestRawDatagram) {
    d.kind = RawKind::TooLarge;
    return d;
  }
  // One byte more keeps the allocation non-empty, so even empty text gets a non-null buffer.
  d.text = static_cast<char*>(mxMalloc(d.length + 1));
  if (d.length > 0) std::memcpy(d.text, utf8.data(), d.length);
  d.kind = RawKind::Bytes;
  d.bytes = d.text;
  return d;
}

}  // namespace

RawDatagram rawDatagramOf(const mxArray* value) {
  RawDatagram d;
  if (!mxIsNumeric(value) && !mxIsLogical(value) && !mxIsChar(value)) {
    d.kind = RawKind::Container;
    return d;
  }
  if (mxIsSparse(value)) {
    d.kind = RawKind::Sparse;
    return d;
  }
  if (mxIsComplex(value)) {
    d.kind = RawKind::Complex;
    return d;
  }
  if (mxIsChar(value)) return textOf(value);
  // A 3-by-4 double is 12 × 8 = 96 bytes; a uint16 array of 40000 elements, 80000 bytes, is
  // TooLarge.
  d.length = mxGetNumberOfElements(value) * mxGetElementSize(value);
  d.kind = d.length > kLargestRawDatagram ? RawKind::TooLarge : RawKind::Bytes;
  d.bytes = static_cast<const char*>(mxGetData(value));
  return d;
}

}  // namespace kuvo::gateway
