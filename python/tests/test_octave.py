"""Values between Python and a second process running Octave with the
plug-ins: each direction compared by class, shape and content."""

import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse

import kuvo
from conftest import same

# What Python sends, the same value written in Octave, and what Python reads
# when Octave sends it (None: the value Python sent).
VALUES = [
    ("double", 7, "7", np.float64(7)),
    ("matrix", np.arange(6.0).reshape(2, 3), "[0 1 2; 3 4 5]", None),
    ("N-d int16", np.arange(24, dtype=np.int16).reshape(2, 3, 4),
     "permute(reshape(int16(0:23), [4 3 2]), [3 2 1])", None),
    ("complex", 1 - 2j, "complex(1, -2)", np.complex128(1 - 2j)),
    ("logical", True, "true", np.bool_(True)),
    ("logical row", np.array([[True, False]]), "[true false]", None),
    ("single", np.array([[1.5, -2]], np.float32), "single([1.5 -2])", None),
    ("uint8", np.array([[0, 255]], np.uint8), "uint8([0 255])", None),
    ("int64 extremes", np.array([[-2**63, 2**63 - 1]]), "[intmin('int64') intmax('int64')]", None),
    ("uint64 max", 2**64 - 1, "intmax('uint64')", np.uint64(2**64 - 1)),
    ("big int", 2**60, "int64(2)^60", np.int64(2**60)),
    ("empty", None, "[]", np.empty((0, 0))),
    ("text", "hello", "'hello'", None),
    ("empty text", "", "''", None),
    ("non-ASCII text", "héllo wörld €", "'héllo wörld €'", None),
    ("char matrix", np.array([["a", "b"], ["c", "d"]]), "['ab'; 'cd']", None),
    ("int8 row, raw", np.array([1, -2, 3], np.int8), "int8([1 -2 3])", None),
    ("plain bytes, no marker", b"plain\x00", "int8(['plain' 0])", np.frombuffer(b"plain\x00", np.int8)),
    ("struct", {"a": 1.5, "name": "x"}, "struct('a', 1.5, 'name', 'x')",
     {"a": np.float64(1.5), "name": "x"}),
    ("struct array", [{"a": 1}, {"a": 2}], "struct('a', {1, 2})", [{"a": np.float64(1)}, {"a": np.float64(2)}]),
    ("cell", [1, "two", [np.int32(3)]], "{1, 'two', {int32(3)}}", [np.float64(1), "two", [np.int32(3)]]),
    ("empty cell", [], "{}", None),
    ("nested", {"m": np.eye(2), "c": [np.int32(5), "x"]}, "struct('m', eye(2), 'c', {{int32(5), 'x'}})", None),
    ("sparse", scipy.sparse.csc_matrix(([5.0, 6.0], ([0, 2], [0, 1])), shape=(3, 3)),
     "sparse([1 3], [1 2], [5 6], 3, 3)", None),
    ("complex sparse", scipy.sparse.csc_matrix(([1j], ([1], [0])), shape=(2, 2)),
     "sparse(2, 1, 1i, 2, 2)", None),
    ("2 MB matrix", np.arange(512.0 * 512).reshape(512, 512), "reshape(0:512*512-1, 512, 512)'", None),
]
IDS = [v[0] for v in VALUES]
# Sent by Python with send_bytes, as a program without markers would.
UNMARKED = {"plain bytes, no marker"}
TIMEOUT = 60


def collect(sock, count, deadline):
    """Up to `count` messages, waiting until `deadline` (monotonic) at most."""
    got = []
    while len(got) < count and time.monotonic() < deadline:
        got += sock.recv(count - len(got), timeout=min(1.0, deadline - time.monotonic()))
    return got


@pytest.fixture(scope="module")
def exchange(octave, tmp_path_factory):
    """Runs one Octave peer through both directions of the whole table:
    returns (values Octave sent, Octave's verdicts on the values Python sent)."""
    program, mex = octave
    exprs = tmp_path_factory.mktemp("octave") / "values.txt"
    exprs.write_text("\n".join(v[2] for v in VALUES) + "\n", encoding="utf-8")
    here = Path(__file__).resolve().parent
    with kuvo.Socket() as sock:
        call = f"addpath('{mex}'); addpath('{here}'); octave_peer({sock.port}, '{exprs}')"
        peer = subprocess.Popen([program, "--no-gui", "--norc", "--quiet", "--no-history", "--eval", call])
        try:
            deadline = time.monotonic() + TIMEOUT
            ready = collect(sock, 1, deadline)
            assert ready and bytes(ready[0].value) == b"ready", "the Octave peer did not start"
            from_octave = collect(sock, len(VALUES), deadline)
            for name, value, _, _ in VALUES:
                send = sock.send_bytes if name in UNMARKED else sock.send
                send("127.0.0.1", ready[0].port, value)
            verdicts = collect(sock, len(VALUES), deadline)
            assert peer.wait(timeout=max(1, deadline - time.monotonic())) == 0
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
    return [m.value for m in from_octave], [bytes(m.value).decode() for m in verdicts]


@pytest.mark.parametrize("index", range(len(VALUES)), ids=IDS)
def test_octave_to_python(exchange, index):
    _, value, _, expected = VALUES[index]
    received = exchange[0]
    assert index < len(received), "the value did not arrive"
    assert same(received[index], value if expected is None else expected)


@pytest.mark.parametrize("index", range(len(VALUES)), ids=IDS)
def test_python_to_octave(exchange, index):
    verdicts = exchange[1]
    assert index < len(verdicts), "no verdict arrived"
    assert verdicts[index] == "ok"
