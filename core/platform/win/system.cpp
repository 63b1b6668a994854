// Memory, the clock and random bytes on Windows.
#if defined(_WIN32)

#include "win.h"
#include <bcrypt.h>
#include <malloc.h>

#include <climits>

#include "../common.h"
#include "../platform.h"

namespace kuvo::platform {

// Fresh pages fault one at a time as they are written; no step takes them
// ahead here.
void prefaultForWriting(void*, size_t) {}


void* reserveZeroed(size_t bytes) {
    // Committed pages are zero and take memory only once written.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseReserved(void* block, size_t) {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

uint64_t physicalMemoryBytes() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? uint64_t(status.ullTotalPhys) : 0;
}

void returnFreeMemory() { _heapmin(); }

// Clock and randomness -------------------------------------------------------

double systemTime() {
    if (auto clock = seam.clock.load()) return clock();
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return double(t.dwHighDateTime) * 429.4967296 + double(t.dwLowDateTime) / 10000000.0;
}

void yieldThread() { SwitchToThread(); }

double steadyTime() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

void randomBytes(void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    if (length <= ULONG_MAX &&
        BCryptGenRandom(nullptr, p, ULONG(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return;
    // No entropy source (see fillFromSeed).
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t x = uint64_t(counter.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 40) ^
                 uint64_t(reinterpret_cast<uintptr_t>(&counter)) ^ 0x9E3779B97F4A7C15ull;
    fillFromSeed(p, length, x);
}

}  // namespace kuvo::platform

#endif  // _WIN32
