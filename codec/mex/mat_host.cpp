// Octave's own arrays for the reader (mat_host.h). Only Octave's C++ headers
// here: mex.h must not meet mxarray.h in one file.
#include "mat_host.h"

#include <memory>

#include "boolNDArray.h"
#include "dNDArray.h"
#include "fNDArray.h"
#include "int16NDArray.h"
#include "int32NDArray.h"
#include "int64NDArray.h"
#include "int8NDArray.h"
#include "mxarray.h"
#include "ov.h"
#include "uint16NDArray.h"
#include "uint32NDArray.h"
#include "uint64NDArray.h"
#include "uint8NDArray.h"

namespace kuvo::mat {
namespace {

// Octave's Array takes over memory from operator new, which is what
// std::allocator hands out: no element is constructed (zeroed) first.
template <class T>
struct Release {
  uint64_t numel;
  void operator()(T* p) const { std::allocator<T>().deallocate(p, numel); }
};

template <class Host>
void* build(const dim_vector& dv, uint64_t numel, bool interleaved, const FillElements& fill) {
  using T = typename Host::element_type;
  std::unique_ptr<T, Release<T>> elements(std::allocator<T>().allocate(numel), Release<T>{numel});
  fill(elements.get());
  // Filled before the value exists: making it may read the elements (a
  // 1-by-1 array becomes a scalar), just as Octave's own return of an
  // mxArray does.
  Array<T> storage(elements.get(), dv);
  elements.release();
  return new mxArray(interleaved, octave_value(Host(storage)));
}

}  // namespace

void* newHostArray(uint8_t cls, bool logical, const std::vector<uint32_t>& dims, uint64_t numel,
                   bool interleaved, const FillElements& fill) {
  dim_vector dv = dim_vector::alloc(int(dims.size()));
  for (size_t i = 0; i < dims.size(); ++i) dv(int(i)) = octave_idx_type(dims[i]);
  if (logical) return build<boolNDArray>(dv, numel, interleaved, fill);
  switch (cls) {
    case 6: return build<NDArray>(dv, numel, interleaved, fill);
    case 7: return build<FloatNDArray>(dv, numel, interleaved, fill);
    case 8: return build<int8NDArray>(dv, numel, interleaved, fill);
    case 9: return build<uint8NDArray>(dv, numel, interleaved, fill);
    case 10: return build<int16NDArray>(dv, numel, interleaved, fill);
    case 11: return build<uint16NDArray>(dv, numel, interleaved, fill);
    case 12: return build<int32NDArray>(dv, numel, interleaved, fill);
    case 13: return build<uint32NDArray>(dv, numel, interleaved, fill);
    case 14: return build<int64NDArray>(dv, numel, interleaved, fill);
    case 15: return build<uint64NDArray>(dv, numel, interleaved, fill);
    default: return nullptr;
  }
}

}  // namespace kuvo::mat
