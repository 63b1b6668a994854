"""Builds the kuvo wheel with the standard library alone.

`pip install ./python` must work without network access, so the package
needs no build requirement from an index (pip would fetch setuptools into an
isolated build environment). The wheel holds the package's modules and the
core library libKuvo, taken from the first of: KUVO_LIBRARY, a copy already
in kuvo/, the build folder ../build/core/ that `make build` fills.
"""

import base64
import hashlib
import os
import re
import sysconfig
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _version_file() -> Path:
    """Kuvo's VERSION: in this folder in an sdist, one folder up in the checkout."""
    for candidate in (HERE / "VERSION", HERE.parent / "VERSION"):
        if candidate.is_file():
            return candidate
    raise FileNotFoundError(f"no VERSION file in {HERE} or {HERE.parent}")


def _project() -> dict:
    """The [project] table of pyproject.toml (flat keys: strings and lists),
    with the version from the VERSION file."""
    text = (HERE / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
        project = tomllib.loads(text)["project"]
    except ImportError:  # Python before 3.11: the table is kept simple
        table = text.split("[project]", 1)[1].split("\n[", 1)[0]
        project = {}
        for key, value in re.findall(r'^(\w[\w-]*)\s*=\s*(.+)$', table, re.M):
            items = re.findall(r'"([^"]*)"', value)
            project[key] = items if value.lstrip().startswith("[") else items[0]
    project["version"] = _version_file().read_text(encoding="utf-8").strip()
    return project


def _library() -> Path:
    configured = os.environ.get("KUVO_LIBRARY")
    candidates = [Path(configured)] if configured else []
    candidates += sorted((HERE / "kuvo").glob("libKuvo.so*"))
    candidates += [HERE.parent / "build" / "core" / "libKuvo.so.0"]
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve()
    return None


def _metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Requires-Dist: {dependency}" for dependency in project.get("dependencies", [])]
    readme = HERE.parent / "docs" / "python.md"
    lines += ["Description-Content-Type: text/markdown", ""]
    if readme.is_file():
        lines.append(readme.read_text(encoding="utf-8"))
    return "\n".join(lines)


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, files: dict, tag: str) -> str:
    project = _project()
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata(project).encode()
    files[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: kuvo wheel_backend\n"
                              f"Root-Is-Purelib: {'true' if tag.endswith('any') else 'false'}\n"
                              f"Tag: {tag}\n").encode()
    record = [_record_line(path, data) for path, data in files.items()]
    files[f"{info}/RECORD"] = ("\n".join(record + [f"{info}/RECORD,,"]) + "\n").encode()
    wheel = f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(Path(directory) / wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = {f"kuvo/{p.name}": p.read_bytes() for p in sorted((HERE / "kuvo").glob("*.py"))}
    files["kuvo/_version.py"] = f'__version__ = "{_project()["version"]}"\n'.encode()
    library = _library()
    tag = "py3-none-any"
    if library is not None:
        files[f"kuvo/{library.name}"] = library.read_bytes()
        platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
        tag = f"py3-none-{platform}"
    return _write_wheel(wheel_directory, files, tag)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """An editable install: a path entry pointing at this folder."""
    return _write_wheel(wheel_directory, {"kuvo_editable.pth": f"{HERE}\n".encode()},
                        "py3-none-any")


def build_sdist(sdist_directory, config_settings=None):
    import tarfile
    project = _project()
    base = f"{project['name']}-{project['version']}"
    path = Path(sdist_directory) / f"{base}.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        for item in ["pyproject.toml", "wheel_backend.py", *sorted(
                str(p.relative_to(HERE)) for p in (HERE / "kuvo").glob("*.py"))]:
            archive.add(HERE / item, arcname=f"{base}/{item}")
        archive.add(_version_file(), arcname=f"{base}/VERSION")
    return path.name
