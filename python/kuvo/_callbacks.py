"""What the core calls back into Python: the collector of one Kuvorecv
call, and the interrupt check of a send that waits for a slow receiver."""

import contextlib
import ctypes
import signal
import threading
from typing import Iterator, List

from . import _library


class _Delivery:
    """What the core hands over during one Kuvorecv call. The core calls back
    with the address, the port and the data of each message, in that order,
    on the calling thread; Kuvorecv calls are made one at a time (under
    _socket._calls), so one collector serves every socket."""

    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        self.batch: List[tuple] = []
        self.sender, self.port = "", 0


delivery = _Delivery()


def _on_address(text, length, index, remaining, user) -> bool:
    delivery.sender = ctypes.string_at(text, length).decode("ascii", "replace")
    return True


def _on_port(port, index, remaining, user) -> bool:
    delivery.port = port
    return True


def _on_data(data, length, index, remaining, user) -> bool:
    try:
        buf = bytearray(length)
    except MemoryError:
        return False  # the core stops delivering; what it took is lost
    if length:
        ctypes.memmove((ctypes.c_char * length).from_buffer(buf), data, length)
    delivery.batch.append((buf, delivery.sender, delivery.port))
    return True


CALLBACKS = (_library.DataCallback(_on_data), _library.AddressCallback(_on_address),
             _library.PortCallback(_on_port))


# Ctrl-C during a send that waits for a slow Kuvo receiver. The core asks
# _keep_sending every few milliseconds while it waits; no exception may pass
# through C, and user code should not run in the middle of a send.
# For the call, Python's own SIGINT handler gives way to one that only notes
# the signal; the check then says stop, and KeyboardInterrupt is raised once
# the core has returned. A handler of the program's own runs after the send,
# as after any other call into C.
_pending: List[BaseException] = []
_check_signals = ctypes.pythonapi.PyErr_CheckSignals
_check_signals.restype, _check_signals.argtypes = ctypes.c_int, []


def _note_interrupt(signum, frame) -> None:
    _pending.append(KeyboardInterrupt())


def _keep_sending(user) -> bool:
    try:
        _check_signals()  # runs the handlers of signals that came during the wait
    except BaseException as error:  # the handler of another signal raised
        _pending.append(error)
    return not _pending


_KEEP_SENDING = _library.InterruptCheck(_keep_sending)


@contextlib.contextmanager
def interruptible(lib: ctypes.CDLL, fragmented: bool) -> Iterator[None]:
    """Lets Ctrl-C end the send made inside: only a fragmented
    message waits, and only the main thread runs signal handlers."""
    set_check = getattr(lib, "KuvoSetInterruptCheck", None)
    main = threading.current_thread() is threading.main_thread()
    if not (fragmented and main and set_check is not None
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
        yield
        return
    signal.signal(signal.SIGINT, _note_interrupt)
    set_check(_KEEP_SENDING, None)
    try:
        yield
    finally:
        set_check(_library.InterruptCheck(), None)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        caught = _pending[:]
        _pending.clear()
    if caught:
        raise caught[0]
