// `kuvo send`: one file or standard input as one Kuvo message.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "kuvo.h"

namespace kuvo::cli {
namespace {

// The sends below take an int length, so input is capped at the largest int32_t.
constexpr size_t kLargestMessage = size_t(std::numeric_limits<int32_t>::max());
// The most one datagram carries over IPv4 and IPv6 alike (--raw).
constexpr size_t kLargestDatagram = 65507;

// Read as bytes, and not inherited by programs started meanwhile.
#if defined(_WIN32)
constexpr int kOpenFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
// O_CLOEXEC closes the descriptor in any program started through exec.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
#endif

// An open file descriptor, closed on every way out.
class InputFile {
public:
    // owned is false for standard input, so the destructor leaves that descriptor open. Copying is
    // deleted so an owned descriptor is closed only once.
    explicit InputFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~InputFile() {
        if (owned_ && fd_ >= 0) close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

enum class ReadOutcome { Ok, Failed, Interrupted };

// Reads the whole input, refusing more than one message can hold.
ReadOutcome readAll(const std::string& path, std::vector<char>& data, std::string& error) {
    const bool fromStdin = path == "-";
    const std::string name = fromStdin ? "standard input" : "'" + path + "'";
    InputFile input(fromStdin ? STDIN_FILENO : open(path.c_str(), kOpenFlags), !fromStdin);
    if (input.fd() < 0) {
        // Windows refuses to open a folder at all.
        std::error_code ignored;
        // On this path a failed open is checked for a folder to give a clearer message. Errors
        // from is_directory are ignored and fall through to the strerror text.
        if (!fromStdin && std::filesystem::is_directory(path, ignored)) {
            error = name + " is a folder";
            return ReadOutcome::Failed;
        }
        error = "cannot open " + name + ": " + std::strerror(errno);
        return ReadOutcome::Failed;
    }
    struct stat info {};
    // A failed fstat is not fatal; it only skips the folder check and the size hint. On POSIX,
    // opening a folder read-only can succeed, so S_ISDIR catches it here.
    if (fstat(input.fd(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            error = name + " is a folder";
            return ReadOutcome::Failed;
        }
        // Only a regular file within the cap gets a reserve, since pipes and terminals report no
        // useful size.
        if (S_ISREG(info.st_mode) && uint64_t(info.st_size) <= kLargestMessage) data.reserve(size_t(info.st_size));
    }

    constexpr size_t kChunk = 1 << 16;
    for (;;) {
        // Checked before each read. A read cut short by a signal fails with EINTR, loops back and
        // then sees stopSignal.
        if (stopSignal) return ReadOutcome::Interrupted;
        const size_t used = data.size();
        // The buffer grows by a whole 64 KiB chunk and is cut back to the bytes actually read.
        data.resize(used + kChunk);
        const ssize_t got = read(input.fd(), data.data() + used, kChunk);
        if (got < 0) {
            data.resize(used);
            if (errno == EINTR) continue;
            error = "cannot read " + name + ": " + std::strerror(errno);
            return ReadOutcome::Failed;
        }
        data.resize(used + size_t(got));
        if (got == 0) return ReadOutcome::Ok;
        // Checked after each chunk, so at most one chunk past the cap is held before the read
        // fails.
        if (data.size() > kLargestMessage) {
            error = name + " is larger than the largest message (" + std::to_string(kLargestMessage) + " bytes)";
            return ReadOutcome::Failed;
        }
    }
}

}  // namespace

int runSend(const SendOptions& options) {
    std::string address;
    std::string error;
    // The host is resolved before any input is read, so a bad host fails without consuming
    // standard input.
    if (!resolveHost(options.host, address, error)) {
        std::fprintf(stderr, "kuvo: %s\n", error.c_str());
        return kExitFailure;
    }

    std::vector<char> data;
    switch (readAll(options.file, data, error)) {
    case ReadOutcome::Ok: break;
    case ReadOutcome::Interrupted: return exitCodeForSignal(stopSignal);
    case ReadOutcome::Failed:
        std::fprintf(stderr, "kuvo: %s\n", error.c_str());
        return kExitFailure;
    }

    // Checked before a socket is opened, so an oversized --raw input opens nothing.
    if (options.raw && data.size() > kLargestDatagram) {
        std::fprintf(stderr, "kuvo: --raw sends one datagram of at most %zu bytes; the input has %zu\n",
                     kLargestDatagram, data.size());
        return kExitFailure;
    }
    // An empty input is only warned about and is still sent.
    if (data.empty()) {
        std::fprintf(stderr, "kuvo: warning: sending an empty message; Kuvo receivers ignore empty datagrams\n");
    }

    EngineScope engine;
    KuvoOptions socketOptions;
    KuvoDefaultOptions(&socketOptions);
    socketOptions.recovery = options.recovery ? 1 : 0;
    socketOptions.broadcast = options.broadcast ? 1 : 0;
    const uint64_t socket = KuvoinitWith(options.fromPort, &socketOptions);
    // An all-ones handle means the socket could not be opened.
    if (socket == ~uint64_t(0)) {
        const int code = lastSocketError();
        if (options.fromPort != 0) {
            std::fprintf(stderr, "kuvo: cannot open a UDP socket on port %u: %s\n", unsigned(options.fromPort),
                         socketErrorText(code).c_str());
        } else {
            std::fprintf(stderr, "kuvo: cannot open a UDP socket: %s\n", socketErrorText(code).c_str());
        }
        return kExitFailure;
    }

    // The cast cannot overflow, because readAll caps data at the largest int32_t.
    const int length = int(data.size());
    const int sent = options.raw ? KuvosendDatagram(socket, address.c_str(), options.port, data.data(), length)
                                 : KuvosendBytes(socket, address.c_str(), options.port, data.data(), length);
    // The socket error is read straight after the send, before printing.
    const int code = lastSocketError();
    // The count is printed even when the send falls short. The flush result is kept, and the
    // short-send failure is reported first.
    std::printf("%d\n", sent);
    const bool printed = std::fflush(stdout) == 0;
    if (sent != length) {
        // Kuvo keeps no reason for a failed send; the last socket error is
        // only a hint.
        std::fprintf(stderr, "kuvo: sending %d bytes to %s port %u failed (last %s)\n", length, address.c_str(),
                     unsigned(options.port), socketErrorText(code).c_str());
        return kExitFailure;
    }
    if (!printed) {
        std::fprintf(stderr, "kuvo: cannot write to standard output: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace kuvo::cli
