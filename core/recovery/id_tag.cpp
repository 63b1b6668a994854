/*
 * Computes and checks the tag that ends a 32-digit message id: an MD5 digest over a fixed key and
 * the id's first 22 digits.
 */
#include "recovery/id_tag.h"

#include <cstring>

#include "md5.h"

namespace kuvo::recovery {
namespace {

constexpr char kTagKey[] = "Kuvo message id tag, version 1";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The 10 tag digits of the 22 digits at `id`.
void tagOf(const char* id, char out[kIdDigits - kTaggedDigits]) {
    Md5Digest d;
    // The key's terminating NUL is left out of the digest.
    d.update(kTagKey, sizeof kTagKey - 1);
    d.update(id, kTaggedDigits);
    d.finalize();
    // Five digest bytes give the 10 tag digits, high nibble first.
    for (int i = 0; i < 5; ++i) {
        out[2 * i] = kHexDigits[d.digest()[i] >> 4];
        out[2 * i + 1] = kHexDigits[d.digest()[i] & 15];
    }
}

}  // namespace

void tagId(char* id) { tagOf(id, id + kTaggedDigits); }

bool hasTag(const char* id) {
    char tag[kIdDigits - kTaggedDigits];
    tagOf(id, tag);
    return std::memcmp(tag, id + kTaggedDigits, sizeof tag) == 0;
}

}  // namespace kuvo::recovery
