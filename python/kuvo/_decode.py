"""MATLAB's value byte stream to Python values.

Reads what MATLAB writes (8-byte header, then one miMATRIX element) and the
header-less element alike, with every form a MAT v5 reader must accept:
small and normal tags, numbers stored in narrower types, char data as UTF-8,
UTF-16, 16-bit units or bytes, sparse with or without the 0x10 flag.
Numeric data becomes NumPy arrays that view the buffer they were read from,
so a value is copied once, when it is taken from the network.
"""

import struct
from typing import Any, List, Tuple

import numpy as np

from ._format import (
    CELL, CHAR, CLASS_DTYPE, F_COMPLEX, F_LOGICAL, HEADER, MAX_DEPTH, MAX_NAME, MI_INT8,
    MI_INT32, MI_MATRIX, MI_UINT8, MI_UINT16, MI_UINT32, MI_UTF8, MI_UTF16, MI_UTF32,
    SPARSE, STORAGE_DTYPE, STRUCT,
)

_INTEGER_STORAGE = {t for t, dt in STORAGE_DTYPE.items() if dt.kind in "iu"}


class StreamError(ValueError):
    """The bytes are no valid MATLAB value stream."""


def _tag(buf: bytearray, pos: int, end: int) -> Tuple[int, int, int, int]:
    """Reads one element tag: (type, byte count, data offset, next offset)."""
    if end - pos < 8:
        raise StreamError(f"truncated element tag at byte {pos}")
    word, count = struct.unpack_from("<II", buf, pos)
    if word >> 16:  # small form: type and count in one word, data in the tag
        count, mtype = word >> 16, word & 0xFFFF
        if count > 4 or mtype == MI_MATRIX:
            raise StreamError(f"malformed small element at byte {pos}")
        return mtype, count, pos + 4, pos + 8
    if count > end - pos - 8:
        raise StreamError(f"element at byte {pos} runs past its end")
    return word, count, pos + 8, min(pos + 8 + count + (-count % 8), end)


def _numbers(buf: bytearray, pos: int, end: int, count: int = -1):
    """Reads a numeric element: (values in their storage type, next offset).
    `count` is the number of values required, -1 for any."""
    mtype, n, data, pos = _tag(buf, pos, end)
    dtype = STORAGE_DTYPE.get(mtype)
    if dtype is None or n % dtype.itemsize:
        raise StreamError(f"element of type {mtype} and {n} bytes holds no numbers")
    size = n // dtype.itemsize
    if count >= 0 and size != count:
        raise StreamError(f"{size} values where {count} were expected")
    values = np.frombuffer(buf, dtype, size, data) if size else np.empty(0, dtype)
    return values, mtype, pos


def _shaped(flat: np.ndarray, dims: Tuple[int, ...]):
    """A 1x1 value becomes a NumPy scalar, anything else an array of its
    MATLAB shape."""
    if flat.size == 1 and len(dims) == 2:
        return flat[0]
    return flat.reshape(dims, order="F")


def _numeric(buf, pos, end, cls, flags, dims, numel):
    dtype = CLASS_DTYPE[cls][0]
    real, _, pos = _numbers(buf, pos, end, numel)
    if flags & F_LOGICAL:
        if flags & F_COMPLEX:
            raise StreamError("a logical array cannot be complex")
        return _shaped(real != 0, dims), pos
    real = real.astype(dtype, copy=False)
    if flags & F_COMPLEX:
        if dtype.kind != "f":
            raise StreamError("complex integer arrays have no NumPy type")
        imag, _, pos = _numbers(buf, pos, end, numel)
        value = np.empty(numel, np.complex128 if dtype.itemsize == 8 else np.complex64)
        value.real, value.imag = real, imag
        real = value
    return _shaped(real, dims), pos


def _char_codes(buf, pos, end, numel):
    """The characters of a char array as UTF-16 units (or bytes)."""
    mtype, n, data, pos = _tag(buf, pos, end)
    raw = bytes(buf[data:data + n])
    if mtype in (MI_UTF8, MI_UINT8, MI_INT8) and n == numel:
        return np.frombuffer(raw, np.uint8), pos
    if mtype == MI_UTF8:
        try:
            raw = raw.decode("utf-8").encode("utf-16-le")
        except UnicodeError as error:
            raise StreamError(f"char data is no UTF-8 text: {error}") from None
        mtype, n = MI_UTF16, len(raw)
    if mtype in (MI_UTF16, MI_UINT16) and n == 2 * numel:
        return np.frombuffer(raw, "<u2"), pos
    if mtype == MI_UTF32 and n == 4 * numel:
        codes = np.frombuffer(raw, "<u4")
        if codes.size and codes.max() > 0xFFFF:
            raise StreamError("a character beyond U+FFFF does not fit one element")
        return codes, pos
    raise StreamError(f"char element of type {mtype} and {n} bytes does not hold {numel} characters")


def _char(buf, pos, end, flags, dims, numel):
    if flags & F_COMPLEX:
        raise StreamError("a char array cannot be complex")
    codes, pos = _char_codes(buf, pos, end, numel)
    if len(dims) == 2 and (dims[0] == 1 or dims == (0, 0)):
        if codes.dtype == np.uint8:
            return codes.tobytes().decode("latin-1"), pos
        return codes.astype("<u2").tobytes().decode("utf-16-le", "surrogatepass"), pos
    return codes.astype("<u4").view("<U1").reshape(dims, order="F"), pos


def _sparse(buf, pos, end, flags, dims):
    if len(dims) != 2:
        raise StreamError("a sparse array has exactly two dimensions")
    rows, cols = dims
    ir, irtype, pos = _numbers(buf, pos, end)
    jc, jctype, pos = _numbers(buf, pos, end, cols + 1)
    if irtype not in _INTEGER_STORAGE or jctype not in _INTEGER_STORAGE:
        raise StreamError("sparse indices are not integers")
    jc = jc.astype(np.int64)
    nnz = int(jc[-1])
    if jc[0] != 0 or np.any(np.diff(jc) < 0) or nnz > ir.size:
        raise StreamError("inconsistent sparse column offsets")
    ir = ir[:nnz].astype(np.int64)
    if nnz and (ir.min() < 0 or ir.max() >= rows):
        raise StreamError("sparse row index out of range")
    real, _, pos = _numbers(buf, pos, end)
    data = real[:nnz]
    if flags & F_COMPLEX:
        imag, _, pos = _numbers(buf, pos, end)
        if imag.size < nnz:
            raise StreamError("too few sparse imaginary values")
        data = data.astype(np.float64) + 1j * imag[:nnz]
    if real.size < nnz:
        raise StreamError("too few sparse values")
    data = data != 0 if flags & F_LOGICAL else data.astype(np.result_type(data, np.float64))
    try:
        import scipy.sparse
    except ImportError:
        raise StreamError("a sparse value needs SciPy to be read") from None
    return scipy.sparse.csc_matrix((data, ir, jc), shape=(rows, cols)), pos


def _arrange(items: List[Any], dims: Tuple[int, ...], struct_array: bool):
    """Cells and struct arrays: 1x1 struct -> dict, 1xN -> list, 0x0 -> [],
    any other shape -> NumPy object array of that shape."""
    if struct_array and dims == (1, 1):
        return items[0]
    if len(dims) == 2 and (dims[0] == 1 or dims == (0, 0)):
        return items
    array = np.empty(len(items), object)
    for i, item in enumerate(items):
        array[i] = item
    return array.reshape(dims, order="F")


def _children(buf, pos, end, count, depth) -> Tuple[List[Any], int]:
    if count * 8 > end - pos:
        raise StreamError(f"{count} elements cannot fit in {end - pos} bytes")
    items = []
    for _ in range(count):
        mtype, n, data, pos = _tag(buf, pos, end)
        if mtype != MI_MATRIX:
            raise StreamError(f"element of type {mtype} where an array was expected")
        items.append(_matrix(buf, data, data + n, depth + 1))
    return items, pos


def _field_names(buf, pos, end) -> Tuple[List[str], int]:
    lengths, _, pos = _numbers(buf, pos, end, 1)
    width = int(lengths[0])
    mtype, n, data, pos = _tag(buf, pos, end)
    if width < 1 or mtype not in (MI_INT8, MI_UINT8) or n % width:
        raise StreamError("malformed struct field names")
    names = [bytes(buf[i:i + width]).split(b"\0", 1)[0].decode("latin-1")
             for i in range(data, data + n, width)]
    if "" in names or len(set(names)) != len(names):
        raise StreamError("empty or repeated struct field name")
    if any(len(name) > MAX_NAME for name in names):
        raise StreamError(f"struct field name longer than {MAX_NAME} bytes")
    return names, pos


def _struct(buf, pos, end, dims, numel, depth):
    names, pos = _field_names(buf, pos, end)
    if not names and numel > len(buf):
        raise StreamError(f"{numel} elements cannot fit in the stream")
    values, pos = _children(buf, pos, end, numel * len(names), depth)
    k = len(names)
    records = [dict(zip(names, values[i * k:(i + 1) * k])) for i in range(numel)]
    return _arrange(records, dims, True), pos


def _matrix(buf: bytearray, pos: int, end: int, depth: int) -> Any:
    """The value of the miMATRIX element whose content is buf[pos:end]."""
    if depth > MAX_DEPTH:
        raise StreamError(f"the value nests deeper than {MAX_DEPTH} levels")
    if pos == end:  # an empty miMATRIX is MATLAB's [] inside cells and structs
        return np.empty((0, 0))
    mtype, n, data, pos = _tag(buf, pos, end)
    if mtype != MI_UINT32 or n != 8:
        raise StreamError("malformed array flags")
    word = struct.unpack_from("<I", buf, data)[0]
    cls, flags = word & 0xFF, word >> 8 & 0xFF
    dims, mtype, pos = _numbers(buf, pos, end)
    dims = tuple(int(d) for d in dims)
    if mtype != MI_INT32 or len(dims) < 2 or min(dims) < 0:
        raise StreamError("malformed dimensions")
    mtype, _, _, pos = _tag(buf, pos, end)
    if mtype not in (MI_INT8, MI_UINT8):
        raise StreamError("malformed array name")
    numel = int(np.prod(dims, dtype=object))
    if cls in CLASS_DTYPE:
        value, pos = _numeric(buf, pos, end, cls, flags, dims, numel)
    elif cls == CHAR:
        value, pos = _char(buf, pos, end, flags, dims, numel)
    elif cls == SPARSE:
        value, pos = _sparse(buf, pos, end, flags, dims)
    elif cls in (CELL, STRUCT) and not flags & F_COMPLEX:
        if cls == STRUCT:
            value, pos = _struct(buf, pos, end, dims, numel, depth)
        else:
            items, pos = _children(buf, pos, end, numel, depth)
            value = _arrange(items, dims, False)
    else:
        raise StreamError(f"array class {cls} (flags {flags:#x}) cannot be read")
    if pos != end:
        raise StreamError(f"{end - pos} bytes left over in an array element")
    return value


def decode_buffer(buf: bytearray, length: int) -> Any:
    """The value of the stream in buf[:length]; raises StreamError."""
    pos = 8 if length >= 8 and buf[:8] == HEADER else 0
    if length < pos + 8:
        raise StreamError("too short for a value stream")
    mtype, n, data, _ = _tag(buf, pos, length)
    if mtype != MI_MATRIX or data + n != length:
        raise StreamError("not one array element filling the stream")
    return _matrix(buf, data, length, 1)


def decode(data: bytes) -> Any:
    """The Python value of a MATLAB byte stream (with or without its header).

    Raises StreamError (a ValueError) when the bytes are no valid stream.
    """
    buf = data if isinstance(data, bytearray) else bytearray(data)
    return decode_buffer(buf, len(buf))
