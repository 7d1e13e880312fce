"""The licence as every wheel declares it: the licence of pyproject.toml as a
valid SPDX expression in the metadata, and its files in the wheel, as the
installed build (scikit-build-core's wheel) and the Windows wheels
(scripts/windows/make_wheel.py) write them."""
import base64
import hashlib
import importlib.metadata
import subprocess
import sys
import zipfile

import pytest
from packaging.metadata import Metadata

from conftest import HANG, REPO

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

PROJECT = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))["project"]


def installed_wheel(tmp_path):
    dist = importlib.metadata.distribution("velgrin")
    files = {str(f).split(".dist-info/", 1)[1]: f.locate().read_bytes()
             for f in dist.files if ".dist-info/licenses/" in str(f)}
    return dist.read_text("METADATA"), files, None


def windows_wheel(tmp_path):
    module = tmp_path / "velgrin.cp310-win_amd64.pyd"
    module.write_bytes(b"MZ stand-in")
    made = subprocess.run([sys.executable, str(REPO / "scripts" / "windows" / "make_wheel.py"), str(module), "cp310",
                           str(tmp_path / "dist")], capture_output=True, text=True, timeout=HANG, check=True)
    with zipfile.ZipFile(made.stdout.strip()) as wheel:
        dist_info = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA")).rsplit("/", 1)[0]
        files = {n.split(".dist-info/", 1)[1]: wheel.read(n) for n in wheel.namelist() if "/licenses/" in n}
        record = wheel.read(f"{dist_info}/RECORD").decode()
        return wheel.read(f"{dist_info}/METADATA").decode(), files, record


@pytest.mark.parametrize("wheel", [
    pytest.param(installed_wheel, id="installed-build"),
    pytest.param(windows_wheel, id="windows-wheel"),
])
def test_the_wheel_declares_the_licence_of_the_project_with_its_files(tmp_path, wheel):
    metadata, files, record = wheel(tmp_path)
    # Parsed as installers parse it, every field checked.
    declared = Metadata.from_email(metadata, validate=True)
    assert str(declared.license_expression) == PROJECT["license"]
    assert declared.license_files == PROJECT["license-files"]
    assert files == {f"licenses/{name}": (REPO / name).read_bytes() for name in PROJECT["license-files"]}
    if record is not None:
        # Each file's hash in the record, as pip checks it.
        for name, data in files.items():
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert f".dist-info/{name},sha256={digest},{len(data)}" in record

