"""The installed package carries Kuvo's one version, from the VERSION file."""

from importlib import metadata
from pathlib import Path

import kuvo

VERSION = (Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()


def test_version_matches_version_file():
    assert kuvo.__version__ == VERSION
    assert metadata.version("kuvo") == VERSION
