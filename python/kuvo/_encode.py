"""Python values to MATLAB's value byte stream, in exactly MATLAB's layout.

The stream is built as a list of parts (tags as bytes, array data as NumPy
arrays still in the caller's memory) and written once into a buffer of its
final size: array data is copied exactly once, into column-major order.
"""

import struct
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from ._format import (
    CELL, CHAR, CLASS_DTYPE, DOUBLE, DTYPE_CLASS, F_COMPLEX, F_LOGICAL, F_SPARSE, HEADER,
    INT8, INT64, MAX_COUNT, MAX_DEPTH, MAX_DIM, MI_DOUBLE, MI_INT8, MI_INT32, MI_MATRIX,
    MI_UINT8, MI_UINT32, MI_UTF8, MI_UTF16, SINGLE, SPARSE, STRUCT, UINT8, UINT64,
    is_identifier,
)

_EMPTY_NAME = struct.pack("<II", MI_INT8, 0)
_U1 = np.dtype("u1")
_U2 = np.dtype("<u2")
_I4 = np.dtype("<i4")
_F8 = np.dtype("<f8")


class _Writer:
    """Collects the parts of one stream and writes them into one buffer."""

    def __init__(self) -> None:
        self.parts: List[Any] = [HEADER]
        self.size = len(HEADER)

    def put(self, data: bytes) -> None:
        self.parts.append(data)
        self.size += len(data)

    def element(self, mtype: int, data: bytes) -> None:
        """A sub-element, in the small form when it holds 1 to 4 bytes."""
        n = len(data)
        if 1 <= n <= 4:
            self.put(struct.pack("<HH", mtype, n) + data + bytes(4 - n))
        else:
            _check_count(n)
            self.put(struct.pack("<II", mtype, n) + data + bytes(-n % 8))

    def array(self, mtype: int, values: np.ndarray, dtype: np.dtype) -> None:
        """A sub-element holding `values` column-major, stored as `dtype`."""
        n = values.size * dtype.itemsize
        if n <= 4:
            self.element(mtype, np.asarray(values, dtype).tobytes(order="F"))
            return
        _check_count(n)
        self.put(struct.pack("<II", mtype, n))
        self.parts.append((values, dtype))
        self.size += n
        if n % 8:
            self.put(bytes(-n % 8))

    def begin(self, cls: int, flags: int, dims: Sequence[int], nzmax: int = 0):
        """Opens a miMATRIX element: its tag, array flags, dimensions, name."""
        tag = bytearray(8)
        self.put(tag)
        start = self.size
        self.put(struct.pack("<IIII", MI_UINT32, 8, cls | flags << 8, nzmax))
        self.element(MI_INT32, struct.pack(f"<{len(dims)}i", *dims))
        self.put(_EMPTY_NAME)
        return tag, start

    def end(self, mark) -> None:
        tag, start = mark
        n = self.size - start
        _check_count(n)
        struct.pack_into("<II", tag, 0, MI_MATRIX, n)

    def output(self, suffix: bytes) -> bytearray:
        out = bytearray(self.size + len(suffix))
        pos = 0
        for part in self.parts:
            if isinstance(part, tuple):
                values, dtype = part
                target = np.frombuffer(out, dtype, values.size, pos)
                target.reshape(values.shape, order="F")[...] = values
                pos += values.size * dtype.itemsize
            else:
                out[pos:pos + len(part)] = part
                pos += len(part)
        out[pos:] = suffix
        return out


def _check_count(n: int) -> None:
    if n > MAX_COUNT:
        raise ValueError(f"a part of the value holds {n} bytes; the stream holds at most {MAX_COUNT}")


def _matlab_shape(shape: Tuple[int, ...]) -> Tuple[int, ...]:
    """MATLAB's dimensions of a NumPy shape: 0-d is 1x1, 1-d a row, and
    trailing singleton dimensions beyond the second are dropped."""
    if len(shape) < 2:
        return (1,) * (2 - len(shape)) + tuple(shape)
    dims = tuple(shape)
    while len(dims) > 2 and dims[-1] == 1:
        dims = dims[:-1]
    return dims


def _dims(shape: Tuple[int, ...]) -> Tuple[int, ...]:
    """_matlab_shape, refusing dimensions the stream cannot hold."""
    dims = _matlab_shape(shape)
    for d in dims:
        if d > MAX_DIM:
            raise ValueError(f"dimension {d} exceeds MATLAB's limit of {MAX_DIM}")
    return dims


def _numeric(w: _Writer, cls: int, flags: int, arr: np.ndarray) -> None:
    dtype, mtype = CLASS_DTYPE[cls]
    mark = w.begin(cls, flags, _dims(arr.shape))
    if flags & F_COMPLEX:
        w.array(mtype, arr.real, dtype)
        w.array(mtype, arr.imag, dtype)
    else:
        w.array(mtype, arr, dtype)
    w.end(mark)


def _scalar_double(w: _Writer, value: float) -> None:
    mark = w.begin(DOUBLE, 0, (1, 1))
    w.put(struct.pack("<IId", MI_DOUBLE, 8, value))
    w.end(mark)


def _int(w: _Writer, value: int) -> None:
    """Exact integers travel as double; others as int64 or uint64."""
    if -2**53 <= value <= 2**53:
        _scalar_double(w, float(value))
    elif -2**63 <= value < 2**63:
        _numeric(w, INT64, 0, np.array(value, np.int64))
    elif 0 <= value < 2**64:
        _numeric(w, UINT64, 0, np.array(value, np.uint64))
    else:
        raise OverflowError(f"the integer {value} fits neither int64 nor uint64")


def _text(w: _Writer, text: str) -> None:
    """A char row: ASCII as MATLAB writes it (miUTF8, a byte a character);
    other text as UTF-16 units, MATLAB's own characters, in miUTF16."""
    if text.isascii():
        data, mtype, count = text.encode("ascii"), MI_UTF8, len(text)
    else:
        data, mtype = text.encode("utf-16-le", "surrogatepass"), MI_UTF16
        count = len(data) // 2
    mark = w.begin(CHAR, 0, (1, count) if count else (0, 0))
    w.element(mtype, data)
    w.end(mark)


def _char_array(w: _Writer, arr: np.ndarray) -> None:
    codes = arr.astype("<U1", copy=False).view("<u4")
    top = int(codes.max()) if codes.size else 0
    if top > 0xFFFF:
        raise ValueError("a char array holds a character beyond U+FFFF, which MATLAB's 16-bit characters cannot hold in one element")
    mark = w.begin(CHAR, 0, _dims(arr.shape))
    if top < 0x80:
        w.array(MI_UTF8, codes, _U1)
    else:
        w.array(MI_UTF16, codes, _U2)
    w.end(mark)


def _field_names(records: Sequence[dict]) -> List[str]:
    names = list(records[0])
    for name in names:
        if not isinstance(name, str) or not is_identifier(name):
            raise ValueError(f"dict key {name!r} is no MATLAB field name (a letter, then letters, digits or '_', at most 63)")
    return names


def _struct(w: _Writer, records: Sequence[dict], dims: Tuple[int, ...], depth: int) -> None:
    names = _field_names(records)
    width = max(max((len(n) for n in names), default=0), 4) + 1
    mark = w.begin(STRUCT, 0, dims)
    w.put(struct.pack("<HHi", MI_INT32, 4, width))
    w.element(MI_INT8, b"".join(n.encode("ascii").ljust(width, b"\0") for n in names))
    for record in records:
        for name in names:
            _value(w, record[name], depth + 1)
    w.end(mark)


def _same_keys(items: Sequence[Any]) -> bool:
    if not items or not all(isinstance(item, dict) for item in items):
        return False
    keys = items[0].keys()
    return all(item.keys() == keys for item in items)


def _elements(w: _Writer, items: Sequence[Any], dims: Tuple[int, ...], depth: int) -> None:
    """Dicts with one set of keys make a struct array, anything else a cell."""
    if _same_keys(items):
        _struct(w, items, dims, depth)
        return
    mark = w.begin(CELL, 0, dims)
    for item in items:
        _value(w, item, depth + 1)
    w.end(mark)


def _array(w: _Writer, arr: np.ndarray, depth: int) -> None:
    kind = arr.dtype.kind
    if kind == "b":
        _numeric(w, UINT8, F_LOGICAL, arr)
    elif kind == "c" and arr.dtype.itemsize in (8, 16):
        _numeric(w, DOUBLE if arr.dtype.itemsize == 16 else SINGLE, F_COMPLEX, arr)
    elif (kind, arr.dtype.itemsize) in DTYPE_CLASS:
        _numeric(w, DTYPE_CLASS[(kind, arr.dtype.itemsize)], 0, arr)
    elif kind == "U" and arr.dtype.itemsize == 4:
        _char_array(w, arr)
    elif kind == "O":
        _elements(w, list(arr.ravel(order="F")), _dims(arr.shape), depth)
    else:
        raise TypeError(f"NumPy type {arr.dtype} has no MATLAB class")


def _sparse(w: _Writer, matrix: Any) -> None:
    m = matrix.tocsc(copy=True)
    m.sum_duplicates()
    m.eliminate_zeros()
    rows, cols = _dims(m.shape)
    flags = F_SPARSE
    if m.dtype.kind == "b":
        flags |= F_LOGICAL
    elif m.dtype.kind == "c":
        flags |= F_COMPLEX
    nnz = int(m.indptr[-1])
    if nnz > MAX_DIM:
        raise ValueError(f"a sparse matrix of {nnz} non-zeros exceeds MATLAB's limit of {MAX_DIM}")
    mark = w.begin(SPARSE, flags, (rows, cols), max(nnz, 1))
    w.array(MI_INT32, m.indices[:nnz], _I4)
    w.array(MI_INT32, m.indptr, _I4)
    data = m.data[:nnz]
    if flags & F_LOGICAL:
        w.array(MI_UINT8, data, _U1)
    else:
        w.array(MI_DOUBLE, data.real, _F8)
        if flags & F_COMPLEX:
            w.array(MI_DOUBLE, data.imag, _F8)
    w.end(mark)


def _is_sparse(value: Any) -> bool:
    module = type(value).__module__
    if not module.startswith("scipy.sparse"):
        return False
    import scipy.sparse
    return scipy.sparse.issparse(value)


def _value(w: _Writer, value: Any, depth: int) -> None:
    if depth > MAX_DEPTH:
        raise ValueError(f"the value nests deeper than {MAX_DEPTH} levels")
    if value is None:
        _numeric(w, DOUBLE, 0, np.empty((0, 0)))
    elif isinstance(value, (bool, np.bool_)):
        _numeric(w, UINT8, F_LOGICAL, np.array(value))
    elif isinstance(value, str):
        _text(w, str(value))
    elif isinstance(value, (bytes, bytearray, memoryview)):
        _numeric(w, INT8, 0, np.frombuffer(value, np.int8))
    elif isinstance(value, np.generic):
        _array(w, np.asarray(value), depth)
    elif isinstance(value, int):
        _int(w, value)
    elif isinstance(value, float):
        _scalar_double(w, value)
    elif isinstance(value, complex):
        _numeric(w, DOUBLE, F_COMPLEX, np.array(value))
    elif isinstance(value, dict):
        _struct(w, [value], (1, 1), depth)
    elif isinstance(value, (list, tuple)):
        _elements(w, value, (1, len(value)) if value else (0, 0), depth)
    elif isinstance(value, np.ndarray):
        _array(w, value, depth)
    elif _is_sparse(value):
        _sparse(w, value)
    else:
        raise TypeError(f"a value of type {type(value).__name__} has no MATLAB equivalent")


def stream_parts(value: Any) -> _Writer:
    """The parts of `value`'s stream, checked, and its size, before any of
    it is written: `.size` bytes, written by `.output(suffix)`."""
    w = _Writer()
    _value(w, value, 1)
    return w


def encode_payload(value: Any, suffix: bytes = b"") -> bytearray:
    """The stream of `value` with `suffix` appended (the payload marker)."""
    return stream_parts(value).output(suffix)


def raw_size(value: Any) -> Optional[int]:
    """The body size of a value that travels raw, as the gateways send it:
    bytes and the like, and a real int8 array that MATLAB would see as a row,
    a column, a scalar or empty (two dimensions, one of them at most 1). None
    for a value that travels as its stream."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return memoryview(value).nbytes
    if isinstance(value, (np.ndarray, np.generic)) and value.dtype == np.int8:
        dims = _matlab_shape(value.shape)
        if len(dims) == 2 and min(dims) <= 1:
            return value.size
    return None


def raw_body(value: Any) -> memoryview:
    """The bytes of a value raw_size accepted, in MATLAB's element order."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return memoryview(value).cast("B")
    return memoryview(np.ascontiguousarray(value).reshape(-1)).cast("B")


def encode(value: Any) -> bytes:
    """The MATLAB byte stream of `value`, as MATLAB's serializer writes it.

    Raises TypeError for a value with no MATLAB equivalent and ValueError
    (OverflowError for integers) for one the stream cannot hold.
    """
    return bytes(encode_payload(value))
