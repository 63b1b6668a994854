// The reader: builds the value of a stream while the walk (mat_walk.h)
// checks it. Every array is made only after the walk has checked the bytes
// that fill it; what is built so far is destroyed when the walk stops.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "mat_chars.h"
#include "mat_host.h"
#include "mat_stream.h"
#include "mat_walk.h"

namespace kuvo::mat {
namespace {

struct ArrayDeleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using Owned = std::unique_ptr<mxArray, ArrayDeleter>;

// A value of one storage type as another class's type, as MATLAB converts:
// integers round to nearest and saturate, NaN becomes 0.
template <class Dst, class Src>
Dst convertValue(Src v) {
  using Limits = std::numeric_limits<Dst>;
  if constexpr (std::is_same_v<Dst, Src>) {
    return v;
  } else if constexpr (std::is_floating_point_v<Dst>) {
    if constexpr (std::is_same_v<Dst, float> && std::is_same_v<Src, double>) {
      if (v > FLT_MAX) return Limits::infinity();
      if (v < -FLT_MAX) return -Limits::infinity();
    }
    return static_cast<Dst>(v);
  } else if constexpr (std::is_floating_point_v<Src>) {
    if (std::isnan(v)) return 0;
    const Src r = std::round(v);
    if (r <= static_cast<Src>(Limits::min())) return Limits::min();
    if (r >= static_cast<Src>(Limits::max())) return Limits::max();
    return static_cast<Dst>(r);
  } else {
    if constexpr (std::is_signed_v<Src>) {
      if (v < 0) {
        if constexpr (std::is_unsigned_v<Dst>) return 0;
        else if (int64_t(v) < int64_t(Limits::min())) return Limits::min();
        return static_cast<Dst>(v);
      }
    }
    if (uint64_t(v) > uint64_t(Limits::max())) return Limits::max();
    return static_cast<Dst>(v);
  }
}

// Copies n values of element e into out, whose type is Dst.
template <class Dst>
void copyValues(Dst* out, const Element& e, size_t n, uint32_t nativeType) {
  if (e.type == nativeType) {
    if (n) std::memcpy(out, e.data, n * sizeof(Dst));
    return;
  }
  forEachValue(e, n, [out](size_t i, auto v) { out[i] = convertValue<Dst>(v); });
}

void copyNumeric(void* out, uint8_t cls, const Element& e, size_t n) {
  const uint32_t native = numericClass(cls)->type;
  switch (cls) {
    case 6: copyValues(static_cast<double*>(out), e, n, native); break;
    case 7: copyValues(static_cast<float*>(out), e, n, native); break;
    case 8: copyValues(static_cast<int8_t*>(out), e, n, native); break;
    case 9: copyValues(static_cast<uint8_t*>(out), e, n, native); break;
    case 10: copyValues(static_cast<int16_t*>(out), e, n, native); break;
    case 11: copyValues(static_cast<uint16_t*>(out), e, n, native); break;
    case 12: copyValues(static_cast<int32_t*>(out), e, n, native); break;
    case 13: copyValues(static_cast<uint32_t*>(out), e, n, native); break;
    case 14: copyValues(static_cast<int64_t*>(out), e, n, native); break;
    case 15: copyValues(static_cast<uint64_t*>(out), e, n, native); break;
    default: break;
  }
}

template <class Out>
void copyLogical(Out* out, const Element& e, size_t n) {
  forEachValue(e, n, [out](size_t i, auto v) { out[i] = v != 0; });
}

// Dimensions as the host takes them; each builder keeps one, to spare an
// allocation per array.
using HostDims = std::vector<mwSize>;

Owned numeric(const ArrayInfo& a, HostDims& dims) {
  // Real arrays, by far the largest, are made as Octave's own values
  // (mat_host.h), which Octave does not copy again when the plug-in returns.
  if (a.logical || !a.complex) {
    return Owned(static_cast<mxArray*>(newHostArray(
        a.cls, a.logical, a.dims, a.numel, MX_HAS_INTERLEAVED_COMPLEX != 0, [&a](void* out) {
          if (a.logical) copyLogical(static_cast<bool*>(out), a.real, a.numel);
          else copyNumeric(out, a.cls, a.real, a.numel);
        })));
  }
  // Octave has no complex integer arrays.
  if (a.cls != kDoubleClass && a.cls != kSingleClass) return nullptr;
  // Every element is written below, so the array need not be zeroed first.
  Owned out(mxCreateUninitNumericArray(dims.size(), dims.data(), mxClassID(a.cls), mxCOMPLEX));
  if (!out) return nullptr;
  copyNumeric(mxGetData(out.get()), a.cls, a.real, a.numel);
  copyNumeric(mxGetImagData(out.get()), a.cls, a.imag, a.numel);
  return out;
}

// Octave keeps text as UTF-8 bytes: characters become the UTF-8 of each line.
Owned chars(const ArrayInfo& a, HostDims& dims) {
  if (bytePerChar(a.real, a.numel)) {
    Owned out(mxCreateCharArray(dims.size(), dims.data()));
    if (out && a.numel) std::memcpy(mxGetChars(out.get()), a.real.data, a.numel);
    return out;
  }
  std::vector<uint16_t> units;
  std::vector<uint32_t> textDims;
  std::string text;
  if (!charUnits(a.real, a.numel, units) || !unitsToText(units, a.dims, text, textDims))
    return nullptr;
  dims.assign(textDims.begin(), textDims.end());
  Owned out(mxCreateCharArray(dims.size(), dims.data()));
  if (out && !text.empty()) std::memcpy(mxGetChars(out.get()), text.data(), text.size());
  return out;
}

Owned sparse(const ArrayInfo& a) {
  const uint64_t n = a.dims[1];
  const mwSize nzmax = mwSize(std::max<uint64_t>(a.nnz, 1));
  Owned out(a.logical ? mxCreateSparseLogicalMatrix(a.dims[0], a.dims[1], nzmax)
                      : mxCreateSparse(a.dims[0], a.dims[1], nzmax, a.complex ? mxCOMPLEX : mxREAL));
  if (!out) return nullptr;
  mwIndex* ir = mxGetIr(out.get());
  mwIndex* jc = mxGetJc(out.get());
  for (uint64_t k = 0; k < a.nnz; ++k) ir[k] = mwIndex(load<int32_t>(a.ir.data + 4 * k));
  for (uint64_t j = 0; j <= n; ++j) jc[j] = mwIndex(load<int32_t>(a.jc.data + 4 * j));
  if (a.logical) {
    copyLogical(mxGetLogicals(out.get()), a.real, a.nnz);
  } else {
    copyValues(mxGetPr(out.get()), a.real, a.nnz, miDOUBLE);
    if (a.complex) copyValues(static_cast<double*>(mxGetImagData(out.get())), a.imag, a.nnz, miDOUBLE);
  }
  return out;
}

Owned structure(const ArrayInfo& a, HostDims& dims) {
  std::vector<std::string> owned(a.fields.begin(), a.fields.end());  // NUL-terminated
  std::vector<const char*> names(owned.size());
  for (size_t f = 0; f < owned.size(); ++f) names[f] = owned[f].c_str();
  return Owned(mxCreateStructArray(dims.size(), dims.data(), int(names.size()), names.data()));
}

Owned create(const ArrayInfo& a, HostDims& dims) {
  dims.assign(a.dims.begin(), a.dims.end());
  switch (a.kind) {
    case Kind::Numeric: return numeric(a, dims);
    case Kind::Char: return chars(a, dims);
    case Kind::Sparse: return sparse(a);
    case Kind::Cell: return Owned(mxCreateCellArray(dims.size(), dims.data()));
    case Kind::Struct: return structure(a, dims);
  }
  return nullptr;
}

// Arrays under construction: each cell or struct takes its children in the
// order the walk reports them.
class Builder {
 public:
  bool begin(const ArrayInfo& a) {
    Owned array = create(a, dims_);
    if (!array) return false;
    stack_.push_back({std::move(array), 0, a.fields.size()});
    return true;
  }

  bool end() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      result_ = std::move(done.array);
      return true;
    }
    Frame& parent = stack_.back();
    mxArray* child = done.array.release();
    if (mxIsCell(parent.array.get())) {
      mxSetCell(parent.array.get(), mwIndex(parent.next), child);
    } else {
      mxSetFieldByNumber(parent.array.get(), mwIndex(parent.next / parent.nfields),
                         int(parent.next % parent.nfields), child);
    }
    ++parent.next;
    return true;
  }

  mxArray* release() { return result_.release(); }

 private:
  struct Frame {
    Owned array;
    uint64_t next;     // index of the next child
    uint64_t nfields;  // struct: children per element
  };
  std::vector<Frame> stack_;
  HostDims dims_;
  Owned result_;
};

}  // namespace

mxArray* readStream(const uint8_t* data, size_t length) {
  try {
    Builder builder;
    const Visitor visitor{[&](const ArrayInfo& a) { return builder.begin(a); },
                          [&] { return builder.end(); }};
    return walkStream(data, length, visitor) ? builder.release() : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::runtime_error&) {
    // Octave reports a failed allocation inside mxCreate* this way; the
    // arrays built so far are already destroyed by the unwinding.
    return nullptr;
  }
}

}  // namespace kuvo::mat
