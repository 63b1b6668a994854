/*
 * Named instances of the base-10 and base64url encoders, whose addresses trailerEncoder returns as
 * FieldEncoder.
 */
#include "wire_format.h"

namespace kuvo::wire {

void encodeFixedDecimal(char* out, uint32_t value, int width) { encodeFixed<10>(out, value, width); }

void encodeFixedBase64(char* out, uint32_t value, int width) { encodeFixed<64>(out, value, width); }

}  // namespace kuvo::wire
