"""The README's Python example runs as printed against the installed package."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def test_readme_example_runs():
    found = re.search(r"<<'END'\n(.*?)\nEND\n", README.read_text(), re.S)
    if found is None:
        pytest.fail("README.md has no Python example between <<'END' and END")
    result = subprocess.run([sys.executable, "-c", found.group(1)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "127.0.0.1" in result.stdout and "'note': 'hello'" in result.stdout
