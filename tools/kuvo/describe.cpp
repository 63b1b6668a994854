// The descriptions walk the stream with the same checks as the Octave
// reader (mat_walk.h), so a stream described here is one Kuvo can read.
#include "describe.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mat_chars.h"
#include "mat_walk.h"

namespace kuvo::cli {
namespace {

using namespace kuvo::mat;

// Builds one-line descriptions of serialized values from their bytes alone. describeStream runs
// walkStream with a Describer as its visitor: the top-level array gives the class, size and, when
// small, its content, and the elements of a small top-level cell add their class and size.
// describeMessage picks by the two-byte trailer, sending 'S' streams through describeStream and
// describing '8' rows from a hand-built ArrayInfo. The constants below cap how much content any
// description shows.
constexpr uint64_t kMaxShownValues = 10;  // more values: class and size only
// Counted in bytes of UTF-8 text; a longer text is cut back to a character boundary.
constexpr size_t kMaxShownText = 60;      // bytes of a char row
constexpr size_t kMaxShownFields = 8;
constexpr uint64_t kMaxShownCells = 6;

// Joins the dimensions with 'x', e.g. {1000, 8} gives "1000x8"; no dimensions give empty text.
std::string sizeText(const std::vector<uint32_t>& dims) {
  std::string text;
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? "x" : "") + std::to_string(dims[i]);
  return text;
}

// Sparse arrays are only logical or double; for numeric arrays the logical flag wins over the
// class code given to numericClass.
std::string className(const ArrayInfo& a) {
  switch (a.kind) {
    case Kind::Char: return "char";
    case Kind::Cell: return "cell";
    case Kind::Struct: return "struct";
    case Kind::Sparse: return a.logical ? "logical" : "double";
    case Kind::Numeric: break;
  }
  return a.logical ? "logical" : numericClass(a.cls)->name;
}

// One value as MATLAB's short display would show it: integers exactly, the
// rest with six significant digits.
template <class T>
std::string number(T v) {
  // Integers are widened to 64 bits so every integer class prints exactly; %.6g turns 3.14159265
  // into 3.14159 and 1e7 into 1e+07.
  char buffer[32];
  if constexpr (std::is_floating_point_v<T>) {
    std::snprintf(buffer, sizeof buffer, "%.6g", double(v));
  } else if constexpr (std::is_signed_v<T>) {
    std::snprintf(buffer, sizeof buffer, "%" PRId64, int64_t(v));
  } else {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, uint64_t(v));
  }
  return buffer;
}

std::vector<std::string> numbers(const Element& e, uint64_t n) {
  std::vector<std::string> out(n);
  // The generic lambda instantiates number for whatever element type forEachValue passes, so each
  // value keeps its own formatting.
  forEachValue(e, n, [&](size_t i, auto v) { out[i] = number(v); });
  return out;
}

std::string valuesText(const ArrayInfo& a) {
  // Empty arrays and those over kMaxShownValues elements get no content, only class and size.
  if (a.numel == 0 || a.numel > kMaxShownValues) return "";
  std::vector<std::string> values = numbers(a.real, a.numel);
  if (a.complex) {
    const std::vector<std::string> imag = numbers(a.imag, a.numel);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] += (imag[i][0] == '-' ? "" : "+") + imag[i] + "i";
  }
  // One value shows bare, " 5"; several show in brackets, " [1 2 3]".
  if (a.numel == 1) return " " + values[0];
  std::string text = " [";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + values[i];
  return text + "]";
}

// A char row in quotes, control characters escaped, long text cut.
std::string charText(const ArrayInfo& a) {
  // Only 1xN rows get their text; a one-byte-per-char element is copied as is, otherwise its
  // 16-bit units go through unitsToText to UTF-8.
  if (a.dims.size() != 2 || a.dims[0] != 1) return "";
  std::string text;
  std::vector<uint32_t> dims;
  if (bytePerChar(a.real, a.numel)) {
    text.assign(reinterpret_cast<const char*>(a.real.data), a.numel);
  } else {
    std::vector<uint16_t> units;
    if (!charUnits(a.real, a.numel, units) || !unitsToText(units, a.dims, text, dims)) return "";
  }
  bool cut = false;
  if (text.size() > kMaxShownText) {
    size_t end = kMaxShownText;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;  // whole characters
    text.resize(end);
    cut = true;
  }
  std::string shown = " '";
  for (char c : text) {
    // Bytes below 0x20 and DEL show as \xNN; a quote is doubled as in MATLAB literals, so it's
    // shows as 'it''s'.
    if (uint8_t(c) < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(uint8_t(c)));
      shown += escape;
    } else {
      shown += c == '\'' ? std::string("''") : std::string(1, c);
    }
  }
  return shown + (cut ? "'..." : "'");
}

std::string fieldsText(const ArrayInfo& a) {
  std::string text = " {";
  for (size_t f = 0; f < a.fields.size() && f < kMaxShownFields; ++f)
    text += (f ? ", " : "") + std::string(a.fields[f]);
  // More than kMaxShownFields names end in ", ...", e.g. " {a, b, c, d, e, f, g, h, ...}".
  if (a.fields.size() > kMaxShownFields) text += ", ...";
  return text + "}";
}

// Class and size, without content: what a cell shows of its elements.
std::string shortText(const ArrayInfo& a) {
  std::string text = a.kind == Kind::Sparse ? "sparse " : "";
  if (a.complex) text += "complex ";
  return text + className(a) + " " + sizeText(a.dims);
}

std::string fullText(const ArrayInfo& a) {
  std::string text = shortText(a);
  switch (a.kind) {
    case Kind::Numeric: return text + valuesText(a);
    case Kind::Char: return text + charText(a);
    case Kind::Sparse: return text + " nnz " + std::to_string(a.nnz);
    case Kind::Struct: return text + fieldsText(a);
    // A cell shows no content here; Describer appends its elements.
    case Kind::Cell: break;
  }
  return text;
}

// Describes the top-level array; of a small cell, also its elements.
class Describer {
 public:
  // depth_ counts open arrays: depth 0 is the top-level value, depth 1 the direct elements, and
  // deeper arrays add nothing; begin and end always return true.
  bool begin(const ArrayInfo& a) {
    if (depth_ == 0) {
      text_ = fullText(a);
      listCells_ = a.kind == Kind::Cell && a.numel > 0 && a.numel <= kMaxShownCells;
    } else if (depth_ == 1 && listCells_) {
      cells_ += (cells_.empty() ? "" : ", ") + shortText(a);
    }
    ++depth_;
    return true;
  }

  bool end() {
    --depth_;
    return true;
  }

  // E.g. "cell 1x2 {double 1x1, char 1x5}" for a two-element cell.
  std::string text() const { return listCells_ ? text_ + " {" + cells_ + "}" : text_; }

 private:
  int depth_ = 0;
  bool listCells_ = false;
  std::string text_;
  std::string cells_;
};

}  // namespace

bool describeStream(const uint8_t* data, size_t length, std::string& text) {
  Describer describer;
  const Visitor visitor{[&](const ArrayInfo& a) { return describer.begin(a); },
                        [&] { return describer.end(); }};
  // text is assigned only after the walk succeeds, so a failed walk leaves it untouched.
  if (!walkStream(data, length, visitor)) return false;
  text = describer.text();
  return true;
}

std::string describeMessage(const char* data, size_t length) {
  if (length < 2 || data[length - 2] != 0) return "";
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // n leaves out the 0x00 and kind letter trailer.
  const size_t n = length - 2;
  if (data[length - 1] == 'S') {
    std::string text;
    if (describeStream(bytes, n, text)) return text;
    return "unreadable stream (" + std::to_string(n) + " bytes)";
  }
  if (data[length - 1] == '8') {
    // The row's bytes become the real part of a hand-built ArrayInfo without copying, so fullText
    // can describe it like a walked array.
    ArrayInfo row;
    row.cls = 8;
    row.dims = {1, uint32_t(n)};
    row.numel = n;
    row.real = Element{miINT8, uint32_t(n), bytes};
    return fullText(row);
  }
  return "";
}

}  // namespace kuvo::cli
