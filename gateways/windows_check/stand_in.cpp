// Stand-in for MATLAB's libmx, libmex and libut: bodies that only let the
// Windows plug-ins link. Never loaded by MATLAB and never run.
#define KUVO_MATLAB_STAND_IN_BUILDING
#include <cstddef>

#include "mex.h"

namespace matrix::detail::noninlined::mx_array_api {
// Kept in this C++ namespace, with C++ linkage, so the exported names carry that namespace, unlike
// the C functions below; both return null.
__declspec(dllexport) mxArray* mxSerialize(const mxArray*) { return nullptr; }
__declspec(dllexport) mxArray* mxDeserialize(const void*, size_t) { return nullptr; }
}  // namespace matrix::detail::noninlined::mx_array_api

extern "C" {

// Reports that no interrupt is pending.
__declspec(dllexport) bool utIsInterruptPending(void) { return false; }

// These definitions carry no export mark, but the earlier dllexport declarations from mex.h apply,
// since KUVO_MATLAB_STAND_IN_BUILDING is defined above its include.
void mexErrMsgIdAndTxt(const char*, const char*, ...) { }
void mexWarnMsgIdAndTxt(const char*, const char*, ...) { }
// Every body below returns zero, false, null or nothing; value-initialising with {} gives 0 or
// false by type.
int mexAtExit(void (*)(void)) { return {}; }
// Both allocators give null, so no memory is ever handed out.
void* mxCalloc(mwSize, mwSize) { return nullptr; }
void* mxMalloc(mwSize) { return nullptr; }
void mxFree(void*) { }
void mxDestroyArray(mxArray*) { }
// Every creation function gives null; no array exists here.
mxArray* mxCreateDoubleMatrix(mwSize, mwSize, mxComplexity) { return nullptr; }
mxArray* mxCreateNumericArray(mwSize, const mwSize*, mxClassID, mxComplexity) { return nullptr; }
mxArray* mxCreateUninitNumericArray(size_t, size_t*, mxClassID, mxComplexity) { return nullptr; }
mxArray* mxCreateCharArray(mwSize, const mwSize*) { return nullptr; }
mxArray* mxCreateLogicalArray(mwSize, const mwSize*) { return nullptr; }
mxArray* mxCreateCellMatrix(mwSize, mwSize) { return nullptr; }
mxArray* mxCreateCellArray(mwSize, const mwSize*) { return nullptr; }
mxArray* mxCreateLogicalScalar(mxLogical) { return nullptr; }
mxArray* mxCreateStructMatrix(mwSize, mwSize, int, const char**) { return nullptr; }
mxArray* mxCreateStructArray(mwSize, const mwSize*, int, const char**) { return nullptr; }
mxArray* mxCreateSparse(mwSize, mwSize, mwSize, mxComplexity) { return nullptr; }
mxArray* mxCreateSparseLogicalMatrix(mwSize, mwSize, mwSize) { return nullptr; }
// The class that is 0 in the enum.
mxClassID mxGetClassID(const mxArray*) { return mxUNKNOWN_CLASS; }
const char* mxGetClassName(const mxArray*) { return nullptr; }
// All predicates answer false.
bool mxIsNumeric(const mxArray*) { return {}; }
bool mxIsEmpty(const mxArray*) { return {}; }
bool mxIsComplex(const mxArray*) { return {}; }
bool mxIsSparse(const mxArray*) { return {}; }
bool mxIsChar(const mxArray*) { return {}; }
bool mxIsLogical(const mxArray*) { return {}; }
bool mxIsCell(const mxArray*) { return {}; }
bool mxIsInt8(const mxArray*) { return {}; }
bool mxIsUint64(const mxArray*) { return {}; }
// Sizes and counts are all zero.
size_t mxGetM(const mxArray*) { return {}; }
size_t mxGetN(const mxArray*) { return {}; }
void mxSetN(mxArray*, mwSize) { }
mwSize mxGetNumberOfDimensions(const mxArray*) { return {}; }
const mwSize* mxGetDimensions(const mxArray*) { return nullptr; }
size_t mxGetNumberOfElements(const mxArray*) { return {}; }
size_t mxGetElementSize(const mxArray*) { return {}; }
// Data accessors give null pointers.
void* mxGetData(const mxArray*) { return nullptr; }
void* mxGetImagData(const mxArray*) { return nullptr; }
double* mxGetPr(const mxArray*) { return nullptr; }
double mxGetScalar(const mxArray*) { return {}; }
mxLogical* mxGetLogicals(const mxArray*) { return nullptr; }
mxChar* mxGetChars(const mxArray*) { return nullptr; }
// Returns 0 and writes nothing into the text.
int mxGetString(const mxArray*, char*, mwSize) { return {}; }
mwIndex* mxGetIr(const mxArray*) { return nullptr; }
mwIndex* mxGetJc(const mxArray*) { return nullptr; }
mxArray* mxGetCell(const mxArray*, mwIndex) { return nullptr; }
// Setters do nothing and take no ownership of the value passed.
void mxSetCell(mxArray*, mwIndex, mxArray*) { }
int mxGetNumberOfFields(const mxArray*) { return {}; }
const char* mxGetFieldNameByNumber(const mxArray*, int) { return nullptr; }
mxArray* mxGetFieldByNumber(const mxArray*, mwIndex, int) { return nullptr; }
void mxSetFieldByNumber(mxArray*, mwIndex, int, mxArray*) { }
void mxSetField(mxArray*, mwIndex, const char*, mxArray*) { }

}  // extern "C"
