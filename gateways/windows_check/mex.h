/* Stand-in for MATLAB's mex.h and matrix.h: the declarations of the C MEX API
 * that Kuvo's plug-ins may use, with MATLAB's types and signatures (its
 * large-array-dimensions API: mwSize and mwIndex are size_t, mxChar is a
 * UTF-16 unit). It lets the Windows plug-ins be compiled and linked where no
 * MATLAB is installed; a function missing here is one to check against
 * MATLAB's documentation before using it. */
#ifndef KUVO_MATLAB_STAND_IN_MEX_H
#define KUVO_MATLAB_STAND_IN_MEX_H

#include <stdbool.h>
#include <stddef.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KUVO_MATLAB_STAND_IN_BUILDING)
/* The library that defines these functions defines KUVO_MATLAB_STAND_IN_BUILDING first, so there
   the names are exported. */
#  define KUVO_MX_API __declspec(dllexport)
#else
/* Plug-ins see the same declarations as imports from that library. */
#  define KUVO_MX_API __declspec(dllimport)
#endif

/* Opaque: only pointers to it are passed, and its layout is never needed. */
typedef struct mxArray_tag mxArray;
/* Both index types are size_t, as under MATLAB's large-array-dimensions API. */
typedef size_t mwSize;
typedef size_t mwIndex;
/* A two-byte mxChar, so raw_datagram's textOf takes its UTF-8 conversion path in this build rather
   than its byte path. */
typedef char16_t mxChar;
/* Logical elements are one byte each, mxGetLogicals points at them. */
typedef bool mxLogical;

/* The values count up from 0 without gaps, so a name inserted here would shift the number of every
   class after it. */
typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

/* mxREAL is 0 and mxCOMPLEX is 1. */
typedef enum { mxREAL, mxCOMPLEX } mxComplexity;

/* The entry point of every plug-in; MATLAB finds it by name. */
__declspec(dllexport) void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* libmex */
KUVO_MX_API void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
KUVO_MX_API void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
/* Takes a function without arguments that runs when the plug-in is cleared or the host exits. */
KUVO_MX_API int mexAtExit(void (*exitFunction)(void));

/* libmx: memory */
KUVO_MX_API void* mxCalloc(mwSize n, mwSize size);
/* Host-managed memory: the host frees what is left of it when the call ends. */
KUVO_MX_API void* mxMalloc(mwSize n);
KUVO_MX_API void mxFree(void* pointer);
KUVO_MX_API void mxDestroyArray(mxArray* array);

/* libmx: creation */
KUVO_MX_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
KUVO_MX_API mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classId,
                                          mxComplexity complexity);
/* Its dims pointer is non-const and its sizes are size_t, unlike mxCreateNumericArray's. */
KUVO_MX_API mxArray* mxCreateUninitNumericArray(size_t ndim, size_t* dims, mxClassID classId,
                                                mxComplexity complexity);
/* Elements are mxChar units, two bytes each in this build. */
KUVO_MX_API mxArray* mxCreateCharArray(mwSize ndim, const mwSize* dims);
KUVO_MX_API mxArray* mxCreateLogicalArray(mwSize ndim, const mwSize* dims);
KUVO_MX_API mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
KUVO_MX_API mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims);
KUVO_MX_API mxArray* mxCreateLogicalScalar(mxLogical value);
KUVO_MX_API mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames);
KUVO_MX_API mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** fieldnames);
/* nzmax is the room reserved for nonzero elements. */
KUVO_MX_API mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity);
KUVO_MX_API mxArray* mxCreateSparseLogicalMatrix(mwSize m, mwSize n, mwSize nzmax);

/* libmx: inspection */
KUVO_MX_API mxClassID mxGetClassID(const mxArray* array);
KUVO_MX_API const char* mxGetClassName(const mxArray* array);
KUVO_MX_API bool mxIsNumeric(const mxArray* array);
KUVO_MX_API bool mxIsEmpty(const mxArray* array);
KUVO_MX_API bool mxIsComplex(const mxArray* array);
KUVO_MX_API bool mxIsSparse(const mxArray* array);
KUVO_MX_API bool mxIsChar(const mxArray* array);
KUVO_MX_API bool mxIsLogical(const mxArray* array);
KUVO_MX_API bool mxIsCell(const mxArray* array);
KUVO_MX_API bool mxIsInt8(const mxArray* array);
KUVO_MX_API bool mxIsUint64(const mxArray* array);
/* Rows, and columns; for more than two dimensions MATLAB's mxGetN gives the product of all but the
   first. */
KUVO_MX_API size_t mxGetM(const mxArray* array);
KUVO_MX_API size_t mxGetN(const mxArray* array);
KUVO_MX_API void mxSetN(mxArray* array, mwSize n);
KUVO_MX_API mwSize mxGetNumberOfDimensions(const mxArray* array);
KUVO_MX_API const mwSize* mxGetDimensions(const mxArray* array);
/* Element count times element size gives the bytes of a numeric array's data, as rawDatagramOf
   computes them. */
KUVO_MX_API size_t mxGetNumberOfElements(const mxArray* array);
KUVO_MX_API size_t mxGetElementSize(const mxArray* array);

/* libmx: data */
KUVO_MX_API void* mxGetData(const mxArray* array);
KUVO_MX_API void* mxGetImagData(const mxArray* array);
/* The real part as doubles; membership.cpp writes its result through it. */
KUVO_MX_API double* mxGetPr(const mxArray* array);
/* The first element converted to double. */
KUVO_MX_API double mxGetScalar(const mxArray* array);
KUVO_MX_API mxLogical* mxGetLogicals(const mxArray* array);
KUVO_MX_API mxChar* mxGetChars(const mxArray* array);
/* Copies at most length − 1 characters and a terminating zero; MATLAB's version returns nonzero
   when the text did not fit. */
KUVO_MX_API int mxGetString(const mxArray* array, char* text, mwSize length);
/* Row indices and column starts of a sparse array's stored elements. */
KUVO_MX_API mwIndex* mxGetIr(const mxArray* array);
KUVO_MX_API mwIndex* mxGetJc(const mxArray* array);
/* The index is zero-based and linear over all dimensions. */
KUVO_MX_API mxArray* mxGetCell(const mxArray* array, mwIndex index);
KUVO_MX_API void mxSetCell(mxArray* array, mwIndex index, mxArray* value);
KUVO_MX_API int mxGetNumberOfFields(const mxArray* array);
KUVO_MX_API const char* mxGetFieldNameByNumber(const mxArray* array, int field);
/* Index picks the struct element, field the zero-based field number. */
KUVO_MX_API mxArray* mxGetFieldByNumber(const mxArray* array, mwIndex index, int field);
KUVO_MX_API void mxSetFieldByNumber(mxArray* array, mwIndex index, int field, mxArray* value);
KUVO_MX_API void mxSetField(mxArray* array, mwIndex index, const char* name, mxArray* value);

#ifdef __cplusplus
}
#endif

#endif /* KUVO_MATLAB_STAND_IN_MEX_H */
