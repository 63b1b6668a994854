// The vocabulary of MATLAB's value stream: data types of a tag, array
// classes and flags, the stream header, the limits of the format, and one
// table of the numeric types. Independent of the MEX interface, so that tools
// read streams with it too.
//
// A stream is the 8-byte header 00 01 'I' 'M' 00 00 00 00 (version 0x0100,
// little-endian, as in a MAT-file header) followed by exactly one miMATRIX
// element with an empty array name: the Level 5 MAT-file element layout.
#ifndef KUVO_MAT_FORMAT_H
#define KUVO_MAT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kuvo::mat {

// Data types of a tag.
enum : uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

// Array classes of the flags word. They differ from mxClassID for logical
// (uint8 plus a flag), sparse (a class of its own) and object (3).
enum : uint8_t {
  kCellClass = 1,
  kStructClass = 2,
  kObjectClass = 3,
  kCharClass = 4,
  kSparseClass = 5,
  kDoubleClass = 6,
  kSingleClass = 7,
  kInt8Class = 8,
  kUint8Class = 9,
  kUint64Class = 15,
  kFunctionClass = 16,
  kOpaqueClass = 17,
};

// Bits of the flags byte (bits 8-15 of the flags word).
constexpr uint8_t kLogicalFlag = 0x02;
constexpr uint8_t kGlobalFlag = 0x04;
constexpr uint8_t kComplexFlag = 0x08;
constexpr uint8_t kSparseFlag = 0x10;  // MATLAB sets it on every sparse array

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kHeader[kHeaderSize] = {0x00, 0x01, 'I', 'M', 0, 0, 0, 0};

constexpr int kMaxDepth = 200;                     // nesting levels, top level is 1
constexpr uint64_t kMaxCount = 0xFFFFFFFFu;        // a tag's byte count is a u32
constexpr uint64_t kMaxDim = 0x7FFFFFFFu;          // dimensions and indices are i32
constexpr uint64_t kMaxNumel = uint64_t(1) << 62;  // what a host index holds
constexpr size_t kMaxFieldName = 63;               // MATLAB's longest field name

// One numeric class: its class code, the storage type it is written in, the
// size of one value and its MATLAB name.
struct NumericType {
  uint8_t cls;
  uint32_t type;
  uint32_t size;
  const char* name;
};

constexpr NumericType kNumericTypes[] = {
    {6, miDOUBLE, 8, "double"}, {7, miSINGLE, 4, "single"}, {8, miINT8, 1, "int8"},
    {9, miUINT8, 1, "uint8"},   {10, miINT16, 2, "int16"},  {11, miUINT16, 2, "uint16"},
    {12, miINT32, 4, "int32"},  {13, miUINT32, 4, "uint32"}, {14, miINT64, 8, "int64"},
    {15, miUINT64, 8, "uint64"},
};

// The numeric class of a class code; null for the other classes.
constexpr const NumericType* numericClass(uint8_t cls) {
  for (const NumericType& t : kNumericTypes)
    if (t.cls == cls) return &t;
  return nullptr;
}

// Size of one value of a numeric storage type; 0 for every other type.
constexpr uint32_t storageSize(uint32_t type) {
  for (const NumericType& t : kNumericTypes)
    if (t.type == type) return t.size;
  return 0;
}

constexpr uint64_t roundUp8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Bytes of a whole non-miMATRIX element holding n data bytes: the small form
// for 1 to 4 bytes, otherwise tag, data and padding.
constexpr uint64_t elementSize(uint64_t n) { return n >= 1 && n <= 4 ? 8 : 8 + roundUp8(n); }

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace kuvo::mat

#endif  // KUVO_MAT_FORMAT_H
