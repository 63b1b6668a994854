"""The binding's KuvoStats is the C header's, field for field: a field added
to one and not the other would shift every counter after it."""

import ctypes
import re
from pathlib import Path

from kuvo import _library

HEADER = Path(__file__).resolve().parents[2] / "core" / "kuvo.h"
C_TYPES = {"uint64_t": ctypes.c_uint64, "int64_t": ctypes.c_int64}


def header_fields():
    text = HEADER.read_text()
    body = re.search(r"#define KUVO_STATS_FIELDS\(X\)(.*?)\n\s*\n", text, re.S).group(1)
    return [(name, C_TYPES[ctype]) for ctype, name in re.findall(r"X\((\w+), (\w+)\)", body)]


def test_stats_fields_match_the_header():
    fields = header_fields()
    assert len(fields) > 20
    assert _library.KuvoStats._fields_ == fields
    assert ctypes.sizeof(_library.KuvoStats) == 8 * len(fields)
