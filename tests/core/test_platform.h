// The system calls of the core tests, for POSIX and Windows alike: plain
// sockets for the test peers, and what the tests look at in the process
// (open handles, resident memory, CPU time, thread names, socket flags).
#ifndef KUVO_TESTS_CORE_TEST_PLATFORM_H
#define KUVO_TESTS_CORE_TEST_PLATFORM_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kuvo::test {

// What the process's thread of a given name has used: whether there is one,
// whether it sleeps, and its CPU time in seconds.
struct ThreadUse {
    bool found = false;
    bool asleep = false;
    double cpuSeconds = 0.0;
};

#if defined(_WIN32)

using RawSocket = SOCKET;
constexpr RawSocket kNoRawSocket = INVALID_SOCKET;
inline void closeRawSocket(RawSocket s) { ::closesocket(s); }

// The test peers use sockets before any engine starts the socket library.
inline const bool socketLibraryStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// True when the socket has a datagram to read within `milliseconds`.
inline bool waitReadable(RawSocket s, int milliseconds) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, milliseconds) == 1;
}

// Wine is not Windows everywhere; tests that meet a difference skip there.
inline bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Open handles of the process: what a leaked socket would raise. Wine
// reports no handle count; there the handle values it hands out (lowest
// first, in steps of four) are probed one by one.
inline size_t openDescriptors() {
    DWORD n = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &n) && n > 0) return n;
    size_t open = 0;
    DWORD flags = 0;
    for (uintptr_t h = 4; h < 4096; h += 4)
        if (::GetHandleInformation(HANDLE(h), &flags)) ++open;
    return open;
}

// The handle count to compare with after a step: Wine's handles of a
// thread's socket wait are counted while it waits, so a count taken while
// the receiver thread was busy (a close it just took) is one low. The
// highest of a few samples is the count of the settled process.
inline size_t settledDescriptors() {
    size_t most = 0;
    for (int i = 0; i < 10; ++i) {
        const size_t now = openDescriptors();
        if (now > most) most = now;
        ::Sleep(5);
    }
    return most;
}

// True when nothing was left open since the process held `before` handles.
// Wine counts handles of its own that come and go with other threads'
// socket waits, so the count is sampled for up to a second until it is no
// higher than before.
inline bool noDescriptorLeft(size_t before) {
    for (int i = 0; i < 100; ++i) {
        if (openDescriptors() <= before) return true;
        ::Sleep(10);
    }
    return false;
}

inline size_t residentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

inline bool isInheritable(uint64_t s) {
    DWORD flags = 0;
    return ::GetHandleInformation(HANDLE(s), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Closes a socket handle the test still holds, if it is one.
inline void closeIfOpen(uint64_t s) { ::closesocket(SOCKET(s)); }

// A handle that is open but no socket; released by releaseNotASocket.
inline uint64_t openNotASocket() { return uint64_t(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }
inline void releaseNotASocket(uint64_t h) { ::CloseHandle(HANDLE(h)); }

using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

inline std::string threadName(HANDLE thread) {
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (get == nullptr || FAILED(get(thread, &wide)) || wide == nullptr) return {};
    char text[256] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text - 1, nullptr, nullptr);
    ::LocalFree(wide);
    return text;
}

// The names of every thread of the process.
inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        names.insert(threadName(thread));
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return names;
}

inline std::string callingThreadName() { return threadName(::GetCurrentThread()); }

// Windows keeps thread names whole.
inline const std::string kReceiverThreadName = "UDP_receiver_thread";

// Not told here whether the thread sleeps: taken as asleep.
inline ThreadUse threadUse(const std::string& name) {
    ThreadUse use;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return use;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more && !use.found; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        FILETIME created, exited, kernel, user;
        if (threadName(thread) == name && ::GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
            auto seconds = [](const FILETIME& t) {
                return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100e-9;
            };
            use = {true, true, seconds(kernel) + seconds(user)};
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return use;
}

#else

using RawSocket = int;
constexpr RawSocket kNoRawSocket = -1;
inline void closeRawSocket(RawSocket s) { ::close(s); }

inline bool waitReadable(RawSocket s, int milliseconds) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

inline bool underWine() { return false; }

inline size_t openDescriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

inline size_t settledDescriptors() { return openDescriptors(); }

// True when nothing was left open: exactly the `before` descriptors.
inline bool noDescriptorLeft(size_t before) { return openDescriptors() == before; }

inline size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * size_t(::sysconf(_SC_PAGESIZE));
}

inline bool isInheritable(uint64_t s) { return (::fcntl(int(s), F_GETFD) & FD_CLOEXEC) == 0; }

inline void closeIfOpen(uint64_t s) {
    if (s <= uint64_t(INT32_MAX) && ::fcntl(int(s), F_GETFD) != -1) ::close(int(s));
}

inline uint64_t openNotASocket() { return uint64_t(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
inline void releaseNotASocket(uint64_t h) { ::close(int(h)); }

inline std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Thread names as Linux keeps them: at most 15 characters.
inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        names.insert(readFirstLine(std::string("/proc/self/task/") + e->d_name + "/comm"));
    }
    ::closedir(dir);
    return names;
}

inline std::string callingThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Linux keeps 15 characters of a thread's name.
inline const std::string kReceiverThreadName = "UDP_receiver_th";

// CPU time in clock ticks; asleep while blocked in a wait.
inline ThreadUse threadUse(const std::string& name) {
    ThreadUse use;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return use;
    while (dirent* e = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        if (e->d_name[0] == '.' || readFirstLine(task + "/comm") != name) continue;
        // After the name in parentheses: state, then 10 fields, then the
        // user and system times.
        const std::string stat = readFirstLine(task + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        std::string skip;
        double user = 0, system = 0;
        fields >> state;
        for (int i = 0; i < 10; ++i) fields >> skip;
        fields >> user >> system;
        use = {true, state == 'S', (user + system) / double(::sysconf(_SC_CLK_TCK))};
        break;
    }
    ::closedir(dir);
    return use;
}

#endif

}  // namespace kuvo::test

#endif  // KUVO_TESTS_CORE_TEST_PLATFORM_H
