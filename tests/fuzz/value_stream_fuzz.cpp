// Fuzz target: one received message through the receive gateways' reader.
// Whatever the bytes, reading must not crash, leak or read out of bounds; a
// value it returns must encode again, and that encoding must read back to a
// value with the very same encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "value_codec.h"

namespace {

using kuvo::gateway::decodeMessage;
using kuvo::gateway::Encoding;
using kuvo::gateway::encodePayload;
using kuvo::gateway::Payload;

// The core hands every message over with one zero byte behind it.
mxArray* decode(const uint8_t* data, size_t size) {
    std::vector<char> message(data, data + size);
    message.push_back(0);
    return decodeMessage(message.data(), size);
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mxArray* value = decode(data, size);
    if (value == nullptr) return 0;   // memory short
    Payload first = encodePayload(value);
    mxDestroyArray(value);
    check(first.encoding == Encoding::Raw || first.encoding == Encoding::Serialized);

    mxArray* again = decodeMessage(first.bytes, first.length);
    check(again != nullptr);
    Payload second = encodePayload(again);
    mxDestroyArray(again);
    check(second.encoding == first.encoding && second.length == first.length &&
          std::memcmp(second.bytes, first.bytes, first.length) == 0);
    mxFree(first.bytes);
    mxFree(second.bytes);
    return 0;
}
