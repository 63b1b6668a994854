// A plain UDP program on loopback, for the gateway and Python tests: it sends
// datagrams without any Kuvo marker, prints the datagrams it receives, or
// plays a Kuvo receiver that never has room.
//
//   raw_peer send PORT HEX...             one datagram per HEX argument to
//                                         127.0.0.1:PORT, from one socket
//   raw_peer recv PORT COUNT TIMEOUT_MS   binds 127.0.0.1:PORT, prints "ready",
//                                         then one hex line per datagram, until
//                                         COUNT arrived or the time is up
//   raw_peer hold PORT TIMEOUT_MS         binds 127.0.0.1:PORT (0: a free one),
//                                         prints "ready PORT"; answers a Kuvo
//                                         sender's fragments with statuses that
//                                         grant no credit and report one more
//                                         fragment stored each time, 20 a
//                                         second, so its send waits; prints
//                                         "message COUNT" for each message and
//                                         "gone" when its sender gives it up
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recovery/control_format.h"
#include "recovery/id_tag.h"
#include "wire_format.h"

namespace {

namespace recovery = kuvo::recovery;
namespace wire = kuvo::wire;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool fromHex(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex == "-") return true;  // the empty datagram
  if (hex.size() % 2) return false;
  for (size_t k = 0; k < hex.size(); k += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(k, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

int sendAll(int port, int argc, char** argv) {
  Socket s;
  if (s.fd() < 0) return 1;
  const sockaddr_in to = loopback(port);
  for (int k = 0; k < argc; ++k) {
    std::vector<unsigned char> bytes;
    if (!fromHex(argv[k], bytes)) {
      std::fprintf(stderr, "raw_peer: not hex: %s\n", argv[k]);
      return 2;
    }
    if (::sendto(s.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(bytes.size())) {
      std::perror("raw_peer: sendto");
      return 1;
    }
  }
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&self), &len);
  std::printf("%d\n", ntohs(self.sin_port));
  return 0;
}

int receive(int port, int count, int timeoutMs) {
  Socket s;
  const sockaddr_in at = loopback(port);
  if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("raw_peer: bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<unsigned char> buffer(70000);
  for (int got = 0; got < count;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(s.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) continue;
    for (ssize_t k = 0; k < n; ++k) std::printf("%02x", buffer[k]);
    std::printf("\n");
    std::fflush(stdout);
    ++got;
  }
  return 0;
}

// The fragment count in a fragment's trailer: decimal digits for messages up
// to 10000 bytes, base64url above (whose length field then starts with 'A').
uint32_t fragmentCount(const unsigned char* datagram) {
  const char* digits = reinterpret_cast<const char*>(datagram) + wire::kCountField;
  const bool base64 = datagram[wire::kLengthField] == 'A';
  uint32_t count = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = base64 ? wire::base64Digit(digits[k]) : digits[k] - '0';
    if (digit < 0 || digit >= (base64 ? 64 : 10)) return 0;
    count = count * (base64 ? 64 : 10) + static_cast<uint32_t>(digit);
  }
  return count;
}

// The status for the message of a fragment: no credit, nothing stored. False
// for a fragment a Kuvo receiver does not answer (an id without the tag).
bool statusFor(const unsigned char* fragment, recovery::Control& status) {
  const std::string id(reinterpret_cast<const char*>(fragment) + wire::kIdField, recovery::kIdDigits);
  std::vector<unsigned char> idBytes;
  if (!recovery::hasTag(id.c_str()) || !fromHex(id, idBytes)) return false;
  status = recovery::Control{};
  status.type = recovery::ControlType::Status;
  status.window = 0;
  status.count = fragmentCount(fragment);
  std::copy(idBytes.begin(), idBytes.end(), status.id);
  return status.count >= 2;
}

using Clock = std::chrono::steady_clock;

// The message held by a receiver that hardly has room: the status that goes
// back, to whom, and when it goes again.
class Held {
 public:
  // A fragment starts or renews the hold (each one is answered); its
  // sender's notice that the message is gone ends it.
  void take(const unsigned char* datagram, ssize_t n, const sockaddr_in& from) {
    recovery::Control c;
    if (n == wire::kFragmentSize && statusFor(datagram, c)) {
      if (!active_ || !std::equal(c.id, c.id + 16, status_.id)) {
        std::printf("message %u\n", c.count);
        status_ = c;
      }
      active_ = true;
      sender_ = from;
      next_ = Clock::now();
    } else if (n > 0 && active_ && recovery::decodeControl(datagram, size_t(n), c) &&
               c.type == recovery::ControlType::Gone && std::equal(c.id, c.id + 16, status_.id)) {
      std::printf("gone\n");
      active_ = false;
    }
    std::fflush(stdout);
  }

  // Repeats the status while the message is held, each time with one more
  // fragment stored (never the last): the sender sees a receiver that is
  // slow but neither gone nor stuck.
  void answer(int fd) {
    const auto now = Clock::now();
    if (!active_ || now < next_) return;
    if (now >= nextStored_ && status_.cum + 2 < status_.count) {
      status_.seen = ++status_.cum;
      nextStored_ = now + std::chrono::milliseconds(50);
    }
    unsigned char bytes[recovery::kControlSize];
    recovery::encodeControl(status_, bytes);
    ::sendto(fd, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&sender_), sizeof sender_);
    next_ = Clock::now() + std::chrono::milliseconds(50);
  }

 private:
  recovery::Control status_;
  bool active_ = false;
  sockaddr_in sender_{};
  Clock::time_point next_{};
  Clock::time_point nextStored_{};
};

int hold(int port, int timeoutMs) {
  Socket s;
  const sockaddr_in at = loopback(port);
  sockaddr_in self{};
  socklen_t selfLength = sizeof self;
  if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&self), &selfLength) != 0) {
    std::perror("raw_peer: bind");
    return 1;
  }
  std::printf("ready %d\n", ntohs(self.sin_port));
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Held held;
  std::vector<unsigned char> buffer(70000);
  while (Clock::now() < deadline) {
    held.answer(s.fd());
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(s.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    held.take(buffer.data(), n, from);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "send") return sendAll(std::atoi(argv[2]), argc - 3, argv + 3);
  if (argc == 5 && std::string(argv[1]) == "recv")
    return receive(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "hold") return hold(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: raw_peer send PORT HEX... | raw_peer recv PORT COUNT TIMEOUT_MS | "
               "raw_peer hold PORT TIMEOUT_MS\n");
  return 2;
}
