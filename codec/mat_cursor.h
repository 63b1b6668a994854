// Reading the elements of a value stream: the tag cursor that walks the
// subelements of one miMATRIX, trusting no count, and access to the values of
// a numeric element. Independent of the MEX interface.
#ifndef KUVO_MAT_CURSOR_H
#define KUVO_MAT_CURSOR_H

#include <cstddef>
#include <cstdint>

#include "mat_format.h"

namespace kuvo::mat {

// One element as found in the bytes: its type, its data byte count and where
// the data starts (inside the stream; valid while the stream is).
struct Element {
  uint32_t type = 0;
  uint32_t count = 0;
  const uint8_t* data = nullptr;
};

// Walks the subelements inside one miMATRIX.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  bool done() const { return p_ == end_; }
  size_t left() const { return size_t(end_ - p_); }

  // Next element, in either tag form; false when its tag, data or padding
  // runs past the end, or a small-form tag claims more than 4 bytes or a
  // compound type.
  bool next(Element& e);

  // Next element of a numeric storage type holding exactly `numel` values.
  bool nextValues(Element& e, uint64_t numel);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The content of the stream's top-level miMATRIX: `length` bytes with or
// without the 8-byte header in front (streams of Kuvo's earlier Octave
// builds have none). False when the stream is too short, its top-level
// element is no miMATRIX or its byte count differs from what follows.
bool topMatrix(const uint8_t* data, size_t length, Element& matrix);

// Calls put(i, value) for the first n values of a numeric storage element,
// each value in the element's own C++ type.
template <class Put>
void forEachValue(const Element& e, size_t n, Put&& put) {
  const uint8_t* p = e.data;
  switch (e.type) {
    case miINT8: for (size_t i = 0; i < n; ++i) put(i, load<int8_t>(p + i)); break;
    case miUINT8: for (size_t i = 0; i < n; ++i) put(i, load<uint8_t>(p + i)); break;
    case miINT16: for (size_t i = 0; i < n; ++i) put(i, load<int16_t>(p + 2 * i)); break;
    case miUINT16: for (size_t i = 0; i < n; ++i) put(i, load<uint16_t>(p + 2 * i)); break;
    case miINT32: for (size_t i = 0; i < n; ++i) put(i, load<int32_t>(p + 4 * i)); break;
    case miUINT32: for (size_t i = 0; i < n; ++i) put(i, load<uint32_t>(p + 4 * i)); break;
    case miSINGLE: for (size_t i = 0; i < n; ++i) put(i, load<float>(p + 4 * i)); break;
    case miDOUBLE: for (size_t i = 0; i < n; ++i) put(i, load<double>(p + 8 * i)); break;
    case miINT64: for (size_t i = 0; i < n; ++i) put(i, load<int64_t>(p + 8 * i)); break;
    case miUINT64: for (size_t i = 0; i < n; ++i) put(i, load<uint64_t>(p + 8 * i)); break;
    default: break;
  }
}

}  // namespace kuvo::mat

#endif  // KUVO_MAT_CURSOR_H
