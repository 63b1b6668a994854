"""Shared by the tests: value comparison, sockets on free loopback ports,
and where Octave is."""

import os
from pathlib import Path

import numpy as np
import pytest

import kuvo


@pytest.fixture
def pair():
    """Two sockets on ports the system chose."""
    with kuvo.Socket() as a, kuvo.Socket() as b:
        yield a, b


@pytest.fixture(scope="session")
def octave():
    """(octave-cli, folder of the plug-ins), or skip when either is missing."""
    program = os.environ.get("KUVO_OCTAVE", "")
    mex = Path(os.environ.get("KUVO_MEX_DIR", ""))
    if not program or not (mex / "Kuvosend.mex").is_file():
        pytest.skip("needs octave-cli (KUVO_OCTAVE) and the plug-ins (KUVO_MEX_DIR)")
    return program, mex


def same(a, b) -> bool:
    """Equal in type, dtype, shape and content, recursively."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a).__module__.startswith("scipy.sparse"):
        return a.dtype == b.dtype and a.shape == b.shape and (a != b).nnz == 0
    if isinstance(a, (np.ndarray, np.generic)):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype == object:
            return all(same(x, y) for x, y in zip(a.ravel(), b.ravel()))
        return bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    return a == b
