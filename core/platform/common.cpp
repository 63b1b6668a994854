// The system-independent part of the platform layer.
#include "common.h"

namespace kuvo::platform {

TestSeam seam;

TestSeam& testSeam() { return seam; }

size_t admitSendBatch(size_t count) {
    if (count > kMaxSendBatch) count = kMaxSendBatch;
    if (int limit = seam.sendBatchLimit.load(); limit > 0 && count > size_t(limit)) count = size_t(limit);
    if (seam.sendsBlocked.load() > 0) {
        seam.sendsBlocked.fetch_sub(1);
        setLastError(kErrorWouldBlock);
        return 0;
    }
    return count;
}

int receiveEach(SocketHandle s, DatagramSlot* slots, int count, size_t capacity) {
    int n = 0;
    for (; n < count; ++n) {
        slots[n].segmentSize = 0;
        slots[n].length = receiveDatagram(s, slots[n].data, capacity, slots[n].from);
        if (slots[n].length >= 0) continue;
        if (n == 0) return -1;
        break;
    }
    return n;
}

void fillFromSeed(uint8_t* out, size_t length, uint64_t seed) {
    uint64_t x = seed;
    for (size_t done = 0; done < length; ++done) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[done] = uint8_t(x);
    }
}

}  // namespace kuvo::platform
