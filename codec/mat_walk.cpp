// The stream walk: every tag is checked against the bytes that enclose it,
// every count against the dimensions, before the visitor hears of an array.
#include "mat_walk.h"

#include <algorithm>
#include <climits>
#include <deque>

namespace kuvo::mat {
namespace {

// Whether a char data element's type and count can hold numel characters
// (16-bit units; a character beyond U+FFFF takes two).
bool charCountFits(const Element& e, uint64_t numel) {
  switch (e.type) {
    case miUINT16:
    case miUTF16: return e.count % 2 == 0 && e.count / 2 == numel;
    case miUTF32: return e.count % 4 == 0 && e.count / 4 == numel;
    case miUINT8:
    case miINT8: return e.count == numel;
    case miUTF8: return e.count >= numel;  // one to three bytes a unit
    default: return false;
  }
}

// Checks the sparse index elements of `a` and sets its nnz.
bool checkSparse(ArrayInfo& a) {
  const uint64_t m = a.dims[0];
  const uint64_t n = a.dims[1];
  const Element& ir = a.ir;
  const Element& jc = a.jc;
  if (ir.type != miINT32 || ir.count % 4) return false;
  if (jc.type != miINT32 || uint64_t(jc.count) != 4 * (n + 1)) return false;
  // jc starts at 0 and never decreases; rows ascend strictly in each column.
  if (load<int32_t>(jc.data) != 0) return false;
  int32_t previous = 0;
  for (uint64_t j = 1; j <= n; ++j) {
    const int32_t next = load<int32_t>(jc.data + 4 * j);
    if (next < previous) return false;
    previous = next;
  }
  a.nnz = uint64_t(previous);
  if (a.nnz > ir.count / 4 || a.nnz > a.real.count / storageSize(a.real.type)) return false;
  if (a.complex && a.nnz > a.imag.count / storageSize(a.imag.type)) return false;
  for (uint64_t j = 0; j < n; ++j) {
    const int32_t end = load<int32_t>(jc.data + 4 * (j + 1));
    int64_t row = -1;
    for (int32_t k = load<int32_t>(jc.data + 4 * j); k < end; ++k) {
      const int32_t r = load<int32_t>(ir.data + 4 * uint64_t(k));
      if (r <= row || uint64_t(r) >= m) return false;
      row = r;
    }
  }
  return true;
}

bool isValueElement(const Element& e) {
  const uint32_t size = storageSize(e.type);
  return size && e.count % size == 0;
}

class Walk {
 public:
  // One ArrayInfo per level, reused: its vectors keep their room, so most
  // arrays cost no allocation.
  explicit Walk(const Visitor& v) : visitor_(v) {}

  // The array whose miMATRIX content is the n bytes at p.
  bool matrix(const uint8_t* p, size_t n, int depth) {
    if (depth > kMaxDepth) return false;
    if (levels_.size() <= size_t(depth)) levels_.resize(depth + 1);  // keeps references
    ArrayInfo& a = levels_[depth];
    a.kind = Kind::Numeric;
    a.cls = kDoubleClass;
    a.complex = a.logical = false;
    a.real = a.imag = a.ir = a.jc = Element();
    a.nnz = 0;
    a.fields.clear();
    if (n == 0) {  // the tag-only form: []
      a.dims.assign(2, 0);
      a.numel = 0;
      a.real.type = miDOUBLE;
      return visitor_.begin(a) && visitor_.end();
    }
    Cursor c(p, n);
    uint8_t cls = 0;
    if (!header(c, a, cls)) return false;
    switch (cls) {
      case kCellClass: return !a.complex && cell(c, a, depth);
      case kStructClass: return !a.complex && structure(c, a, depth);
      case kCharClass:
        a.kind = Kind::Char;
        return !a.complex && c.next(a.real) && c.done() && charCountFits(a.real, a.numel) &&
               leaf(a);
      case kSparseClass: return sparse(c, a);
      default:
        a.cls = cls;
        return numericClass(cls) && numeric(c, a);
    }
  }

 private:
  // Flags, dimensions and name; sets the flags and shape of `a`.
  bool header(Cursor& c, ArrayInfo& a, uint8_t& cls) {
    Element flags, dims, name;
    if (!c.next(flags) || flags.type != miUINT32 || flags.count != 8) return false;
    if (!c.next(dims) || dims.type != miINT32 || dims.count % 4 || dims.count < 8) return false;
    if (!c.next(name) || (name.type != miINT8 && name.type != miUINT8)) return false;
    const uint32_t word = load<uint32_t>(flags.data);
    cls = word & 0xFF;
    a.complex = (word >> 8) & kComplexFlag;
    a.logical = (word >> 8) & kLogicalFlag;
    a.dims.resize(dims.count / 4);
    uint64_t numel = 1;
    bool empty = false;
    for (size_t i = 0; i < a.dims.size(); ++i) {
      const int32_t d = load<int32_t>(dims.data + 4 * i);
      if (d < 0) return false;
      a.dims[i] = uint32_t(d);
      if (d == 0) {
        empty = true;
      } else {
        // The product of the non-zero dimensions must fit the host's index.
        if (numel > kMaxNumel / uint64_t(d)) return false;
        numel *= uint64_t(d);
      }
    }
    a.numel = empty ? 0 : numel;
    return true;
  }

  bool leaf(const ArrayInfo& a) { return visitor_.begin(a) && visitor_.end(); }

  bool numeric(Cursor& c, ArrayInfo& a) {
    if (a.logical && a.complex) return false;
    if (!c.nextValues(a.real, a.numel)) return false;
    if (a.complex && !c.nextValues(a.imag, a.numel)) return false;
    return c.done() && leaf(a);
  }

  bool sparse(Cursor& c, ArrayInfo& a) {
    a.kind = Kind::Sparse;
    a.cls = a.logical ? kUint8Class : kDoubleClass;
    if (a.dims.size() != 2 || (a.complex && a.logical)) return false;
    if (!c.next(a.ir) || !c.next(a.jc) || !c.next(a.real) || !isValueElement(a.real))
      return false;
    if (a.complex && (!c.next(a.imag) || !isValueElement(a.imag))) return false;
    return c.done() && checkSparse(a) && leaf(a);
  }

  bool cell(Cursor& c, ArrayInfo& a, int depth) {
    a.kind = Kind::Cell;
    // Each element takes at least its 8-byte tag.
    if (a.numel > c.left() / 8) return false;
    if (!visitor_.begin(a)) return false;
    for (uint64_t i = 0; i < a.numel; ++i)
      if (!nextMatrix(c, depth)) return false;
    return c.done() && visitor_.end();
  }

  bool structure(Cursor& c, ArrayInfo& a, int depth) {
    a.kind = Kind::Struct;
    Element slot, names;
    if (!c.next(slot) || slot.type != miINT32 || slot.count != 4) return false;
    const int32_t length = load<int32_t>(slot.data);
    if (length < 1) return false;
    if (!c.next(names) || (names.type != miINT8 && names.type != miUINT8) ||
        names.count % uint32_t(length))
      return false;
    const uint64_t nfields = names.count / uint32_t(length);
    if (nfields > uint64_t(INT_MAX)) return false;
    // numel * nfields values follow, each at least an 8-byte tag.
    if (nfields && a.numel > c.left() / 8 / nfields) return false;
    a.fields.resize(nfields);
    for (uint64_t f = 0; f < nfields; ++f) {
      std::string_view name(reinterpret_cast<const char*>(names.data) + f * uint32_t(length),
                            size_t(length));
      a.fields[f] = name.substr(0, name.find('\0'));
      // MATLAB names no field longer than 63 bytes, nor does our writer.
      if (a.fields[f].empty() || a.fields[f].size() > kMaxFieldName) return false;
    }
    sorted_.assign(a.fields.begin(), a.fields.end());
    std::sort(sorted_.begin(), sorted_.end());
    if (std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end()) return false;

    if (!visitor_.begin(a)) return false;
    // A struct array without fields holds no values, however many elements.
    const uint64_t values = nfields ? a.numel * nfields : 0;
    for (uint64_t i = 0; i < values; ++i)
      if (!nextMatrix(c, depth)) return false;
    return c.done() && visitor_.end();
  }

  // The next element of c, which must be a whole nested miMATRIX.
  bool nextMatrix(Cursor& c, int depth) {
    Element e;
    return c.next(e) && e.type == miMATRIX && matrix(e.data, e.count, depth + 1);
  }

  const Visitor& visitor_;
  std::deque<ArrayInfo> levels_;
  std::vector<std::string_view> sorted_;
};

}  // namespace

bool walkStream(const uint8_t* data, size_t length, const Visitor& visitor) {
  Element top;
  return topMatrix(data, length, top) && Walk(visitor).matrix(top.data, top.count, 1);
}

}  // namespace kuvo::mat
