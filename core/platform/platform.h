// The platform contract of the Kuvo core: sockets, readiness, the mutex, the
// receiver thread, the clock, thread names, random bytes and the per-thread
// socket error slot. One folder of implementation files is built per system
// (posix/, which is Linux's; win/), beside the shared ones here; no other
// file of the core includes a socket or thread header.
//
// Error codes use the Windows Sockets numbering on every system, so callers
// see the same numbers everywhere (see the kError constants).
#ifndef KUVO_PLATFORM_H
#define KUVO_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread_safety.h"

namespace kuvo {

using SocketHandle = uint64_t;
constexpr SocketHandle invalidSocket = ~SocketHandle(0);

// A peer or local address: 16 IPv6 address bytes in network order (IPv4 in
// the mapped form ::ffff:a.b.c.d) and a port in host order.
struct Endpoint {
    uint8_t address[16];
    uint16_t port;
};

namespace platform {

// Socket error codes, Windows Sockets numbering.
enum : int {
    kErrorNoMemory = 8,
    kErrorInterrupted = 10004,
    kErrorAccess = 10013,
    kErrorInvalid = 10022,
    kErrorTooManyFiles = 10024,
    kErrorWouldBlock = 10035,
    kErrorInProgress = 10036,
    kErrorNotSocket = 10038,
    kErrorMessageSize = 10040,
    kErrorOperationNotSupported = 10045,
    kErrorAddressFamily = 10047,
    kErrorAddressInUse = 10048,
    kErrorAddressUnavailable = 10049,
    kErrorNetworkUnreachable = 10051,
    kErrorConnectionReset = 10054,
    kErrorNoBuffers = 10055,
    kErrorTimedOut = 10060,
    kErrorConnectionRefused = 10061,
    kErrorHostUnreachable = 10065,
    kErrorNotInitialised = 10093,
};

// The calling thread's last socket error. Every failing call below sets it.
int lastError();
void setLastError(int code);

// Starts and stops the socket library (a no-op pair on POSIX).
bool startup();
void cleanup();

// A non-blocking-capable AF_INET6 UDP socket, never inherited by child
// processes. invalidSocket on failure.
SocketHandle openUdpSocket();

// Socket options of a UDP socket; false on failure.
bool setNonBlocking(SocketHandle s);
bool setV6Only(SocketHandle s, bool on);
bool setReceiveBuffer(SocketHandle s, int bytes);
// The receive buffer the system granted, in bytes as the system reports it;
// 0 when it cannot be read.
uint64_t receiveBufferBytes(SocketHandle s);
// Keeps the socket's port its own: no other socket may bind it while this one
// is open, whatever options the other sets (Windows: SO_EXCLUSIVEADDRUSE;
// POSIX: the default without SO_REUSEADDR, so nothing to set).
bool setExclusiveAddress(SocketHandle s);
bool bindSocket(SocketHandle s, const Endpoint& local);

// Group and broadcast options (posix/groups.cpp, win/groups.cpp).
// Lets sockets that all ask for it bind one port, before bind: every such
// socket receives the port's multicast and broadcast datagrams, and the system
// gives each unicast datagram to one of them (POSIX: SO_REUSEADDR and
// SO_REUSEPORT; Windows: SO_REUSEADDR).
bool setSharedAddress(SocketHandle s);
bool setBroadcast(SocketHandle s, bool on);
// Hop limit and loopback of multicast sends, to IPv4 and IPv6 groups alike.
bool setMulticastHops(SocketHandle s, int hops);
bool setMulticastLoopback(SocketHandle s, bool on);
// A socket receives the datagrams of the groups it joined itself, not those
// of groups other sockets on its port joined (Linux's default otherwise).
// Best effort: a no-op where that is already the rule.
void receiveOwnGroupsOnly(SocketHandle s);
// Joins or leaves a multicast group (16 address bytes, IPv4 groups mapped) on
// the interface that holds the local address `interfaceAddress` (16 bytes,
// IPv4 mapped), or with null on the interface the system picks. No interface
// with that address: kErrorAddressUnavailable. Joining a group twice fails
// with kErrorAddressInUse, leaving one never joined with
// kErrorAddressUnavailable.
bool joinGroup(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress);
bool leaveGroup(SocketHandle s, const uint8_t group[16], const uint8_t* interfaceAddress);

// The local port of a bound AF_INET or AF_INET6 socket; false when the address
// cannot be read or has another family.
bool localPort(SocketHandle s, uint16_t& port);

void shutdownReceive(SocketHandle s);
// Shuts the socket down both ways, discards what is still queued and closes it.
void closeDiscarding(SocketHandle s);

// Sends one datagram; returns the bytes taken or -1 (error in lastError()).
long sendDatagram(SocketHandle s, const void* data, size_t length, const Endpoint& to);

// One datagram to send, gathered from up to three byte ranges (a fragment's
// payload, its padding and its trailer); unused ranges have length 0.
struct OutgoingDatagram {
    struct Range {
        const void* data;
        size_t length;
    };
    Range ranges[3];
    size_t length() const { return ranges[0].length + ranges[1].length + ranges[2].length; }
};

// How a run of datagrams reaches the system, fastest first: one call with
// segmentation offload (the system cuts one buffer into equal datagrams),
// one call that hands over many datagrams, one call per datagram. The bytes
// and order of the datagrams on the wire are the same on every path.
enum class SendPath { Segmented, Multiple, Single };

// The most datagrams one sendDatagrams call takes: 62 fragments of 1043
// bytes fit the 65507 bytes of one segmented IPv4 send.
constexpr size_t kMaxSendBatch = 62;

// Sends up to kMaxSendBatch datagrams to one destination, in order, starting
// on `path`. Segmentation is used only when every datagram but the last has
// the length of the first and the last is not longer. A path the system
// refuses (not built, not supported for this route) is left for the next
// one, the same datagrams go that way, and `path` keeps the step down so the
// caller's later calls start there. Returns the number of datagrams the
// system took, counted from the first (1 to count), or -1 with lastError()
// set when it took none (kErrorWouldBlock: the send buffer is full).
long sendDatagrams(SocketHandle s, const OutgoingDatagram* datagrams, size_t count, const Endpoint& to,
                   SendPath& path);

// Reads one datagram into buf. Returns its full length, which exceeds
// `capacity` when the datagram was longer than the buffer (then only
// `capacity` bytes were stored), or -1 with lastError() set: kErrorWouldBlock
// when nothing is waiting.
long receiveDatagram(SocketHandle s, void* buf, size_t capacity, Endpoint& from);

// One read of a batch: `data` points at the caller's buffer of the batch's
// capacity; `length` is the read's full length, which exceeds that capacity
// when the datagram was longer (then only the start was stored). A coalesced
// read (see enableCoalescedReads) holds several datagrams of one sender back
// to back: `segmentSize` is the length of each but the last, which may be
// shorter; 0 for a read of one datagram.
struct DatagramSlot {
    uint8_t* data;
    long length;
    Endpoint from;
    uint32_t segmentSize = 0;
};

// A read buffer that can take any read, coalesced ones included: the most a
// UDP datagram carries.
constexpr size_t kLargestRead = 65536;

// One of the caller's buffers of a scatter read.
struct ReadPart {
    void* data;
    size_t length;
};

// One read of a scatter batch: the caller's buffers in order, and what the
// read set: `read.length`, `read.from` and `read.segmentSize` as
// receiveBatch sets them (`read.data` is the caller's). The length exceeds
// the parts' total when the read was cut.
struct ScatterRead {
    const ReadPart* parts;
    size_t partCount;
    DatagramSlot read;
};

// True where receiveScattered reads; elsewhere every read goes to one buffer.
bool scatterReadsWork();

// Reads up to `count` datagrams or coalesced reads that are waiting on the
// socket, each into its own parts (a scatter read), without waiting for
// more. Returns the number read, or -1 with lastError() set when the first
// read fails (kErrorWouldBlock when nothing is waiting); `kernelDrops` as
// for receiveBatch.
int receiveScattered(SocketHandle s, ScatterRead* reads, int count, int64_t& kernelDrops);

// Reads up to `count` datagrams that are waiting on the socket, without
// waiting for more. Returns the number read, or -1 with lastError() set when
// the first read fails (kErrorWouldBlock when nothing is waiting). Where the
// system reports it, `kernelDrops` is set to the socket's running count of
// datagrams the system dropped for lack of receive buffer, as of the last
// datagram read; elsewhere it is left as it was.
int receiveBatch(SocketHandle s, DatagramSlot* slots, int count, size_t capacity, int64_t& kernelDrops);

// The socket's running count of datagrams the system dropped for lack of
// receive buffer, as of now (receiveBatch learns of drops only with the next
// datagram read); -1 where the system cannot tell.
int64_t receiveDropCount(SocketHandle s);

// Asks the system to report its drop count with every read (see
// receiveBatch); false where it cannot.
bool reportKernelDrops(SocketHandle s);

// Asks the system to join equal-size datagrams of one sender into one read
// (Linux UDP_GRO), which receiveBatch reports with their segment size; false
// where it cannot. Every read buffer of such a socket must hold kLargestRead
// bytes, or a coalesced read is cut.
bool enableCoalescedReads(SocketHandle s);

// Takes the page faults of a fresh buffer range in one step, ahead of the
// writes that would take them one page at a time. The range must lie in
// memory the caller owns; the pages it shares with neighbouring memory are
// made present too, their contents unchanged. A hint that may do nothing.
void prefaultForWriting(void* start, size_t length);

// Waits at most `microseconds` for the socket to accept a datagram.
void waitWritable(SocketHandle s, long microseconds);

// True when a datagram waits to be read on the socket now.
bool datagramWaiting(SocketHandle s);

// Address texts: numeric AF_INET6 conversion; false when the text is no
// address. formatAddress writes the standard text (at most 63 characters and
// a terminating zero) into out[64].
bool parseAddress(const char* text, uint8_t address[16]);
void formatAddress(const uint8_t address[16], char out[64]);

// Zero-filled memory straight from the system, for large message buffers: a
// page costs memory only once it is written, and the block never comes from
// the allocator's heap (which would have to zero all of it). Null when the
// system refuses.
void* reserveZeroed(size_t bytes);
void releaseReserved(void* block, size_t bytes);
// The machine's physical memory in bytes; 0 when unknown.
uint64_t physicalMemoryBytes();
// Hands memory that the allocator keeps free back to the system.
void returnFreeMemory();

// The wake pair: a connected pair of sockets whose receiving end is
// non-blocking and can be waited on like the UDP sockets.
bool createWakePair(SocketHandle& sender, SocketHandle& receiver);
void sendWakeByte(SocketHandle sender);
void drainWakeBytes(SocketHandle receiver);
void closeWakeSocket(SocketHandle s);

// One socket that a readiness wait found ready.
struct WaitItem {
    SocketHandle socket;
    bool readable;
    bool failed;   // the socket itself is unusable
};

// The sockets the receiver thread waits on, kept between waits so that a
// wait costs what the ready sockets cost, not what the watched ones do.
class Poller {
public:
    Poller() = default;
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool create();
    void destroy();
    bool exists() const { return handle_ != nullptr; }
    bool add(SocketHandle s);
    void remove(SocketHandle s);

    // Waits until a member is readable or failed, or until `timeoutSeconds`
    // have passed (+infinity: no limit). Fills `ready` with at most
    // `capacity` ready members and returns their number, 0 on time-out, -1
    // on failure.
    int wait(WaitItem* ready, size_t capacity, double timeoutSeconds);

private:
    void* handle_ = nullptr;
};

// The one mutex of the engine. lock() may fail (then the lock is not held).
class KUVO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool create();
    void destroy();
    bool exists() const { return handle_ != nullptr; }
    bool lock() KUVO_TRY_ACQUIRE(true);
    void unlock() KUVO_RELEASE();

private:
    friend class Condition;
    void* handle_ = nullptr;
};

// A condition to wait on under the engine's mutex: threads that wait for
// messages sleep on it, and whoever queues a message or ends the waits wakes
// them all.
class Condition {
public:
    Condition() = default;
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    bool create();
    void destroy();
    bool exists() const { return handle_ != nullptr; }
    // With `held` locked by the caller: releases it, sleeps until notifyAll
    // or until `seconds` have passed (+infinity: no limit), and locks it
    // again. May return early; callers test their condition in a loop.
    void waitFor(Mutex& held, double seconds) KUVO_REQUIRES(held);
    void notifyAll();

private:
    void* handle_ = nullptr;
};

// A joinable thread.
class Thread {
public:
    enum class Wait { Ended, TimedOut, Failed };

    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool start(void (*entry)(void*), void* argument);
    bool exists() const { return handle_ != nullptr; }
    // Waits up to `milliseconds` for the thread to end; an ended thread is
    // joined and its handle released.
    Wait waitFor(int milliseconds);
    // Gives the thread a name for debuggers and system tools.
    void setName(const char* name);
    // Releases the handle of a thread that has ended (or detaches it).
    void close();

private:
    void* handle_ = nullptr;
};

// Names the calling thread, unless it is the process's main thread (whose
// name is the process's name on some systems).
void nameCallingThread(const char* name);

// System time in seconds since 1601-01-01 00:00 UTC.
double systemTime();

// Lets another ready thread run on this processor.
void yieldThread();

// Seconds on a clock that only moves forward, for time-outs; not affected by
// the test seam's clock.
double steadyTime();

// Cryptographically random bytes (falls back to time and address entropy).
void randomBytes(void* out, size_t length);

// Test seam: lets tests drive states the platform rarely reaches. All flags
// are off in production; tests set and reset them.
struct TestSeam {
    std::atomic<bool> failStartup{false};         // startup() fails
    std::atomic<bool> failMutex{false};           // Mutex::create() fails
    std::atomic<bool> failWakePair{false};        // createWakePair() fails
    std::atomic<bool> failThreadStart{false};     // Thread::start() fails
    std::atomic<int> failWaits{0};                // the next N Poller::wait() calls fail
    std::atomic<double (*)()> clock{nullptr};     // replaces systemTime()
    std::atomic<bool> refuseSegmentation{false};  // segmented sends fail as on a system without them
    std::atomic<bool> refuseMultiple{false};      // many-datagram sends fail likewise
    std::atomic<int> sendsBlocked{0};             // the next N sendDatagrams calls find the buffer full
    std::atomic<int> sendBatchLimit{0};           // > 0: sendDatagrams takes at most this many
    std::atomic<uint64_t> sendsByPath[3]{};       // sendDatagrams calls that sent, by SendPath
    std::atomic<uint64_t> coalescedReads{0};      // reads that held several datagrams
    std::atomic<int> receiveBufferCap{0};         // > 0: sockets ask for at most this receive buffer
    // Decides the fate of every datagram this process sends while set (on
    // any thread): sent, dropped, sent twice, or held back until the next
    // one has gone (one at a time). Sends then go one datagram per call.
    enum class Fate { Send, Drop, Duplicate, Delay };
    std::atomic<Fate (*)(const uint8_t* bytes, size_t length)> sendFilter{nullptr};
};
TestSeam& testSeam();

}  // namespace platform
}  // namespace kuvo

#endif  // KUVO_PLATFORM_H
