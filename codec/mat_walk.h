// Checks a whole value stream and reports its arrays in order, depth first,
// without building anything: the common ground of the MEX reader, which
// builds the value, and of tools that only describe it. Independent of the
// MEX interface.
#ifndef KUVO_MAT_WALK_H
#define KUVO_MAT_WALK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "mat_cursor.h"

namespace kuvo::mat {

enum class Kind { Numeric, Char, Sparse, Cell, Struct };

// One array of the stream, checked: every count matches the dimensions, the
// sparse indices are consistent and the field names are sound.
struct ArrayInfo {
  Kind kind = Kind::Numeric;
  uint8_t cls = kDoubleClass;  // numeric class code; for sparse 6 (double) or 9
  bool complex = false;
  bool logical = false;
  std::vector<uint32_t> dims;  // at least two
  uint64_t numel = 0;          // product of dims
  Element real;                // numeric values, sparse pr or char data
  Element imag;                // when complex
  Element ir, jc;              // sparse indices (miINT32)
  uint64_t nnz = 0;            // sparse: stored non-zeros
  std::vector<std::string_view> fields;  // struct field names, in order
};

// What the walk reports. begin comes before an array's elements (the cells
// of a cell array in column-major order; the fields of each struct element
// in field order), end after them. Either may return false to stop the walk.
struct Visitor {
  std::function<bool(const ArrayInfo&)> begin;
  std::function<bool()> end;
};

// Walks a stream of `length` bytes, header or not (see topMatrix). True when
// the whole stream is valid and the visitor never stopped the walk. Nothing
// is allocated in proportion to a count before the bytes that must back the
// count are known to be present.
bool walkStream(const uint8_t* data, size_t length, const Visitor& visitor);

}  // namespace kuvo::mat

#endif  // KUVO_MAT_WALK_H
