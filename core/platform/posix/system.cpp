// Memory, the clock and random bytes on POSIX systems.
#if !defined(_WIN32)

#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#if defined(__GLIBC__)   // set by the headers above
#include <malloc.h>
#endif

#include "../common.h"
#include "../platform.h"

namespace kuvo::platform {

void prefaultForWriting(void* start, size_t length) {
#if defined(MADV_POPULATE_WRITE)
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length + page - 1) & ~(page - 1);
    // Older kernels refuse the advice; the writes then fault as before.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)length;
#endif
}


void* reserveZeroed(size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return nullptr;
#if defined(MADV_NOHUGEPAGE)
    // A huge page would make one written fragment cost 2 MiB.
    madvise(block, bytes, MADV_NOHUGEPAGE);
#endif
    return block;
}

void releaseReserved(void* block, size_t bytes) {
    if (block != nullptr) munmap(block, bytes);
}

uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

void returnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Clock and randomness -------------------------------------------------------

double systemTime() {
    if (auto clock = seam.clock.load()) return clock();
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // 11644473600 s lie between 1601-01-01 and 1970-01-01.
    return double(t.tv_sec) + 11644473600.0 + double(t.tv_nsec) * 1e-9;
}

void yieldThread() { sched_yield(); }

double steadyTime() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// getrandom: Linux (and FreeBSD).
void randomBytes(void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < length) {
        ssize_t r = getrandom(p + done, length - done, GRND_NONBLOCK);
        if (r <= 0) break;
        done += size_t(r);
    }
    if (done == length) return;
    // No entropy source (see fillFromSeed).
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t x = uint64_t(t.tv_nsec) ^ (uint64_t(t.tv_sec) << 20) ^ (uint64_t(getpid()) << 40) ^
                 uint64_t(reinterpret_cast<uintptr_t>(&t));
    fillFromSeed(p + done, length - done, x);
}

}  // namespace kuvo::platform

#endif  // !_WIN32
