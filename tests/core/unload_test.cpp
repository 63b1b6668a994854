// Unloading the shared library while its engine still runs: the unload
// destroys the engine, ends the receiver thread and closes every socket,
// and returns. On Windows the unload runs under the loader lock, which a
// thread that ends must take too, so the engine must not wait for the
// thread's full exit there.
#include <gtest/gtest.h>

#include "test_platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <string>

namespace kuvo::test {
namespace {

#if defined(_WIN32)
using Library = HMODULE;
Library load(const std::string& path) { return ::LoadLibraryA(path.c_str()); }
void* symbol(Library l, const char* name) { return reinterpret_cast<void*>(::GetProcAddress(l, name)); }
void unload(Library l) { ::FreeLibrary(l); }
#else
using Library = void*;
Library load(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library l, const char* name) { return ::dlsym(l, name); }
void unload(Library l) { ::dlclose(l); }
#endif

bool portFree(uint16_t port) {
    RawSocket s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeRawSocket(s);
    return ok;
}

TEST(UnloadTest, UnloadingTheLibraryEndsALiveEngine) {
    const Library library = load(KUVO_LIBRARY_PATH);
    ASSERT_NE(library, nullptr) << KUVO_LIBRARY_PATH;
    auto init = reinterpret_cast<uint64_t (*)(uint16_t)>(symbol(library, "Kuvoinit"));
    ASSERT_NE(init, nullptr);
    const uint64_t s = init(0);
    ASSERT_NE(s, ~uint64_t(0));
    sockaddr_in6 a{};
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(RawSocket(s), reinterpret_cast<sockaddr*>(&a), &length), 0);
    const uint16_t port = ntohs(a.sin6_port);
    ASSERT_FALSE(portFree(port));

    unload(library);   // a hang here fails the test by its time-out
    EXPECT_TRUE(portFree(port)) << "the engine's socket outlived the library";
}

}  // namespace
}  // namespace kuvo::test
