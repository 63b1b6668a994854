/*
 * Builds, checks and sends the fixed 1024-byte control datagram, with every number big-endian.
 * encodeControl zeroes the whole buffer first, so the reserved word and the bytes after the last
 * range come out zero. decodeControl checks, in order, the length, magic, version and type, then
 * the range count and reserved word, then the zero padding, and finally which fields each type may
 * use (fieldsFitType). sendControl encodes into a stack buffer and sends it.
 */
#include "recovery/control_format.h"

#include <cstring>

namespace kuvo::recovery {
namespace {

constexpr char kMagic[] = "KuvoCtl";
constexpr uint8_t kVersion = 1;
// The ranges start here: 56 + 120 × 8 = 1016, so even the most ranges fit in kControlSize.
constexpr size_t kHeaderSize = 56;

// Most significant byte first: for v = 0x01020304 the loop writes p[3] = 04, then p[2] = 03, and
// so on, leaving 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// The fields a type may use; the others must be zero.
bool fieldsFitType(const Control& c) {
    switch (c.type) {
        case ControlType::Status: {
            // A Status is about a fragmented message (count ≥ 2) and must keep cum ≤ seen ≤ count.
            if ((c.flags & ~(kFlagComplete | kFlagTail)) != 0 || c.count < 2 || c.cum > c.seen || c.seen > c.count)
                return false;
            if ((c.flags & kFlagComplete) != 0 && (c.cum != c.count || c.rangeCount != 0)) return false;
            uint32_t floor = c.cum;
            for (uint32_t i = 0; i < c.rangeCount; ++i) {
                const FragmentRange& r = c.ranges[i];
                // Ascending, apart, within what was seen.
                if (r.first < floor || r.first >= r.end || r.end >= c.seen) return false;
                floor = r.end + 1;
            }
            return true;
        }
        case ControlType::Echo:
            return c.flags == 0 && c.rangeCount == 0 && c.window == 0 && c.token != 0 && c.count == 0 &&
                   c.cum == 0 && c.seen == 0;
        case ControlType::Gone:
            return c.flags == 0 && c.rangeCount == 0 && c.window == 0 && c.token == 0 && c.count >= 2 &&
                   c.cum == 0 && c.seen == 0;
    }
    // Reached only by a type value outside the three enumerators.
    return false;
}

}  // namespace

void encodeControl(const Control& c, uint8_t* out) {
    std::memset(out, 0, kControlSize);
    std::memcpy(out, kMagic, 7);
    out[7] = kVersion;
    out[8] = uint8_t(c.type);
    out[9] = c.flags;
    // Clamped to 120 so the loop below stays inside the buffer, and the count written matches the
    // ranges written.
    const uint32_t ranges = c.rangeCount <= kMaxRanges ? c.rangeCount : kMaxRanges;
    out[10] = uint8_t(ranges >> 8);
    out[11] = uint8_t(ranges);
    put32(out + 12, c.window);
    put64(out + 16, c.token);
    std::memcpy(out + 24, c.id, 16);
    put32(out + 40, c.count);
    put32(out + 44, c.cum);
    put32(out + 48, c.seen);
    for (uint32_t i = 0; i < ranges; ++i) {
        put32(out + kHeaderSize + 8 * i, c.ranges[i].first);
        put32(out + kHeaderSize + 8 * i + 4, c.ranges[i].end);
    }
}

bool isControl(const uint8_t* bytes, size_t length) {
    return length == kControlSize && std::memcmp(bytes, kMagic, 7) == 0;
}

bool decodeControl(const uint8_t* bytes, size_t length, Control& out) {
    if (length != kControlSize || std::memcmp(bytes, kMagic, 7) != 0 || bytes[7] != kVersion) return false;
    if (bytes[8] < uint8_t(ControlType::Status) || bytes[8] > uint8_t(ControlType::Gone)) return false;
    out.type = ControlType(bytes[8]);
    out.flags = bytes[9];
    out.rangeCount = uint32_t(bytes[10]) << 8 | bytes[11];
    // Checked before the ranges are read, so the indexes stay within out.ranges and the datagram.
    if (out.rangeCount > kMaxRanges || get32(bytes + 52) != 0) return false;
    out.window = get32(bytes + 12);
    out.token = get64(bytes + 16);
    std::memcpy(out.id, bytes + 24, 16);
    out.count = get32(bytes + 40);
    out.cum = get32(bytes + 44);
    out.seen = get32(bytes + 48);
    const size_t used = kHeaderSize + 8 * size_t(out.rangeCount);
    for (uint32_t i = 0; i < out.rangeCount; ++i) {
        out.ranges[i].first = get32(bytes + kHeaderSize + 8 * i);
        out.ranges[i].end = get32(bytes + kHeaderSize + 8 * i + 4);
    }
    // Or-ed without an early exit, so that the compiler checks many bytes a step.
    uint8_t padding = 0;
    for (size_t i = used; i < kControlSize; ++i) padding |= bytes[i];
    return padding == 0 && fieldsFitType(out);
}

bool sendControl(SocketHandle s, const Endpoint& to, const Control& c) {
    uint8_t bytes[kControlSize];
    encodeControl(c, bytes);
    // A short send or a negative return counts as failure.
    return platform::sendDatagram(s, bytes, sizeof bytes, to) == long(sizeof bytes);
}

}  // namespace kuvo::recovery
