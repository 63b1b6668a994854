"""Kuvo for Python: exchange NumPy arrays, texts, dicts and lists with MATLAB
and GNU Octave sessions (and any program of Kuvo's datagram format) over UDP.

    import kuvo
    with kuvo.Socket(5001) as sock:
        sock.send("127.0.0.1", 5000, {"x": numpy.eye(3), "note": "hello"})
        for msg in sock.recv(timeout=1.0):
            print(msg.address, msg.port, msg.value)

Values travel in MATLAB's own byte stream; `encode` and `decode` give access
to it directly. The sockets belong to the core library libKuvo, which the
package finds next to itself, at KUVO_LIBRARY, or on the library path.
"""

from pathlib import Path as _Path

from ._decode import StreamError, decode
from ._encode import encode
from ._library import LibraryNotFound
from ._socket import KuvoWarning, Message, Socket

__all__ = ["Socket", "Message", "encode", "decode", "StreamError", "KuvoWarning",
           "LibraryNotFound"]
try:
    from ._version import __version__  # written into the wheel
except ImportError:  # an editable install or a source checkout: Kuvo's VERSION file
    try:
        __version__ = (_Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()
    except OSError:
        __version__ = "unknown"
