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

from ._decode import StreamError, decode
from ._encode import encode
from ._library import LibraryNotFound
from ._socket import KuvoWarning, Message, Socket

__all__ = ["Socket", "Message", "encode", "decode", "StreamError", "KuvoWarning",
           "LibraryNotFound"]
__version__ = "0.1.0"
