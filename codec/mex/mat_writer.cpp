// The writer: one walk over the value that either only measures (no output
// buffer) or fills a buffer of the measured size. Measuring refuses what the
// stream cannot carry and costs one step per array, not per byte.
//
// The layout is MATLAB's own: the stream header, empty names in the normal
// 8-byte form, small form for 1 to 4 data bytes, numbers in their class's
// type, char data as miUTF8, the sparse flag, and struct field-name slots of
// max(longest name, 4) + 1 bytes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "mat_chars.h"
#include "mat_stream.h"

namespace kuvo::mat {
namespace {

static_assert(sizeof(mxLogical) == 1, "logical values are single bytes");
static_assert(sizeof(mxChar) == 1, "Octave stores char arrays as UTF-8 bytes");

enum class HostKind { Numeric, Logical, Char, Sparse, Cell, Struct, Unsupported };

HostKind kindOf(const mxArray* a) {
  const mxClassID id = mxGetClassID(a);
  if (mxIsSparse(a))
    return id == mxDOUBLE_CLASS || id == mxLOGICAL_CLASS ? HostKind::Sparse : HostKind::Unsupported;
  switch (id) {
    case mxCELL_CLASS: return HostKind::Cell;
    case mxSTRUCT_CLASS: {
      // An old-style object reports the struct class and its own name.
      const char* name = mxGetClassName(a);
      return name && std::strcmp(name, "struct") == 0 ? HostKind::Struct : HostKind::Unsupported;
    }
    case mxLOGICAL_CLASS: return HostKind::Logical;
    case mxCHAR_CLASS: return HostKind::Char;
    default:  // mxClassID and the stream agree on the numeric class codes
      return id >= mxDOUBLE_CLASS && id <= mxUINT64_CLASS && numericClass(uint8_t(id))
                 ? HostKind::Numeric
                 : HostKind::Unsupported;
  }
}

std::string className(const mxArray* a) {
  const char* name = mxGetClassName(a);
  return name && *name ? name : "unknown";
}

// The slot width of struct field names: MATLAB writes max(longest, 4) + 1.
size_t nameSlot(const mxArray* a) {
  size_t longest = 4;
  for (int f = 0; f < mxGetNumberOfFields(a); ++f)
    longest = std::max(longest, std::strlen(mxGetFieldNameByNumber(a, f)));
  return longest + 1;
}

// Dimensions as the stream holds them.
struct Dims {
  const uint32_t* p;
  size_t n;
};

class Writer {
 public:
  // out null: measure only. `what` names the reason of a refusal.
  Writer(uint8_t* out, uint64_t capacity, std::string& what)
      : out_(out), capacity_(capacity), what_(what) {}

  bool stream(const mxArray* a) {
    if (!reserve(kHeaderSize)) return false;
    if (out_) std::memcpy(out_, kHeader, kHeaderSize);
    pos_ = kHeaderSize;
    return matrix(a, 1);
  }

  uint64_t size() const { return pos_; }

 private:
  // Room for n more bytes; in measure mode the capacity is unbounded.
  bool reserve(uint64_t n) {
    if (!out_ || capacity_ - pos_ >= n) return true;
    return refuse("value changed while it was written");
  }

  bool refuse(std::string reason) {
    what_ = std::move(reason);
    return false;
  }

  // One element of n data bytes; fill(dst) writes exactly n bytes.
  template <class Fill>
  bool element(uint32_t type, uint64_t n, Fill&& fill) {
    if (n > kMaxCount) return refuse("array too large for the stream");
    const uint64_t size = elementSize(n);
    if (!reserve(size)) return false;
    if (out_) {
      uint8_t* p = out_ + pos_;
      const bool small = n >= 1 && n <= 4;
      const uint64_t at = small ? 4 : 8;
      store<uint32_t>(p, small ? type | uint32_t(n) << 16 : type);
      store<uint32_t>(p + 4, small ? 0 : uint32_t(n));
      std::memset(p + at + n, 0, size - at - n);  // padding
      fill(p + at);
    }
    pos_ += size;
    return true;
  }

  // An element of n bytes copied from data(), which is only asked for when
  // writing: Octave may copy an array's data to hand out its address.
  template <class Data>
  bool copy(uint32_t type, Data&& data, uint64_t n) {
    return element(type, n, [&](uint8_t* d) {
      if (n) std::memcpy(d, data(), n);
    });
  }

  bool header(uint8_t cls, uint8_t flags, uint32_t nzmax, Dims dims) {
    return element(miUINT32, 8,
                   [&](uint8_t* d) {
                     store<uint32_t>(d, cls | uint32_t(flags) << 8);
                     store<uint32_t>(d + 4, nzmax);
                   }) &&
           element(miINT32, 4 * uint64_t(dims.n),
                   [&](uint8_t* d) { std::memcpy(d, dims.p, 4 * dims.n); }) &&
           element(miINT8, 0, [](uint8_t*) {});  // array name, always empty
  }

  // Whole miMATRIX element of `a` (null: an unset cell or field, i.e. []).
  bool matrix(const mxArray* a, int depth) {
    if (depth > kMaxDepth) return refuse("value nested deeper than 200 levels");
    const uint64_t start = pos_;
    if (!reserve(8)) return false;
    pos_ += 8;
    static constexpr uint32_t kEmpty[2] = {0, 0};
    if (!(a ? content(a, depth) : header(kDoubleClass, 0, 0, {kEmpty, 2}) && element(miDOUBLE, 0, [](uint8_t*) {})))
      return false;
    const uint64_t count = pos_ - start - 8;
    if (count > kMaxCount) return refuse(className(a) + " array too large for the stream");
    if (out_) {
      store<uint32_t>(out_ + start, miMATRIX);
      store<uint32_t>(out_ + start + 4, uint32_t(count));
    }
    return true;
  }

  bool content(const mxArray* a, int depth) {
    const HostKind kind = kindOf(a);
    if (kind == HostKind::Unsupported) return refuse(className(a));
    const size_t ndims = mxGetNumberOfDimensions(a);
    const mwSize* hostDims = mxGetDimensions(a);
    uint32_t few[8];  // most arrays: no allocation
    std::vector<uint32_t> many(ndims > 8 ? ndims : 0);
    uint32_t* const buffer = ndims > 8 ? many.data() : few;
    for (size_t i = 0; i < ndims; ++i) {
      if (uint64_t(hostDims[i]) > kMaxDim)
        return refuse(className(a) + " array with a dimension above 2147483647");
      buffer[i] = uint32_t(hostDims[i]);
    }
    const Dims dims{buffer, ndims};
    const uint64_t numel = mxGetNumberOfElements(a);
    const uint8_t complex = mxIsComplex(a) ? kComplexFlag : 0;
    switch (kind) {
      case HostKind::Numeric: {
        const NumericType& t = *numericClass(uint8_t(mxGetClassID(a)));
        return header(t.cls, complex, 0, dims) &&
               copy(t.type, [a] { return mxGetData(a); }, numel * t.size) &&
               (!complex || copy(t.type, [a] { return mxGetImagData(a); }, numel * t.size));
      }
      case HostKind::Logical:
        return header(kUint8Class, kLogicalFlag, 0, dims) &&
               copy(miUINT8, [a] { return mxGetData(a); }, numel);
      case HostKind::Char: return chars(a, dims, numel);
      case HostKind::Sparse: return sparse(a, dims, complex);
      case HostKind::Cell:
        if (!header(kCellClass, 0, 0, dims)) return false;
        for (uint64_t i = 0; i < numel; ++i)
          if (!matrix(mxGetCell(a, mwIndex(i)), depth + 1)) return false;
        return true;
      case HostKind::Struct: return structure(a, dims, numel, depth);
      case HostKind::Unsupported: break;
    }
    return false;
  }

  // Octave's UTF-8 text goes as miUTF8 with the second dimension counted in
  // characters, so that MATLAB gets the same characters. Bytes that do not
  // form such text (not UTF-8, lines of different character counts) go one
  // byte per element: the byte count then equals the element count, which a
  // reader takes as bytes, not as UTF-8 to decode.
  bool chars(const mxArray* a, Dims dims, uint64_t numel) {
    const auto bytes = [a] { return reinterpret_cast<const uint8_t*>(mxGetChars(a)); };
    std::vector<uint16_t> units;
    std::vector<uint32_t> streamDims;
    std::string text;
    // Measuring needs none of it: the UTF-8 takes as many bytes as the host
    // text. A row's UTF-8 is the host text itself; other shapes reorder it.
    if (out_ && numel && !isAscii(bytes(), numel) &&
        textToUnits(bytes(), {dims.p, dims.p + dims.n}, units, streamDims)) {
      const bool row = numel == dims.p[1];
      text.reserve(row ? 0 : numel);
      if (row || (encodeUtf8(units.data(), units.size(), text) && text.size() == numel))
        return header(kCharClass, 0, 0, {streamDims.data(), streamDims.size()}) &&
               copy(miUTF8, [&] { return row ? bytes() : reinterpret_cast<const uint8_t*>(text.data()); }, numel);
    }
    return header(kCharClass, 0, 0, dims) && copy(miUTF8, bytes, numel);
  }

  bool sparse(const mxArray* a, Dims dims, uint8_t complex) {
    const bool logical = mxGetClassID(a) == mxLOGICAL_CLASS;
    const size_t n = dims.p[1];
    const mwIndex* ir = mxGetIr(a);
    const mwIndex* jc = mxGetJc(a);
    const uint64_t nnz = jc[n];
    if (nnz > kMaxDim) return refuse(className(a) + " array too large for the stream");
    const uint8_t flags = kSparseFlag | complex | (logical ? kLogicalFlag : 0);
    if (!header(kSparseClass, flags, uint32_t(std::max<uint64_t>(nnz, 1)), dims)) return false;
    if (!element(miINT32, 4 * nnz, [&](uint8_t* d) {
          for (uint64_t k = 0; k < nnz; ++k) store<int32_t>(d + 4 * k, int32_t(ir[k]));
        }))
      return false;
    if (!element(miINT32, 4 * (uint64_t(n) + 1), [&](uint8_t* d) {
          for (size_t j = 0; j <= n; ++j) store<int32_t>(d + 4 * j, int32_t(jc[j]));
        }))
      return false;
    if (logical) {
      return element(miUINT8, nnz, [&](uint8_t* d) {
        const mxLogical* values = mxGetLogicals(a);
        for (uint64_t k = 0; k < nnz; ++k) d[k] = values[k] ? 1 : 0;
      });
    }
    return copy(miDOUBLE, [a] { return mxGetData(a); }, 8 * nnz) &&
           (!complex || copy(miDOUBLE, [a] { return mxGetImagData(a); }, 8 * nnz));
  }

  bool structure(const mxArray* a, Dims dims, uint64_t numel, int depth) {
    const int nfields = mxGetNumberOfFields(a);
    for (int f = 0; f < nfields; ++f) {
      const char* name = mxGetFieldNameByNumber(a, f);
      const size_t length = name ? std::strlen(name) : 0;
      if (length == 0) return refuse("struct with an empty field name");
      if (length > kMaxFieldName)
        return refuse("struct field name longer than 63 bytes (" + std::string(name) + ")");
    }
    const size_t slot = nameSlot(a);
    if (!header(kStructClass, 0, 0, dims) ||
        !element(miINT32, 4, [&](uint8_t* d) { store<int32_t>(d, int32_t(slot)); }) ||
        !element(miINT8, uint64_t(nfields) * slot, [&](uint8_t* d) {
          // Every byte: the buffer may hold an earlier stream.
          std::memset(d, 0, size_t(nfields) * slot);
          for (int f = 0; f < nfields; ++f) {
            const char* name = mxGetFieldNameByNumber(a, f);
            std::memcpy(d + f * slot, name, std::strlen(name));
          }
        }))
      return false;
    // A struct array without fields holds no values, however many elements.
    for (uint64_t i = 0; i < numel && nfields > 0; ++i)
      for (int f = 0; f < nfields; ++f)
        if (!matrix(mxGetFieldByNumber(a, mwIndex(i), f), depth + 1)) return false;
    return true;
  }

  uint8_t* const out_;
  const uint64_t capacity_;
  uint64_t pos_ = 0;
  std::string& what_;
};

}  // namespace

bool streamSize(const mxArray* value, size_t& size, std::string& what) {
  if (!value) {
    what = "missing value";
    return false;
  }
  try {
    Writer writer(nullptr, 0, what);
    if (!writer.stream(value)) return false;
    if (writer.size() > std::numeric_limits<size_t>::max()) {
      what = className(value) + " array too large for the stream";
      return false;
    }
    size = size_t(writer.size());
    return true;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
    return false;
  }
}

bool writeStream(const mxArray* value, uint8_t* out, size_t size) {
  std::string what;
  try {
    return Writer(out, size, what).stream(value);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kuvo::mat
