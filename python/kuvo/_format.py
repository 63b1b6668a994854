"""Constants of MATLAB's value byte stream (a MAT v5 miMATRIX element).

Shared by the writer (_encode) and the reader (_decode).
"""

import numpy as np

# The stream's 8-byte header: version 0x0100, endian indicator 'IM' (little-
# endian), four reserved bytes.
HEADER = b"\x00\x01IM\x00\x00\x00\x00"

# Data types of element tags.
MI_INT8, MI_UINT8, MI_INT16, MI_UINT16, MI_INT32, MI_UINT32 = 1, 2, 3, 4, 5, 6
MI_SINGLE, MI_DOUBLE, MI_INT64, MI_UINT64 = 7, 9, 12, 13
MI_MATRIX, MI_COMPRESSED, MI_UTF8, MI_UTF16, MI_UTF32 = 14, 15, 16, 17, 18

# Array classes (low byte of the array flags).
CELL, STRUCT, CHAR, SPARSE = 1, 2, 4, 5
DOUBLE, SINGLE = 6, 7
INT8, UINT8, INT16, UINT16, INT32, UINT32, INT64, UINT64 = range(8, 16)

# Flag bits (second byte of the array flags).
F_COMPLEX, F_GLOBAL, F_LOGICAL, F_SPARSE = 0x08, 0x04, 0x02, 0x10

# The little-endian NumPy type of each numeric storage type.
STORAGE_DTYPE = {
    MI_INT8: np.dtype("i1"), MI_UINT8: np.dtype("u1"),
    MI_INT16: np.dtype("<i2"), MI_UINT16: np.dtype("<u2"),
    MI_INT32: np.dtype("<i4"), MI_UINT32: np.dtype("<u4"),
    MI_SINGLE: np.dtype("<f4"), MI_DOUBLE: np.dtype("<f8"),
    MI_INT64: np.dtype("<i8"), MI_UINT64: np.dtype("<u8"),
}

# Numeric class -> (its NumPy type, the storage type MATLAB writes it in).
CLASS_DTYPE = {
    DOUBLE: (np.dtype("<f8"), MI_DOUBLE), SINGLE: (np.dtype("<f4"), MI_SINGLE),
    INT8: (np.dtype("i1"), MI_INT8), UINT8: (np.dtype("u1"), MI_UINT8),
    INT16: (np.dtype("<i2"), MI_INT16), UINT16: (np.dtype("<u2"), MI_UINT16),
    INT32: (np.dtype("<i4"), MI_INT32), UINT32: (np.dtype("<u4"), MI_UINT32),
    INT64: (np.dtype("<i8"), MI_INT64), UINT64: (np.dtype("<u8"), MI_UINT64),
}

# NumPy kind and item size -> numeric class, for the writer.
DTYPE_CLASS = {(dt.kind, dt.itemsize): cls for cls, (dt, _) in CLASS_DTYPE.items()}

# Limits of the format: dimensions are i32, a tag's byte count is u32.
MAX_DIM = 2**31 - 1
MAX_COUNT = 2**32 - 1
# MATLAB's limit on field names.
MAX_NAME = 63
# Nesting deeper than this many levels, the top-level value being level 1,
# is refused both ways, as by the gateways (it keeps recursion safe).
MAX_DEPTH = 200

# A message's payload: the body, then 0x00 and a marker: '8' when the body is
# the raw bytes of an int8 vector, 'S' when it is the value's stream.
RAW_MARKER = b"\x008"
STREAM_MARKER = b"\x00S"


def is_identifier(name: str) -> bool:
    """Whether `name` is a MATLAB identifier of at most 63 ASCII characters."""
    return (0 < len(name) <= MAX_NAME and name.isascii() and name[0].isalpha()
            and all(c.isalnum() or c == "_" for c in name))
