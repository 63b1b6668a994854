/* Kuvo: the public C interface of the core library.
 *
 * One engine per process owns every socket. The first call of any function
 * below except lastSocketError and releaseUDP creates it; releaseUDP destroys
 * it with every socket and every queued message.
 *
 * Socket handles are 64-bit; all bits set is the invalid handle. Ports are in
 * host byte order. Address texts are numeric IPv4 ("10.0.0.7") or IPv6
 * ("fe80::1") texts; no name is resolved.
 *
 * Threads. Any host thread may call any function below at the same time as
 * others, on the same socket or on different ones, with one exception:
 * releaseUDP must not overlap any call other than Kuvowait. Two threads whose
 * first calls meet share one engine. The engine's own receiver thread reads
 * the sockets; no call waits for datagrams to arrive except Kuvowait.
 * Calls that block:
 *  - the first call, while the receiver thread starts;
 *  - Kuvowait, up to its time-out;
 *  - the close functions, up to 2 seconds for the receiver thread to close
 *    the socket, and up to 3 seconds for the repair of what the socket sent
 *    to a Kuvo receiver;
 *  - Kuvosend and KuvosendBytes of a fragmented message to a Kuvo receiver,
 *    while they wait for the receiver's credit (a receiver that stops
 *    answering ends the wait within about a second; so does the thread's
 *    interrupt check, KuvoSetInterruptCheck);
 *  - releaseUDP, up to 3 seconds for repairs, then until every Kuvowait has
 *    returned.
 * releaseUDP from another thread ends every Kuvowait: each returns 0 with
 * every queued[i] 0.
 * Kuvorecv takes its messages off the queue before it calls the callbacks,
 * and calls them on the calling thread with no lock held: a callback may
 * call any function here except releaseUDP (the engine that calls it would
 * be destroyed under it), including Kuvorecv and Kuvowait. An exception
 * thrown by a callback ends Kuvorecv, which returns false and frees the
 * messages it took; a longjmp out of a callback leaks them. The messages a
 * callback refuses are dropped with the rest of the call's batch.
 */
#ifndef KUVO_H
#define KUVO_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KUVO_BUILDING)
#    define KUVO_API __declspec(dllexport)
#  elif defined(KUVO_STATIC)
#    define KUVO_API
#  else
#    define KUVO_API __declspec(dllimport)
#  endif
#else
#  define KUVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks of Kuvorecv, called once each per delivered message, in the order
 * address, port, data. `index` counts the messages of this call from 0;
 * `remaining` is the number taken by this call and not yet delivered, the
 * current one included. The texts and bytes stay valid during the call only;
 * message bytes are followed by one zero byte. Return false to stop. */
typedef bool (*DataCallback)(const char* data, uint32_t length, uint32_t index,
                             uint32_t remaining, void* userValue);
typedef bool (*AddressCallback)(const char* text, uint64_t length, uint32_t index,
                                uint32_t remaining, void* userValue);
typedef bool (*PortCallback)(uint16_t port, uint32_t index, uint32_t remaining,
                             void* userValue);

/* Opens a dual-stack UDP socket bound to `port` on every local address.
 * Returns its handle, or all bits set on failure (see lastSocketError). */
KUVO_API uint64_t Kuvoinit(uint16_t port);

/* Options of a socket, for KuvoinitWith. Fill them with KuvoDefaultOptions,
 * then change what you need: `size` tells the library which fields the
 * caller knows, so that later versions can add fields at the end. */
typedef struct KuvoOptions {
    uint64_t size;              /* sizeof(KuvoOptions) */
    uint64_t recovery;          /* 1 (default): flow control and repair of fragmented
                                   messages between Kuvo peers; 0: fire and forget */
    uint64_t sharePort;         /* 1: sockets that all ask for it may bind one port, and
                                   each receives the port's multicast and broadcast
                                   datagrams (any program's socket that asks may join
                                   in, and may take unicast datagrams sent to the port);
                                   0 (default): the port is this socket's alone */
    uint64_t broadcast;         /* 1: sends to broadcast addresses are allowed; 0 (default) */
    int64_t  multicastTtl;      /* hop limit of multicast sends, 0-255; -1 (default): the system's */
    int64_t  multicastLoopback; /* 1 or 0: this host's members do or do not receive this
                                   socket's multicast sends; -1 (default): the system's */
} KuvoOptions;

/* Writes the default options (what Kuvoinit uses) to *options, if not null. */
KUVO_API void KuvoDefaultOptions(KuvoOptions* options);

/* Kuvoinit with options (null: the defaults). A `size` the library does not
 * know or a value out of range fails with error 10022. */
KUVO_API uint64_t KuvoinitWith(uint16_t port, const KuvoOptions* options);

/* The close functions drop the socket's queued messages at once and return
 * once the socket is closed, so that its port can be bound again at once
 * (the receiver thread closes it within milliseconds; a close waits at most
 * 2 seconds for that). Without a running receiver thread they return at
 * once: a registered socket then stays open until releaseUDP. A socket
 * opened while no receiver thread could start is known to none of them;
 * releaseUDP closes it. */

/* Closes one socket: 1 when the engine knew it, else 0. */
KUVO_API int Kuvoclose(uint64_t socketHandle);

/* Closes the socket bound to `port`: 1, or 0 when none is. */
KUVO_API int KuvoclosePort(int port);

/* Closes every socket: 0 when accepted, -1 when refused (receiver thread
 * not running; the sockets it has not adopted yet are closed all the same). */
KUVO_API int KuvocloseALL(void);

/* Sends a zero-terminated text as one message. Returns its length or -1. */
KUVO_API int Kuvosend(uint64_t socketHandle, const char* ip, int port, const char* text);

/* Sends `length` bytes as one message; longer than 1000 bytes it travels in
 * fragments. Returns `length`, or -1 when any part could not be sent. */
KUVO_API int KuvosendBytes(uint64_t socketHandle, const char* ip, int port,
                           const char* data, int length);

/* Sends `length` bytes (0 to 65507) as exactly one datagram, as they are:
 * no marker, no fragments, for devices and programs that expect a datagram
 * of their own layout. Returns `length`, or -1 (longer than 65507 bytes:
 * error 10040). Sends to a broadcast address need the socket's broadcast
 * option (KuvoOptions). */
KUVO_API int KuvosendDatagram(uint64_t socketHandle, const char* ip, int port,
                              const char* data, int length);

/* Joins (Kuvojoin) or leaves (Kuvoleave) the multicast group with the address
 * text `group` (IPv4 "239.255.42.99" or IPv6 "ff15::1"), on the interface
 * that holds the local address text `interfaceAddress`, or, when that is null
 * or empty, on the interface the system picks. The socket then also receives
 * the group's datagrams sent to its port. Returns 0, or -1 with the error:
 * 10022 for a group text that is no multicast address, 10049 for an
 * interface text that no interface holds and for leaving a group not joined,
 * 10048 for joining a group twice, 10038 for a handle the engine does not
 * hold. A failure leaves the socket as it was. */
KUVO_API int Kuvojoin(uint64_t socketHandle, const char* group, const char* interfaceAddress);
KUVO_API int Kuvoleave(uint64_t socketHandle, const char* group, const char* interfaceAddress);

/* Delivers up to `count` queued messages of the socket, oldest first
 * (UINT64_MAX: all). True unless the first message was refused. */
KUVO_API bool Kuvorecv(uint64_t socketHandle, uint64_t count, DataCallback onData,
                       AddressCallback onAddress, PortCallback onPort, void* userValue);

/* Counters of one socket since it was opened. All fields 64-bit so that every
 * language can mirror the layout without padding rules. */
typedef struct KuvoStats {
    uint64_t open;               /* 1 when the engine holds the handle, else 0 (and every other field 0) */
    uint64_t port;               /* local port, 0 when not open */
    uint64_t queuedMessages;     /* complete messages waiting for Kuvorecv */
    uint64_t queuedBytes;        /* their bytes */
    uint64_t partialMessages;    /* messages with fragments still missing */
    uint64_t datagramsReceived;  /* datagrams read from the socket */
    uint64_t messagesReceived;   /* messages completed and queued */
    uint64_t messagesExpired;    /* partial messages freed because their fragments stopped coming */
    uint64_t datagramsDropped;   /* malformed, unknown length, duplicates */
    int64_t  kernelDrops;        /* datagrams the OS dropped for lack of receive buffer; -1 where not reported */
    uint64_t receiveBufferBytes; /* receive buffer the system granted */
    uint64_t messagesSent;
    uint64_t bytesSent;
    uint64_t sendFailures;
    uint64_t messagesEvicted;    /* partial messages evicted to keep the partial-message memory budget */
    uint64_t messagesDiscarded;  /* complete messages dropped because the delivery queue was at its cap */
    /* Flow control and repair between Kuvo peers; filled by KuvostatsSized. */
    uint64_t controlSent;            /* control datagrams sent: statuses, echoes, notices */
    uint64_t controlReceived;        /* valid control datagrams taken */
    uint64_t controlRejected;        /* 1024-byte datagrams that were no valid control for a live message */
    uint64_t fragmentsRequested;     /* missing fragments this socket asked its senders for */
    uint64_t fragmentsResent;        /* fragments this socket sent again */
    uint64_t repairsGivenUp;         /* messages whose repair was given up, sending or receiving */
    uint64_t creditWaitMicroseconds; /* time sends waited for the receiver's credit or first answer */
    uint64_t peerWindow;             /* credit the last receiver granted, in fragments; 0: none yet */
    uint64_t fallbacks;              /* sends that went on without feedback, as to any other receiver */
} KuvoStats;

/* Every field of KuvoStats in order, as X(type, name), for bindings and tools
 * that go through the counters without writing the list out again. */
#define KUVO_STATS_FIELDS(X)                                                          \
    X(uint64_t, open) X(uint64_t, port) X(uint64_t, queuedMessages)                   \
    X(uint64_t, queuedBytes) X(uint64_t, partialMessages) X(uint64_t, datagramsReceived) \
    X(uint64_t, messagesReceived) X(uint64_t, messagesExpired)                        \
    X(uint64_t, datagramsDropped) X(int64_t, kernelDrops) X(uint64_t, receiveBufferBytes) \
    X(uint64_t, messagesSent) X(uint64_t, bytesSent) X(uint64_t, sendFailures)        \
    X(uint64_t, messagesEvicted) X(uint64_t, messagesDiscarded) X(uint64_t, controlSent) \
    X(uint64_t, controlReceived) X(uint64_t, controlRejected)                         \
    X(uint64_t, fragmentsRequested) X(uint64_t, fragmentsResent)                      \
    X(uint64_t, repairsGivenUp) X(uint64_t, creditWaitMicroseconds)                   \
    X(uint64_t, peerWindow) X(uint64_t, fallbacks)

/* Fills the fields of *stats that callers built before recovery know (up to
 * messagesDiscarded) for one handle. Returns 1 when the engine holds the
 * handle, 0 when it does not (stats zeroed, open = 0), -1 when stats is null. */
KUVO_API int Kuvostats(uint64_t socketHandle, KuvoStats* stats);

/* Kuvostats for a KuvoStats of `size` bytes (sizeof(KuvoStats) of the
 * caller's header): fills the fields that fit, so that later versions can
 * add fields at the end. */
KUVO_API int KuvostatsSized(uint64_t socketHandle, KuvoStats* stats, uint64_t size);

/* Gives the calling thread an interrupt check for its later calls (null
 * clears it): a send that waits for a Kuvo receiver's credit calls it every
 * few milliseconds and ends, returning -1 with error 10004, when it returns
 * false. The check must not throw. */
KUVO_API void KuvoSetInterruptCheck(bool (*keepGoing)(void* userValue), void* userValue);

/* Waits until at least one of the `count` handles has a complete message
 * queued, or until `timeoutSeconds` have passed (0: only looks; +INFINITY: no
 * limit). Writes the number of queued messages of each handle to queued[i]
 * (0 for a handle the engine does not hold). Returns the number of handles
 * with at least one message (0 on time-out, or when releaseUDP/KuvocloseALL
 * from another thread ended the wait: then every queued[i] is 0), or -1 when
 * the arguments are invalid (null pointers with count > 0, negative or NaN
 * timeout). A host that must notice interrupts (Ctrl-C) calls it in short
 * slices. A wait also ends, with zeros, as soon as the engine holds none of
 * the handles: nothing can arrive for them any more. */
KUVO_API int Kuvowait(const uint64_t* handles, uint32_t count, double timeoutSeconds,
                      uint64_t* queued);

/* The calling thread's last socket error code (Windows Sockets numbering). */
KUVO_API int lastSocketError(void);

/* Destroys the engine, if any: closes every socket, drops every message. */
KUVO_API void releaseUDP(void);

#ifdef __cplusplus
}
#endif

#endif /* KUVO_H */
