"""MATLAB's value byte stream: MATLAB-written streams read and rewritten byte
for byte, the forms other writers use, refusal of bad values and streams."""

import struct
from pathlib import Path

import numpy as np
import pytest

import kuvo
from conftest import same

scipy_sparse = pytest.importorskip("scipy.sparse")

HEADER = "0001494d00000000"
FIXTURE = Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "matlab_streams.txt"


def fixture_streams():
    """(MATLAB expression, stream) of each entry of the shared fixture: an
    expression on a line of its own, its stream in hex on indented lines."""
    entries = []
    for line in FIXTURE.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line[0].isspace():
            entries[-1][1].append(line)
        else:
            entries.append((line, []))
    return [(expr, bytes.fromhex("".join(hexed))) for expr, hexed in entries]


# The Python value of each MATLAB expression of the fixture.
MATLAB_VALUES = {
    "3+4i": np.complex128(3 + 4j),
    "reshape('abcdefghijkl', [2 3 2])": np.array(list("abcdefghijkl")).reshape((2, 3, 2), order="F"),
    "logical(reshape([1 0 1 1 0 0 1 0], [2 2 2]))":
        np.array([1, 0, 1, 1, 0, 0, 1, 0], bool).reshape((2, 2, 2), order="F"),
    "sparse([0 0 9])": scipy_sparse.csc_matrix(np.array([[0.0, 0.0, 9.0]])),
    "1": np.float64(1),
    "'hi'": "hi",
    "{}": [],
    "true": np.bool_(True),
    "struct('a', 1)": {"a": np.float64(1)},
}
MATLAB_STREAMS = fixture_streams()


def test_every_fixture_stream_has_its_python_value():
    assert sorted(expr for expr, _ in MATLAB_STREAMS) == sorted(MATLAB_VALUES)


@pytest.mark.parametrize("expr, stream", MATLAB_STREAMS, ids=[s[0] for s in MATLAB_STREAMS])
def test_matlab_streams_read_and_rewritten_byte_for_byte(expr, stream):
    value = MATLAB_VALUES[expr]
    decoded = kuvo.decode(stream)
    assert same(decoded, value)
    assert kuvo.encode(decoded) == stream
    assert kuvo.encode(value) == stream


# Python value -> the value it comes back as.
ROUND_TRIPS = [
    ("int", 7, np.float64(7)),
    ("big int", 2**60, np.int64(2**60)),
    ("uint64 int", 2**64 - 1, np.uint64(2**64 - 1)),
    ("float nan", float("nan"), np.float64("nan")),
    ("-0.0", -0.0, np.float64(-0.0)),
    ("complex", 1 - 2j, np.complex128(1 - 2j)),
    ("bool", True, np.bool_(True)),
    ("None", None, np.empty((0, 0))),
    ("text", "hello", "hello"),
    ("empty text", "", ""),
    ("non-ASCII text", "héllo € 😀", "héllo € 😀"),
    ("bytes", b"\x00\xff", np.array([[0, -1]], np.int8)),
    ("1-d array", np.arange(3.0), np.arange(3.0).reshape(1, 3)),
    ("N-d single", np.arange(24, dtype=np.float32).reshape(2, 3, 4), np.arange(24, dtype=np.float32).reshape(2, 3, 4)),
    ("trailing singleton", np.zeros((2, 3, 1, 1)), np.zeros((2, 3))),
    ("Fortran order", np.asfortranarray(np.arange(6).reshape(2, 3)), np.arange(6).reshape(2, 3)),
    ("big-endian", np.arange(4, dtype=">i4").reshape(2, 2), np.arange(4, dtype="<i4").reshape(2, 2)),
    ("strided", np.arange(20.0).reshape(4, 5)[::2, ::-2], np.arange(20.0).reshape(4, 5)[::2, ::-2].copy()),
    ("empty 0x3", np.zeros((0, 3), np.uint16), np.zeros((0, 3), np.uint16)),
    ("complex single", np.array([[1 + 1j, 2]], np.complex64), np.array([[1 + 1j, 2]], np.complex64)),
    ("int extremes", np.array([[-2**63, 2**63 - 1]]), np.array([[-2**63, 2**63 - 1]])),
    ("logical matrix", np.eye(3, dtype=bool), np.eye(3, dtype=bool)),
    ("char matrix", np.array([["a", "b"], ["é", "d"]]), np.array([["a", "b"], ["é", "d"]])),
    ("dict", {"a": 1.5, "long_field_name": "x"}, {"a": np.float64(1.5), "long_field_name": "x"}),
    ("empty dict", {}, {}),
    ("struct array", [{"a": 1, "b": "x"}, {"b": "y", "a": 2}],
     [{"a": np.float64(1), "b": "x"}, {"a": np.float64(2), "b": "y"}]),
    ("cell", [1, "two", [3]], [np.float64(1), "two", [np.float64(3)]]),
    ("tuple", (True,), [np.bool_(True)]),
    ("dicts with other keys", [{"a": 1}, {"b": 2}], [{"a": np.float64(1)}, {"b": np.float64(2)}]),
    ("empty list", [], []),
    ("2x1 cell", np.array([["x"], [None]], object).reshape(2, 1),
     np.array([["x"], [np.empty((0, 0))]], object).reshape(2, 1)),
    ("sparse logical", scipy_sparse.csr_matrix(np.array([[True, False], [False, True]])),
     scipy_sparse.csc_matrix(np.array([[True, False], [False, True]]))),
    ("sparse complex", scipy_sparse.coo_matrix(np.array([[0, 1j], [2, 0]])),
     scipy_sparse.csc_matrix(np.array([[0, 1j], [2, 0]]))),
    ("sparse int, explicit zero", scipy_sparse.csc_matrix((np.array([0, 5]), ([0, 1], [0, 1])), shape=(3, 2)),
     scipy_sparse.csc_matrix((np.array([5.0]), ([1], [1])), shape=(3, 2))),
    ("empty sparse", scipy_sparse.csc_matrix((4, 0)), scipy_sparse.csc_matrix((4, 0))),
]


@pytest.mark.parametrize("value, expected", [c[1:] for c in ROUND_TRIPS], ids=[c[0] for c in ROUND_TRIPS])
def test_values_round_trip(value, expected):
    assert same(kuvo.decode(kuvo.encode(value)), expected)


def test_decoded_arrays_are_writable():
    array = kuvo.decode(kuvo.encode(np.ones((2, 2))))
    array[0, 0] = 5
    assert array[0, 0] == 5


def element(mtype, data, small=None):
    """A stream sub-element, small form when asked for."""
    if small:
        return struct.pack("<HH", mtype, len(data)) + data.ljust(4, b"\0")
    return struct.pack("<II", mtype, len(data)) + data + bytes(-len(data) % 8)


def matrix(cls, dims, *content, flags=0, nzmax=0, header=False):
    body = element(6, struct.pack("<II", cls | flags << 8, nzmax)) \
        + element(5, struct.pack(f"<{len(dims)}i", *dims)) + element(1, b"") + b"".join(content)
    return (bytes.fromhex(HEADER) if header else b"") + struct.pack("<II", 14, len(body)) + body


# Forms other writers use (Octave's header-less element among them).
FOREIGN_FORMS = [
    ("double as miUINT8, small", matrix(6, (1, 3), element(2, b"\x01\x02\x03", small=True)), np.array([[1.0, 2, 3]])),
    ("double as miINT16", matrix(6, (1, 1), element(3, struct.pack("<h", -7))), np.float64(-7)),
    ("int64 as miUINT8", matrix(14, (1, 1), element(2, b"\x05")), np.int64(5)),
    ("mixed complex parts", matrix(7, (1, 1), element(2, b"\x01"), element(9, struct.pack("<d", 2)), flags=8),
     np.complex64(1 + 2j)),
    ("logical stored as double", matrix(9, (1, 2), element(9, struct.pack("<2d", 0, 3)), flags=2),
     np.array([[False, True]])),
    ("char miUINT16", matrix(4, (1, 2), element(4, "hé".encode("utf-16-le"))), "hé"),
    ("char miUTF16", matrix(4, (1, 2), element(17, "h€".encode("utf-16-le"))), "h€"),
    ("char miUTF8 multi-byte", matrix(4, (1, 2), element(16, "h€".encode())), "h€"),
    ("char miUINT8", matrix(4, (1, 2), element(2, b"ok")), "ok"),
    ("char miUTF32", matrix(4, (1, 1), element(18, struct.pack("<I", 0x20AC))), "€"),
    ("1x0 char", matrix(4, (1, 0), element(4, b"")), ""),
    ("sparse without 0x10", matrix(5, (2, 1), element(5, struct.pack("<i", 1)), element(5, struct.pack("<2i", 0, 1)),
                                   element(9, struct.pack("<d", 4)), nzmax=1),
     scipy_sparse.csc_matrix(np.array([[0.0], [4.0]]))),
    ("sparse with spare capacity", matrix(5, (1, 1), element(5, struct.pack("<2i", 0, 0)), element(5, struct.pack("<2i", 0, 1)),
                                          element(2, b"\x01\x01", small=True), flags=2, nzmax=2),
     scipy_sparse.csc_matrix(np.array([[True]]))),
    ("struct with 64-byte slots", matrix(2, (1, 1), element(5, struct.pack("<i", 64), small=True),
                                         element(1, b"x".ljust(64, b"\0")), matrix(6, (1, 1), element(9, struct.pack("<d", 1)))),
     {"x": np.float64(1)}),
    ("struct array 1x2 normal-form width", matrix(2, (1, 2), element(5, struct.pack("<i", 2)), element(1, b"ab"),
                                                  matrix(4, (1, 1), element(16, b"p")), matrix(4, (1, 1), element(16, b"q"))),
     [{"ab": "p"}, {"ab": "q"}]),
    ("empty array element in a cell", matrix(1, (1, 1), struct.pack("<II", 14, 0)), [np.empty((0, 0))]),
    ("with header", matrix(1, (0, 0), header=True), []),
]


@pytest.mark.parametrize("stream, expected", [f[1:] for f in FOREIGN_FORMS], ids=[f[0] for f in FOREIGN_FORMS])
def test_foreign_forms_read(stream, expected):
    assert same(kuvo.decode(stream), expected)


def nested_cells(depth):
    stream = matrix(6, (0, 0), element(9, b""))
    for _ in range(depth):
        stream = matrix(1, (1, 1), stream)
    return stream


_one = matrix(6, (1, 1), element(9, struct.pack("<d", 1)))
BAD_STREAMS = [
    ("empty", b""),
    ("truncated", _one[:-4]),
    ("trailing bytes", _one + bytes(8)),
    ("wrong top-level type", b"\x09" + _one[1:]),
    ("compressed", struct.pack("<II", 15, 8) + bytes(8)),
    ("object class", matrix(3, (1, 1))),
    ("function handle", matrix(16, (1, 1))),
    ("one dimension", matrix(6, (1,), element(9, b""))),
    ("negative dimension", matrix(6, (-1, 1), element(9, b""))),
    ("count mismatch", matrix(6, (1, 2), element(9, struct.pack("<d", 1)))),
    ("complex char", matrix(4, (1, 1), element(16, b"a"), flags=8)),
    ("complex integer", matrix(8, (1, 1), element(1, b"\x01"), element(1, b"\x01"), flags=8)),
    ("char of wrong length", matrix(4, (1, 3), element(16, b"ab"))),
    ("left-over bytes", matrix(6, (1, 1), element(9, struct.pack("<d", 1)), element(9, b""))),
    ("cell that lies about its size", matrix(1, (1, 100000000))),
    ("fieldless struct that lies about its size", matrix(2, (100000, 100000), element(5, struct.pack("<i", 5)), element(1, b""))),
    ("repeated field name", matrix(2, (1, 1), element(5, struct.pack("<i", 2)), element(1, b"a\0a\0"), _one, _one)),
    ("field name of 64 bytes", matrix(2, (1, 1), element(5, struct.pack("<i", 65)), element(1, b"a" * 64 + b"\0"), _one)),
    ("sparse row out of range", matrix(5, (1, 1), element(5, struct.pack("<i", 3)), element(5, struct.pack("<2i", 0, 1)),
                                       element(9, struct.pack("<d", 1)))),
    ("sparse offsets decreasing", matrix(5, (2, 2), element(5, b""), element(5, struct.pack("<3i", 0, 1, 0)), element(9, b""))),
    ("element past its end", _one[:-16] + struct.pack("<II", 9, 64) + bytes(8)),
    ("nested too deep", nested_cells(300)),
]


@pytest.mark.parametrize("stream", [b[1] for b in BAD_STREAMS], ids=[b[0] for b in BAD_STREAMS])
def test_bad_streams_refused(stream):
    with pytest.raises(kuvo.StreamError):
        kuvo.decode(stream)


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


BAD_VALUES = [
    ("set", {1, 2}, TypeError),
    ("object", object(), TypeError),
    ("float16", np.zeros(2, np.float16), TypeError),
    ("datetime array", np.array(["2020-01-01"], "datetime64[D]"), TypeError),
    ("key not a text", {1: 2}, ValueError),
    ("key not an identifier", {"a b": 1}, ValueError),
    ("key starting with a digit", {"1a": 1}, ValueError),
    ("key of 64 characters", {"a" * 64: 1}, ValueError),
    ("bad key deep inside", [1, {"x": {"-": 0}}], ValueError),
    ("unsupported value deep inside", {"a": [1, {2}]}, TypeError),
    ("integer beyond uint64", 2**64, OverflowError),
    ("char beyond U+FFFF in an array", np.array(["😀"]), ValueError),
    ("nested too deep", nested_lists(300), ValueError),
]


@pytest.mark.parametrize("value, error", [b[1:] for b in BAD_VALUES], ids=[b[0] for b in BAD_VALUES])
def test_bad_values_refused(value, error):
    with pytest.raises(error):
        kuvo.encode(value)


def test_nesting_limit_is_200_levels_both_ways():
    """As in the gateways, the top-level value is level 1: 200 levels are
    written and read, 201 refused by both."""
    deepest = nested_lists(199)
    assert same(kuvo.decode(kuvo.encode(deepest)), deepest)
    with pytest.raises(ValueError, match="200 levels"):
        kuvo.encode(nested_lists(200))
    inner = np.empty((0, 0))
    for _ in range(199):
        inner = [inner]
    assert same(kuvo.decode(nested_cells(199)), inner)
    with pytest.raises(kuvo.StreamError, match="200 levels"):
        kuvo.decode(nested_cells(200))
