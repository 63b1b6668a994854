"""Kuvo sockets: sending and receiving values on the core library's engine."""

import contextlib
import ctypes
import functools
import ipaddress
import math
import threading
import time
import warnings
from typing import Any, Dict, Iterator, List, NamedTuple, Optional

import numpy as np

from . import _library
from ._callbacks import CALLBACKS as _CALLBACKS, delivery as _delivery, interruptible as _interruptible
from ._decode import StreamError, decode_buffer
from ._encode import raw_body, raw_size, stream_parts
from ._format import RAW_MARKER, STREAM_MARKER

# The core's message length is a C int.
MAX_MESSAGE = 2**31 - 1
# The most one datagram carries over IPv4 and IPv6 alike (send_datagram).
MAX_DATAGRAM = 65507
# A longer message goes in fragments; only such a send may wait for a slow
# Kuvo receiver.
WHOLE_MESSAGE = 1000
# Waits are cut into slices this long so that Ctrl-C is noticed.
WAIT_SLICE = 0.1
# Calls into the core are made one at a time under this lock (Kuvorecv hands
# its messages to one shared collector), except Kuvowait and the sends: a
# send may wait long for a slow Kuvo receiver, and the core lets sends run
# beside its other calls. A socket's close waits for its own sends to end.
_calls = threading.RLock()  # re-entrant: a collected Socket may close inside a call


class KuvoWarning(UserWarning):
    """A received message that could not be turned into its value."""


class Message(NamedTuple):
    """One received message.

    value: the value sent (a marked message) or the message's bytes (an
    unmarked one, or a marked one that holds no valid value).
    address, port: the sender.
    raw: the message's bytes as received, marker included (read-only; the
    value's NumPy arrays share this memory).
    """
    value: Any
    address: str
    port: int
    raw: memoryview


def _check_port(port: Any, what: str) -> int:
    if isinstance(port, bool) or not isinstance(port, (int, np.integer)) or not 0 <= port <= 65535:
        raise ValueError(f"{what} must be an integer from 0 to 65535, not {port!r}")
    return int(port)


@functools.lru_cache(maxsize=64)  # senders mostly repeat a few hosts
def _address_text(host: str) -> bytes:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"host {host!r} is no numeric IPv4 or IPv6 address (names are not resolved)") from None
    return host.encode("ascii")


def _check_host(host: Any) -> bytes:
    if not isinstance(host, str):
        raise TypeError(f"host must be a numeric IPv4 or IPv6 address text, not {type(host).__name__}")
    return _address_text(host)


def _message_value(buf: bytearray) -> Any:
    """What a message means: its marker decides (0x00 'S' a value stream,
    0x00 '8' raw int8 bytes, anything else plain bytes)."""
    n = len(buf)
    if n >= 2 and buf[n - 2] == 0:
        if buf[n - 1] == ord("8"):
            return np.frombuffer(buf, np.int8, n - 2) if n > 2 else np.empty(0, np.int8)
        if buf[n - 1] == ord("S") and n >= 3:
            return decode_buffer(buf, n - 2)
    return bytes(buf)


def _options(recovery: bool, share_port: bool, broadcast: bool,
             multicast_ttl: Optional[int], multicast_loopback: Optional[bool]) -> "_library.KuvoOptions":
    options = _library.KuvoOptions()
    options.size = ctypes.sizeof(options)
    for name, flag in (("recovery", recovery), ("share_port", share_port), ("broadcast", broadcast)):
        if not isinstance(flag, (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False, not {flag!r}")
    options.recovery, options.sharePort, options.broadcast = int(recovery), int(share_port), int(broadcast)
    if multicast_ttl is None:
        options.multicastTtl = -1
    elif isinstance(multicast_ttl, bool) or not isinstance(multicast_ttl, (int, np.integer)) \
            or not 0 <= multicast_ttl <= 255:
        raise ValueError(f"multicast_ttl must be an integer from 0 to 255 or None, not {multicast_ttl!r}")
    else:
        options.multicastTtl = int(multicast_ttl)
    if multicast_loopback is None:
        options.multicastLoopback = -1
    elif not isinstance(multicast_loopback, (bool, np.bool_)):
        raise TypeError(f"multicast_loopback must be True, False or None, not {multicast_loopback!r}")
    else:
        options.multicastLoopback = int(multicast_loopback)
    return options


class Socket:
    """A UDP socket of the Kuvo engine, bound to `port` on every local
    address (0: a free port chosen by the system, see `.port`).

    recovery: flow control and repair of fragmented values between Kuvo
    peers (False: every fragment is sent once, fire and forget).
    share_port: sockets that all ask for it may bind one port, so that
    several programs receive one multicast group or broadcast on it (any
    program that asks may then bind it too; each unicast datagram goes to one
    of the sharing sockets).
    broadcast: sends to broadcast addresses are allowed.
    multicast_ttl, multicast_loopback: settings of multicast sends (None:
    the system's).

    Usable as a context manager; iterating it waits for and yields messages.
    """

    def __init__(self, port: int = 0, *, recovery: bool = True, share_port: bool = False,
                 broadcast: bool = False, multicast_ttl: Optional[int] = None,
                 multicast_loopback: Optional[bool] = None) -> None:
        port = _check_port(port, "port")
        options = _options(recovery, share_port, broadcast, multicast_ttl, multicast_loopback)
        self._lib = _library.load()
        self._handle: Optional[int] = None
        self._state = threading.Condition(threading.Lock())
        self._senders = 0  # sends under way on this socket
        with _calls:
            handle = self._lib.KuvoinitWith(port, ctypes.byref(options))
            code = self._lib.lastSocketError()
        if handle == _library.INVALID_HANDLE:
            raise OSError(code, f"cannot open a Kuvo socket on port {port} (socket error {code})")
        self._handle = handle
        self._port = port

    # Lifetime -----------------------------------------------------------
    @property
    def handle(self) -> int:
        """The engine's handle of this socket; ValueError once closed."""
        if self._handle is None:
            raise ValueError("the Kuvo socket is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def port(self) -> int:
        """The local port (the one the system chose when opened with 0)."""
        if self._port == 0:
            self._port = int(self.stats()["port"])
        return self._port

    def close(self) -> None:
        """Closes the socket and returns once its port is free; its queued
        messages are dropped. Idempotent."""
        state = getattr(self, "_state", None)
        if state is None or self._handle is None:
            return
        with state:
            while self._senders:
                state.wait()
            handle, self._handle = self._handle, None
        if handle is not None:
            with _calls:
                self._lib.Kuvoclose(handle)

    @contextlib.contextmanager
    def _sending(self) -> Iterator[int]:
        """The handle, held open for one send: close() waits for the send."""
        with self._state:
            handle = self.handle
            self._senders += 1
        try:
            yield handle
        finally:
            with self._state:
                self._senders -= 1
                if not self._senders:
                    self._state.notify_all()

    def __enter__(self) -> "Socket":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"port {self._port or '?'}"
        return f"<kuvo.Socket {state}>"

    # Sending ------------------------------------------------------------
    def send(self, host: str, port: int, value: Any) -> int:
        """Sends a value the way MATLAB's Kuvosend does: an int8 vector,
        scalar or empty array (by its MATLAB shape; or bytes) as raw bytes
        marked '8', anything else as MATLAB's byte stream marked 'S'. Returns
        the bytes sent, marker included. Raises OSError when the send fails,
        TypeError or ValueError (before sending anything) for a value, host or
        port that cannot be used. A fragmented value goes no faster than a
        Kuvo receiver takes it in; Ctrl-C ends such a wait on the main thread
        with KeyboardInterrupt (under Python's own SIGINT handler), the value
        unfinished.
        """
        target = self._target(host, port)
        size = raw_size(value)
        if size is not None:
            _check_length(size + len(RAW_MARKER))
            payload = _raw_payload(raw_body(value))
        else:
            stream = stream_parts(value)
            _check_length(stream.size + len(STREAM_MARKER))
            payload = stream.output(STREAM_MARKER)
        return self._send(target, payload)

    def send_bytes(self, host: str, port: int, data: bytes) -> int:
        """Sends bytes as they are, without a marker, as any other program of
        Kuvo's datagram format would. Returns the byte count; OSError on failure.
        Waits for a slow Kuvo receiver as send() does."""
        target = self._target(host, port)
        if not isinstance(data, bytes):
            _check_length(memoryview(data).nbytes)
            data = bytes(data)
        return self._send(target, data)

    def send_datagram(self, host: str, port: int, data: Any) -> int:
        """Sends exactly one datagram of the bytes of `data`, with no marker
        and no fragments, for devices and programs that expect a layout of
        their own: bytes-like data as it is, a NumPy array of numbers or
        booleans as its elements in C order in the machine's byte order
        (numpy.float32([1.5, 2.5]) goes as 8 bytes; use .astype('>f4') for a
        big-endian device), a str as UTF-8. At most 65507 bytes. Returns the
        byte count; OSError on failure, TypeError or ValueError (before
        sending anything) for data, host or port that cannot be used."""
        target = self._target(host, port)
        payload = _datagram_bytes(data)
        address, port = target
        with self._sending() as handle:
            sent = self._lib.KuvosendDatagram(handle, address, port, payload, len(payload))
            code = self._lib.lastSocketError() if sent < 0 else 0
        if sent < 0:
            raise OSError(code, f"send to {address.decode()} port {port} failed (socket error {code})")
        return sent

    # Multicast ----------------------------------------------------------
    def join(self, group: str, interface: Optional[str] = None) -> None:
        """Joins the IPv4 or IPv6 multicast group: the socket then also
        receives the group's datagrams sent to its port. `interface` is a
        local address of the network interface to receive it on (None: the
        one the system picks). ValueError for a group that is no multicast
        address; OSError when the system refuses (no such interface, already
        a member)."""
        self._membership("Kuvojoin", group, interface)

    def leave(self, group: str, interface: Optional[str] = None) -> None:
        """Leaves a group joined with join() (same group and interface);
        OSError when the socket is not a member."""
        self._membership("Kuvoleave", group, interface)

    def _membership(self, name: str, group: str, interface: Optional[str]) -> None:
        address = _check_host(group)
        if not ipaddress.ip_address(group).is_multicast:
            raise ValueError(f"{group!r} is no multicast group address")
        local = None if interface is None else _check_host(interface)
        handle = self.handle
        change = _library.function(name)
        with _calls:
            failed = change(handle, address, local) != 0
            code = self._lib.lastSocketError() if failed else 0
        if failed:
            where = f" on the interface of {interface}" if interface else ""
            raise OSError(code, f"{name}: group {group}{where} failed (socket error {code})")

    def _target(self, host: str, port: int):
        self.handle  # ValueError once closed, before the value is built
        return _check_host(host), _check_port(port, "destination port")

    def _send(self, target, payload) -> int:
        address, port = target
        n = len(payload)
        _check_length(n)
        if isinstance(payload, bytearray) and n:
            pointer = ctypes.addressof((ctypes.c_char * n).from_buffer(payload))
        else:
            pointer = payload
        with self._sending() as handle, _interruptible(self._lib, n > WHOLE_MESSAGE):
            sent = self._lib.KuvosendBytes(handle, address, port, pointer, n)
            code = self._lib.lastSocketError() if sent < 0 else 0
        if sent < 0:
            raise OSError(code, f"send to {address.decode()} port {port} failed (socket error {code})")
        return sent

    # Receiving ----------------------------------------------------------
    def _take(self, count: Optional[int]) -> list:
        """Moves up to `count` queued messages (None: all) out of the engine."""
        limit = _library.ALL_MESSAGES if count is None else count
        with _calls:
            _delivery.clear()
            ok = self._lib.Kuvorecv(self.handle, limit, *_CALLBACKS, None)
            batch, _delivery.batch = _delivery.batch, []
        if not ok:
            raise MemoryError("not enough memory to take the received messages")
        return batch

    def recv(self, count: Optional[int] = None, timeout: float = 0.0) -> List[Message]:
        """Waits up to `timeout` seconds for a message, then takes up to
        `count` queued messages (None: all), oldest first. An empty list when
        none came in time."""
        if count is not None and (isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0):
            raise ValueError(f"count must be None or an integer >= 0, not {count!r}")
        _check_timeout(timeout)
        self.handle  # raises when closed
        if count == 0 or (timeout > 0 and not self.wait(timeout)):
            return []
        return [_message(*taken) for taken in self._take(count)]

    def wait(self, timeout: float = math.inf) -> bool:
        """Waits until a message is queued: True, or False when `timeout`
        seconds passed or the socket was closed. Ctrl-C interrupts it."""
        _check_timeout(timeout)
        kuvowait = _library.function("Kuvowait")
        handle = self._handle
        if handle is None:
            return False
        handles = (ctypes.c_uint64 * 1)(handle)
        queued = (ctypes.c_uint64 * 1)()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            step = max(0.0, min(left, WAIT_SLICE))
            started = time.monotonic()
            if kuvowait(handles, 1, step, queued) > 0:
                return True
            if left <= WAIT_SLICE or self.closed:
                return False
            # An early empty return means the engine let go of the socket.
            if time.monotonic() - started < step / 2 and not _read_stats(handle, _library.KuvoStats()):
                return False

    def __iter__(self) -> Iterator[Message]:
        """Waits for messages and yields them until the socket is closed."""
        while self.wait():
            try:
                batch = self.recv()
            except ValueError:
                if self.closed:  # closed by another thread meanwhile
                    return
                raise
            yield from batch

    def stats(self) -> Dict[str, Any]:
        """The engine's counters of this socket (Kuvostats); kernelDrops is
        None where the system does not report it."""
        raw = _library.KuvoStats()
        _read_stats(self.handle, raw)
        stats: Dict[str, Any] = {name: getattr(raw, name) for name, _ in raw._fields_}
        stats["open"] = bool(stats["open"])
        if stats["kernelDrops"] < 0:
            stats["kernelDrops"] = None
        return stats


def _read_stats(handle: int, stats: "_library.KuvoStats") -> bool:
    """Fills `stats`; whether the engine holds the handle."""
    kuvostats = _library.function("KuvostatsSized")
    with _calls:
        return kuvostats(handle, ctypes.byref(stats), ctypes.sizeof(stats)) == 1


def _check_length(n: int) -> None:
    """Refuses a message the core cannot send, before it is built: a value
    near the limit would take gigabytes only to be refused."""
    if n > MAX_MESSAGE:
        raise ValueError(f"a message of {n} bytes exceeds Kuvo's limit of {MAX_MESSAGE} bytes")


def _datagram_bytes(data: Any) -> bytes:
    """The bytes of one raw datagram (see Socket.send_datagram)."""
    if isinstance(data, str):
        payload = data.encode("utf-8")
    elif isinstance(data, np.ndarray):
        if data.dtype.kind not in "biuf":
            raise TypeError(f"an array of dtype {data.dtype} has no raw bytes to send "
                            "(numbers and booleans only)")
        payload = np.ascontiguousarray(data).tobytes()
    elif isinstance(data, (bytes, bytearray, memoryview)):
        payload = bytes(data)
    else:
        raise TypeError(f"send_datagram takes bytes, a NumPy array or a str, not {type(data).__name__}")
    if len(payload) > MAX_DATAGRAM:
        raise ValueError(f"a datagram holds at most {MAX_DATAGRAM} bytes, not {len(payload)}")
    return payload


def _raw_payload(data: memoryview) -> bytearray:
    payload = bytearray(len(data) + 2)
    payload[:len(data)] = data
    payload[len(data):] = RAW_MARKER
    return payload


def _check_timeout(timeout: Any) -> None:
    if not isinstance(timeout, (int, float, np.integer, np.floating)) or isinstance(timeout, bool) \
            or math.isnan(timeout) or timeout < 0:
        raise ValueError(f"timeout must be a number of seconds >= 0, not {timeout!r}")


def _message(buf: bytearray, address: str, port: int) -> Message:
    try:
        value = _message_value(buf)
    except StreamError as error:
        warnings.warn(f"a message from {address} port {port} is marked as a value but holds "
                      f"none ({error}); it is returned as bytes", KuvoWarning, stacklevel=3)
        value = bytes(buf)
    return Message(value, address, port, memoryview(buf).toreadonly())
