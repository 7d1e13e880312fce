"""Makes a wheel of the built Windows module: the module file at the top
level, the licence, and METADATA, WHEEL and RECORD (with hashes) as pip
expects them. The name, version, summary, licence and requirements come from
pyproject.toml.

    python scripts/windows/make_wheel.py MODULE.pyd TAG OUT_FOLDER   (TAG like cp310)
"""
import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def project():
    """name, version, description, requires-python, license, license-files and
    dependencies from pyproject.toml (read plainly: the interpreter running
    this may have no TOML reader)."""
    text = (REPO / "pyproject.toml").read_text()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    field = lambda key: re.search(rf'^{key} = "(.*)"$', section, re.M).group(1)
    listed = lambda key: re.findall(r'"([^"]+)"', re.search(rf"^{key} = \[(.*)\]$", section, re.M).group(1))
    return (field("name"), field("version"), field("description"), field("requires-python"), field("license"),
            listed("license-files"), listed("dependencies"))


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(module, tag, out):
    name, version, description, python, licence, licence_files, dependencies = project()
    dist_info = f"{name}-{version}.dist-info"
    # The licence as the Linux wheels declare it: an SPDX expression, and
    # its files under licenses/.
    metadata = "\n".join(["Metadata-Version: 2.4", f"Name: {name}", f"Version: {version}", f"Summary: {description}",
                          f"License-Expression: {licence}", *[f"License-File: {f}" for f in licence_files],
                          f"Requires-Python: {python}", *[f"Requires-Dist: {d}" for d in dependencies]]) + "\n"
    wheel = "\n".join(["Wheel-Version: 1.0", "Generator: velgrin scripts/windows/make_wheel.py",
                       "Root-Is-Purelib: false", f"Tag: {tag}-{tag}-win_amd64"]) + "\n"
    files = [(module.name, module.read_bytes()), (f"{dist_info}/METADATA", metadata.encode()),
             (f"{dist_info}/WHEEL", wheel.encode()),
             *[(f"{dist_info}/licenses/{f}", (REPO / f).read_bytes()) for f in licence_files]]
    record = "\n".join([*(record_line(n, d) for n, d in files), f"{dist_info}/RECORD,,"]) + "\n"
    out.mkdir(parents=True, exist_ok=True)
    target = out / f"{name}-{version}-{tag}-{tag}-win_amd64.whl"
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as whl:
        for entry, data in [*files, (f"{dist_info}/RECORD", record.encode())]:
            whl.writestr(entry, data)
    print(target)


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3]))
