"""Loading the core library libKuvo through ctypes, and its C interface."""

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional

INVALID_HANDLE = 2**64 - 1
ALL_MESSAGES = 2**64 - 1

# Callbacks of Kuvorecv (kuvo.h): data, address text, port.
DataCallback = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.c_uint32,
                                ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p)
AddressCallback = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.c_uint64,
                                   ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p)
PortCallback = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_uint16, ctypes.c_uint32,
                                ctypes.c_uint32, ctypes.c_void_p)
# The interrupt check of KuvoSetInterruptCheck: false ends a waiting send.
InterruptCheck = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p)


class KuvoStats(ctypes.Structure):
    """Counters of one socket, as KuvostatsSized fills them."""
    _fields_ = [(name, ctypes.c_uint64) for name in (
        "open", "port", "queuedMessages", "queuedBytes", "partialMessages",
        "datagramsReceived", "messagesReceived", "messagesExpired", "datagramsDropped")]
    _fields_ += [("kernelDrops", ctypes.c_int64)]
    _fields_ += [(name, ctypes.c_uint64) for name in (
        "receiveBufferBytes", "messagesSent", "bytesSent", "sendFailures",
        "messagesEvicted", "messagesDiscarded",
        "controlSent", "controlReceived", "controlRejected", "fragmentsRequested",
        "fragmentsResent", "repairsGivenUp", "creditWaitMicroseconds", "peerWindow",
        "fallbacks")]


class KuvoOptions(ctypes.Structure):
    """Options of KuvoinitWith (kuvo.h)."""
    _fields_ = [("size", ctypes.c_uint64), ("recovery", ctypes.c_uint64),
                ("sharePort", ctypes.c_uint64), ("broadcast", ctypes.c_uint64),
                ("multicastTtl", ctypes.c_int64), ("multicastLoopback", ctypes.c_int64)]


class LibraryNotFound(OSError):
    """libKuvo could not be loaded from any of the places Kuvo looks."""


_SIGNATURES = {
    "Kuvoinit": (ctypes.c_uint64, [ctypes.c_uint16]),
    "KuvoinitWith": (ctypes.c_uint64, [ctypes.c_uint16, ctypes.POINTER(KuvoOptions)]),
    "KuvoDefaultOptions": (None, [ctypes.POINTER(KuvoOptions)]),
    "Kuvoclose": (ctypes.c_int, [ctypes.c_uint64]),
    "KuvosendBytes": (ctypes.c_int, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_int,
                                     ctypes.c_void_p, ctypes.c_int]),
    "KuvosendDatagram": (ctypes.c_int, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_int,
                                        ctypes.c_void_p, ctypes.c_int]),
    "Kuvojoin": (ctypes.c_int, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p]),
    "Kuvoleave": (ctypes.c_int, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p]),
    "Kuvorecv": (ctypes.c_bool, [ctypes.c_uint64, ctypes.c_uint64, DataCallback,
                                 AddressCallback, PortCallback, ctypes.c_void_p]),
    "lastSocketError": (ctypes.c_int, []),
    "releaseUDP": (None, []),
    "Kuvowait": (ctypes.c_int, [ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint32,
                                ctypes.c_double, ctypes.POINTER(ctypes.c_uint64)]),
    "Kuvostats": (ctypes.c_int, [ctypes.c_uint64, ctypes.POINTER(KuvoStats)]),
    "KuvostatsSized": (ctypes.c_int, [ctypes.c_uint64, ctypes.POINTER(KuvoStats), ctypes.c_uint64]),
    "KuvoSetInterruptCheck": (None, [InterruptCheck, ctypes.c_void_p]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _candidates() -> List[str]:
    """Where libKuvo may be, in the order Kuvo tries them."""
    places = []
    configured = os.environ.get("KUVO_LIBRARY")
    if configured:
        places.append(configured)
    here = Path(__file__).resolve().parent
    patterns = ("Kuvo.dll", "libKuvo.dll") if sys.platform == "win32" else (
        "libKuvo.dylib", "libKuvo.so", "libKuvo.so.*")
    for pattern in patterns:
        places += sorted(str(p) for p in here.glob(pattern))
    if not any(Path(p).parent == here for p in places):
        places.append(str(here / "libKuvo.so"))
    # Run from a source checkout: the library of `make build`.
    checkout = here.parent.parent / "build" / "core" / "libKuvo.so.0"
    if checkout.is_file():
        places.append(str(checkout))
    places.append(ctypes.util.find_library("Kuvo") or "libKuvo.so.0")
    return places


def _bind(library: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(library, name, None)
        if function is not None:  # Kuvowait, Kuvostats and others are newer exports
            function.restype, function.argtypes = restype, argtypes


def load() -> ctypes.CDLL:
    """The loaded core library; raises LibraryNotFound naming where it looked."""
    global _library
    with _lock:
        if _library is None:
            failures = []
            for place in _candidates():
                try:
                    library = ctypes.CDLL(place)
                except OSError as error:
                    failures.append(f"  {place}: {error}")
                    continue
                _bind(library)
                _library = library
                break
            else:
                raise LibraryNotFound(
                    "libKuvo was not found. Build it (make build), install the package "
                    "after the build, or set KUVO_LIBRARY to its path. Looked in:\n"
                    + "\n".join(failures))
        return _library


def function(name: str):
    """One export of the core library; a clear error when it lacks it."""
    library = load()
    found = getattr(library, name, None)
    if found is None:
        raise OSError(f"libKuvo at {library._name} has no {name}: it is older than this package")
    return found
