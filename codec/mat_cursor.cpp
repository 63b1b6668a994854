/*
 * Reads elements of a value stream: Cursor::next parses one tag in its small or long form and
 * steps past the data and padding, nextValues adds a numeric-type and value-count check, and
 * topMatrix skips the optional header and finds the single top-level miMATRIX, which must end
 * exactly where the stream ends.
 */
#include "mat_cursor.h"

namespace kuvo::mat {

bool Cursor::next(Element& e) {
  if (left() < 8) return false;
  const uint32_t first = load<uint32_t>(p_);
  if (first >> 16) {
    e.type = first & 0xFFFF;
    e.count = first >> 16;
    if (e.count > 4 || e.type == miMATRIX || e.type == miCOMPRESSED) return false;
    e.data = p_ + 4;
    p_ += 8;
    return true;
  }
  e.type = first;
  e.count = load<uint32_t>(p_ + 4);
  // left() is at least 8 here, so the subtraction cannot wrap.
  if (roundUp8(e.count) > left() - 8) return false;
  e.data = p_ + 8;
  p_ += 8 + roundUp8(e.count);
  return true;
}

bool Cursor::nextValues(Element& e, uint64_t numel) {
  if (!next(e)) return false;
  const uint32_t size = storageSize(e.type);
  return size && e.count % size == 0 && e.count / size == numel;
}

bool topMatrix(const uint8_t* data, size_t length, Element& matrix) {
  if (!data) return false;
  if (length >= kHeaderSize && std::memcmp(data, kHeader, 4) == 0) {
    // The four reserved bytes are not looked at, as in a MAT-file header.
    data += kHeaderSize;
    length -= kHeaderSize;
  }
  if (length < 8 || load<uint32_t>(data) != miMATRIX) return false;
  matrix.type = miMATRIX;
  matrix.count = load<uint32_t>(data + 4);
  matrix.data = data + 8;
  return uint64_t(matrix.count) + 8 == length;
}

}  // namespace kuvo::mat
