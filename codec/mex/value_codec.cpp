/*
 * Turns a MATLAB or Octave value into a message payload and a received message back into a value.
 * encode sends a real int8 vector as its raw bytes and anything else as a stream from serialize.
 * Both paths go through allocate, which appends 0x00 and a marker to a body held either in a
 * reused PayloadBuffer or in mxMalloc'ed memory. decodeMessage reads the last two bytes to choose
 * between deserialize and an int8 row. KUVO_HOST_MATLAB selects the mxSerialize pair or the
 * mat_stream writer and reader.
 */
#include "value_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(KUVO_HOST_MATLAB)
// MATLAB's own value stream, exported by libmx.
namespace matrix::detail::noninlined::mx_array_api {
mxArray* mxSerialize(const mxArray* value);
mxArray* mxDeserialize(const void* bytes, size_t length);
}  // namespace matrix::detail::noninlined::mx_array_api
#else
#include <string>

#include "mat_host.h"
#include "mat_stream.h"
#endif

namespace kuvo::gateway {

namespace {

// KuvosendBytes takes the length as an int.
constexpr size_t kMaxPayload = static_cast<size_t>(std::numeric_limits<int>::max());

// snprintf truncates to fit and always terminates, so a long class name is cut rather than
// overrunning `what`; a null name is stored as "unknown".
void nameWhat(Payload& payload, const char* what) {
  std::snprintf(payload.what, sizeof payload.what, "%s", what ? what : "unknown");
}

// Allocates body + marker, in `buffer` or else with mxMalloc; the body is
// filled by the caller, every byte of it.
bool allocate(Payload& payload, size_t bodyLength, char marker, PayloadBuffer* buffer) {
  // Comparing against kMaxPayload - 2 keeps body + 2 within int range without computing a sum that
  // could wrap.
  if (bodyLength > kMaxPayload - 2) {
    payload.encoding = Encoding::TooLarge;
    return false;
  }
  // A failed reserve leaves the buffer empty and returns null, so both sources end in NoMemory the
  // same way.
  payload.bytes = buffer ? buffer->reserve(bodyLength + 2)
                         : static_cast<char*>(mxMalloc(bodyLength + 2));
  if (!payload.bytes) {
    payload.encoding = Encoding::NoMemory;
    return false;
  }
  // The two trailing bytes are written here, so callers write exactly bodyLength bytes starting at
  // payload.bytes.
  payload.length = bodyLength + 2;
  payload.bytes[bodyLength] = 0;
  payload.bytes[bodyLength + 1] = marker;
  return true;
}

#if defined(KUVO_HOST_MATLAB)

mxArray* int8Row(const char* data, size_t n) {
  const mwSize dims[2] = {1, static_cast<mwSize>(n)};
  mxArray* row = mxCreateNumericArray(2, dims, mxINT8_CLASS, mxREAL);
  if (row && n > 0) std::memcpy(mxGetData(row), data, n);
  return row;
}

#else

// As Octave's own value, which Octave returns without copying (mat_host.h).
// A message holds at most INT_MAX bytes, so n fits the stream's dimensions.
mxArray* int8Row(const char* data, size_t n) {
  try {
    const auto fill = [data, n](void* out) {
      if (n > 0) std::memcpy(out, data, n);
    };
    return static_cast<mxArray*>(kuvo::mat::newHostArray(kuvo::mat::kInt8Class, false,
                                                         {1, static_cast<uint32_t>(n)}, n,
                                                         MX_HAS_INTERLEAVED_COMPLEX != 0, fill));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

#endif

#if defined(KUVO_HOST_MATLAB)

void serialize(const mxArray* value, Payload& payload, PayloadBuffer* buffer) {
  mxArray* stream = matrix::detail::noninlined::mx_array_api::mxSerialize(value);
  if (!stream) {
    payload.encoding = Encoding::Unsupported;
    nameWhat(payload, mxGetClassName(value));
    return;
  }
  // The element count of the returned stream is used as its byte count.
  const size_t n = mxGetNumberOfElements(stream);
  if (allocate(payload, n, kStreamMarker, buffer)) {
    std::memcpy(payload.bytes, mxGetData(stream), n);
    payload.encoding = Encoding::Serialized;
  }
  // The stream is destroyed on both outcomes of allocate.
  mxDestroyArray(stream);
}

mxArray* deserialize(const char* data, size_t n) {
  return matrix::detail::noninlined::mx_array_api::mxDeserialize(data, n);
}

#else

void serialize(const mxArray* value, Payload& payload, PayloadBuffer* buffer) {
  size_t n = 0;
  try {
    std::string what;
    if (!kuvo::mat::streamSize(value, n, what)) {
      payload.encoding = Encoding::Unsupported;
      nameWhat(payload, what.c_str());
      return;
    }
  } catch (const std::bad_alloc&) {
    payload.encoding = Encoding::NoMemory;
    return;
  }
  // The stream is written straight into the payload: no second copy.
  if (allocate(payload, n, kStreamMarker, buffer)) {
    if (kuvo::mat::writeStream(value, reinterpret_cast<uint8_t*>(payload.bytes), n)) {
      payload.encoding = Encoding::Serialized;
    } else {
      // Only mxMalloc'ed bytes are freed; buffer memory stays owned by the buffer. Resetting the
      // payload clears bytes and length.
      if (!buffer) mxFree(payload.bytes);
      payload = Payload();
      payload.encoding = Encoding::Unsupported;
      nameWhat(payload, "value changed while it was written");
    }
  }
}

// Whatever stops the reader, the bytes are then delivered as they came.
mxArray* deserialize(const char* data, size_t n) {
  try {
    return kuvo::mat::readStream(reinterpret_cast<const uint8_t*>(data), n);
  } catch (...) {
    return nullptr;
  }
}

#endif

Payload encode(const mxArray* value, PayloadBuffer* buffer) {
  Payload payload;
  if (travelsRaw(value)) {
    const size_t n = mxGetNumberOfElements(value);
    if (allocate(payload, n, kRawMarker, buffer)) {
      // An empty array may have no data pointer, so the copy is skipped when n is 0.
      if (n > 0) std::memcpy(payload.bytes, mxGetData(value), n);
      payload.encoding = Encoding::Raw;
    }
  } else {
    serialize(value, payload, buffer);
  }
  return payload;
}

}  // namespace

bool travelsRaw(const mxArray* value) {
  // Accepts 1x5, 5x1, 1x1, 0x0 and 3x0, but not 3x4 or any array with three dimensions.
  return mxIsInt8(value) && !mxIsComplex(value) && mxGetNumberOfDimensions(value) <= 2 &&
         (mxGetM(value) <= 1 || mxGetN(value) <= 1);
}

PayloadBuffer::~PayloadBuffer() { std::free(bytes_); }

// The buffer only grows: a smaller request reuses the present block.
char* PayloadBuffer::reserve(size_t n) {
  if (n > capacity_) {
    // Nothing of the old contents is needed: no realloc, which would copy it.
    std::free(bytes_);
    bytes_ = static_cast<char*>(std::malloc(n));
    // Capacity drops to 0 on failure, so the next reserve tries to allocate again.
    capacity_ = bytes_ ? n : 0;
  }
  return bytes_;
}

void PayloadBuffer::trim() {
  // Blocks up to kKeptBytes survive a trim, so later sends of similar size reuse pages that are
  // already mapped.
  if (capacity_ <= kKeptBytes) return;
  std::free(bytes_);
  bytes_ = nullptr;
  capacity_ = 0;
}

Payload encodePayload(const mxArray* value) { return encode(value, nullptr); }

Payload encodePayload(const mxArray* value, PayloadBuffer& buffer) {
  return encode(value, &buffer);
}

mxArray* decodeMessage(const char* data, size_t length) {
  // For example, "ab\0S" (length 4) is marked. Its first 2 bytes are deserialized, and if that
  // fails the result is the 1x4 row.
  const bool marked = length >= 2 && data[length - 2] == 0;
  if (marked && length >= 3 && data[length - 1] == kStreamMarker) {
    if (mxArray* value = deserialize(data, length - 2)) return value;
    return int8Row(data, length);
  }
  // "\0" followed by '8' (length 2) gives a 1x0 int8 row.
  if (marked && data[length - 1] == kRawMarker) return int8Row(data, length - 2);
  return int8Row(data, length);
}

}  // namespace kuvo::gateway
