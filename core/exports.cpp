// The C exports: each creates the engine when needed and calls one engine
// operation. No exception leaves this file.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <new>

#include "engine.h"

namespace kuvo {
namespace {

// Atomic because a thread waiting in Kuvowait may meet a releaseUDP from
// another thread.
std::atomic<UdpEngine*> engineInstance{nullptr};

// Destroys a live engine when the library is unloaded (or the process ends).
struct LibraryLifetime {
    ~LibraryLifetime() { destroyEngine(); }
} libraryLifetime;

// Builds a send destination from the caller's address text and port. Senders
// mostly repeat one address, so the last text converted is remembered.
bool destination(const char* ip, int port, Endpoint& to) {
    thread_local char lastText[64] = {};
    thread_local uint8_t lastAddress[16] = {};
    std::memset(&to, 0, sizeof to);
    to.port = uint16_t(unsigned(port) & 0xFFFFu);
    if (ip == nullptr) return false;
    if (lastText[0] != 0 && std::strncmp(ip, lastText, sizeof lastText) == 0) {
        std::memcpy(to.address, lastAddress, sizeof lastAddress);
        return true;
    }
    if (!parseAddressText(ip, to.address)) return false;
    if (std::strlen(ip) < sizeof lastText) {
        std::strcpy(lastText, ip);
        std::memcpy(lastAddress, to.address, sizeof lastAddress);
    }
    return true;
}

using SendOperation = int32_t (UdpEngine::*)(SocketHandle, const Endpoint&, const uint8_t*, int32_t);

// One send export: the destination checked, the send made and counted.
int sendThrough(SendOperation send, uint64_t socketHandle, const char* ip, int port, const char* data,
                int length) {
    try {
        Endpoint to;
        bool known = destination(ip, port, to);
        UdpEngine* e = ensureEngine();
        if (e == nullptr) return -1;
        // No send to an address that is no numeric address.
        if (!known || length < 0 || (data == nullptr && length > 0)) {
            e->countSend(socketHandle, -1, 0);
            platform::setLastError(platform::kErrorInvalid);
            return -1;
        }
        int32_t sent = (e->*send)(socketHandle, to, reinterpret_cast<const uint8_t*>(data), length);
        e->countSend(socketHandle, sent, length);
        return sent;
    } catch (...) {
        return -1;
    }
}

int changeMembership(uint64_t socketHandle, const char* group, const char* interfaceAddress, bool join) {
    try {
        UdpEngine* e = ensureEngine();
        return e != nullptr ? e->changeMembership(socketHandle, group, interfaceAddress, join) : -1;
    } catch (...) {
        platform::setLastError(platform::kErrorNoMemory);
        return -1;
    }
}

}  // namespace

// Two first calls may race: each may build an engine, but only the first to
// publish its own keeps it; the other is destroyed before anyone sees it.
UdpEngine* ensureEngine() {
    UdpEngine* e = engineInstance.load();
    if (e != nullptr) return e;
    UdpEngine* built = new (std::nothrow) UdpEngine;
    if (built == nullptr) {
        platform::setLastError(platform::kErrorNoMemory);
        return nullptr;
    }
    if (engineInstance.compare_exchange_strong(e, built)) return built;
    delete built;   // e: the engine the other call published
    return e;
}

UdpEngine* currentEngine() { return engineInstance.load(); }

void destroyEngine() {
    UdpEngine* e = engineInstance.exchange(nullptr);
    delete e;
    // What the engine held goes back to the system, not only to the heap.
    if (e != nullptr) platform::returnFreeMemory();
}

}  // namespace kuvo

using namespace kuvo;

extern "C" {

KUVO_API uint64_t KuvoinitWith(uint16_t port, const KuvoOptions* options) {
    try {
        SocketOptions settings;
        if (!readOptions(options, settings)) {
            platform::setLastError(platform::kErrorInvalid);
            return invalidSocket;
        }
        Endpoint local;
        std::memset(&local, 0, sizeof local);
        parseAddressText("0:0:0:0:0:0:0:0", local.address);
        local.port = port;
        UdpEngine* e = ensureEngine();
        return e ? e->openSocket(local, settings) : invalidSocket;
    } catch (...) {
        platform::setLastError(platform::kErrorNoMemory);
        return invalidSocket;
    }
}

KUVO_API uint64_t Kuvoinit(uint16_t port) {
    return KuvoinitWith(port, nullptr);
}

KUVO_API void KuvoDefaultOptions(KuvoOptions* options) {
    if (options != nullptr) *options = defaultOptions();
}

KUVO_API int Kuvoclose(uint64_t socketHandle) {
    try {
        UdpEngine* e = ensureEngine();
        return e && e->closeSocket(socketHandle) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KUVO_API int KuvoclosePort(int port) {
    try {
        UdpEngine* e = ensureEngine();
        return e && e->closePort(port) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KUVO_API int KuvocloseALL(void) {
    try {
        UdpEngine* e = ensureEngine();
        return e && e->closeAll() ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KUVO_API int KuvosendBytes(uint64_t socketHandle, const char* ip, int port, const char* data, int length) {
    return sendThrough(&UdpEngine::sendMessage, socketHandle, ip, port, data, length);
}

KUVO_API int KuvosendDatagram(uint64_t socketHandle, const char* ip, int port, const char* data, int length) {
    return sendThrough(&UdpEngine::sendRaw, socketHandle, ip, port, data, length);
}

KUVO_API int Kuvojoin(uint64_t socketHandle, const char* group, const char* interfaceAddress) {
    return changeMembership(socketHandle, group, interfaceAddress, true);
}

KUVO_API int Kuvoleave(uint64_t socketHandle, const char* group, const char* interfaceAddress) {
    return changeMembership(socketHandle, group, interfaceAddress, false);
}

KUVO_API int Kuvosend(uint64_t socketHandle, const char* ip, int port, const char* text) {
    size_t length = text ? std::strlen(text) : 0;
    if (length > size_t(INT32_MAX)) return -1;
    return KuvosendBytes(socketHandle, ip, port, text, int(length));
}

KUVO_API bool Kuvorecv(uint64_t socketHandle, uint64_t count, DataCallback onData, AddressCallback onAddress,
                       PortCallback onPort, void* userValue) {
    try {
        UdpEngine* e = ensureEngine();
        return e != nullptr && e->receiveMessages(socketHandle, count, onData, onAddress, onPort, userValue);
    } catch (...) {
        return false;
    }
}

KUVO_API int KuvostatsSized(uint64_t socketHandle, KuvoStats* stats, uint64_t size) {
    if (stats == nullptr) return -1;
    const size_t fits = size_t(std::min<uint64_t>(size, sizeof(KuvoStats)));
    KuvoStats all;
    std::memset(&all, 0, sizeof all);
    int result = 0;
    try {
        UdpEngine* e = ensureEngine();
        result = e != nullptr && e->readStats(socketHandle, all) ? 1 : 0;
    } catch (...) {
        std::memset(&all, 0, sizeof all);
    }
    std::memcpy(stats, &all, fits);
    return result;
}

KUVO_API int Kuvostats(uint64_t socketHandle, KuvoStats* stats) {
    // Callers built before recovery know the fields up to messagesDiscarded.
    return KuvostatsSized(socketHandle, stats, offsetof(KuvoStats, controlSent));
}

KUVO_API void KuvoSetInterruptCheck(bool (*keepGoing)(void*), void* userValue) {
    recovery::setInterruptCheck(keepGoing, userValue);
}

KUVO_API int Kuvowait(const uint64_t* handles, uint32_t count, double timeoutSeconds, uint64_t* queued) {
    if (count > 0 && (handles == nullptr || queued == nullptr)) return -1;
    if (std::isnan(timeoutSeconds) || timeoutSeconds < 0) return -1;
    try {
        UdpEngine* e = ensureEngine();
        if (e != nullptr) return e->waitForMessages(handles, count, timeoutSeconds, queued);
    } catch (...) {
    }
    for (uint32_t i = 0; i < count; ++i) queued[i] = 0;
    return 0;
}

KUVO_API int lastSocketError(void) { return platform::lastError(); }

KUVO_API void releaseUDP(void) { destroyEngine(); }

}  // extern "C"
