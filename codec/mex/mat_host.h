// Real numeric and logical arrays made as GNU Octave's own values, for the
// reader.
//
// Octave's MEX layer turns every array made with mxCreate* into a new Octave
// value when the plug-in returns: it allocates that value's memory (zeroed)
// and copies the elements over. An array made here already is an Octave
// value and goes back as it is, so a received matrix is written once, into
// memory that is neither zeroed nor copied again.
//
// Octave's mex.h declares mxArray as void, its C++ headers as a class; the
// arrays therefore cross this interface as void*, which is mex.h's mxArray*.
#ifndef KUVO_MAT_HOST_H
#define KUVO_MAT_HOST_H

#include <cstdint>
#include <functional>
#include <vector>

namespace kuvo::mat {

// Writes every element of a new array, whose memory is not initialised: the
// values in the C type of the array's class (logical: bool).
using FillElements = std::function<void(void* elements)>;

// A real array of stream class `cls` (double to uint64), or a logical one, of
// the given dimensions and `numel` elements, filled by `fill`. `interleaved`
// is the MEX interface the plug-in was built for (MX_HAS_INTERLEAVED_COMPLEX).
// Null for any other class; std::bad_alloc when memory is short. The caller
// owns the result (mxDestroyArray).
//
// Complex arrays are left to mxCreate*: when a complex array made this way is
// read with mxGetData after mxGetDimensions (as the writer does), Octave 7
// frees memory twice, at least outside a plug-in call.
void* newHostArray(uint8_t cls, bool logical, const std::vector<uint32_t>& dims, uint64_t numel,
                   bool interleaved, const FillElements& fill);

}  // namespace kuvo::mat

#endif  // KUVO_MAT_HOST_H
