"""Build backend for `pip install .`: drives the CMake build of the native
module and packs the `quorvanta` package into a wheel.

Written with the standard library alone so that installing needs nothing from
a package index: the wheel is a zip file with a `.dist-info` folder, written
here directly.

Config settings (pip's `--config-settings key=value`):
- `build-dir`: the CMake build directory. When it already holds a configured
  build, only the module target is rebuilt there; otherwise it is configured
  first (without tests and benchmarks). Default: `build-wheel` in the source
  tree.
- `jobs`: parallel compile jobs (default: `QV_JOBS` or the CPU count).
"""

from __future__ import annotations

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tomllib
import zipfile

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_PACKAGE = "quorvanta"
_NATIVE = "_native.abi3.so"
# The module is built for the stable ABI of Python 3.11 and later.
_PYTHON_TAG = "cp311"
_ABI_TAG = "abi3"


def _project() -> dict:
    with open(_ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name() -> str:
    return _project()["name"].replace("-", "_")


def _version() -> str:
    return _project()["version"]


def _platform_tag() -> str:
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _wheel_name() -> str:
    return f"{_dist_name()}-{_version()}-{_PYTHON_TAG}-{_ABI_TAG}-{_platform_tag()}.whl"


def _dist_info() -> str:
    return f"{_dist_name()}-{_version()}.dist-info"


def _metadata() -> str:
    p = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {p['version']}",
    ]
    if "description" in p:
        lines.append(f"Summary: {p['description']}")
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    return "\n".join(lines) + "\n"


def _wheel_file() -> str:
    return (
        "Wheel-Version: 1.0\n"
        "Generator: quorvanta_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {_PYTHON_TAG}-{_ABI_TAG}-{_platform_tag()}\n"
    )


def _setting(config_settings, key):
    if not config_settings:
        return None
    value = config_settings.get(key)
    if isinstance(value, list):  # given more than once: the last one counts
        value = value[-1] if value else None
    return value


def _run(cmd, env):
    print("+", " ".join(str(c) for c in cmd), file=sys.stderr, flush=True)
    subprocess.run([str(c) for c in cmd], check=True, env=env)


def _build_native(config_settings) -> pathlib.Path:
    build_dir = pathlib.Path(_setting(config_settings, "build-dir") or _ROOT / "build-wheel")
    if not build_dir.is_absolute():
        build_dir = _ROOT / build_dir
    jobs = _setting(config_settings, "jobs") or os.environ.get("QV_JOBS") or str(os.cpu_count() or 1)
    env = dict(os.environ)
    # The same ccache settings as scripts/build, so clones share objects.
    env.setdefault("CCACHE_BASEDIR", str(_ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "true")
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            raise RuntimeError(f"{tool} is needed to build quorvanta; scripts/install-deps installs it")
    if not (build_dir / "CMakeCache.txt").exists():
        _run(["cmake", "-S", _ROOT, "-B", build_dir, "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=OFF", "-DQV_BUILD_BENCH=OFF",
              "-DQV_BUILD_PYTHON=ON"], env)
    _run(["ninja", "-C", build_dir, "-j", jobs, "qv_python_native"], env)
    native = build_dir / "python" / _PACKAGE / _NATIVE
    if not native.is_file():
        raise RuntimeError(f"the build did not produce {native}")
    return native


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(path: pathlib.Path, files: list[tuple[str, bytes, int]]) -> None:
    dist_info = _dist_info()
    entries = list(files)
    entries.append((f"{dist_info}/METADATA", _metadata().encode(), 0o644))
    entries.append((f"{dist_info}/WHEEL", _wheel_file().encode(), 0o644))
    entries.append((f"{dist_info}/top_level.txt", f"{_PACKAGE}\n".encode(), 0o644))
    record = [_record_line(name, data) for name, data, _ in entries]
    record.append(f"{dist_info}/RECORD,,")
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))
    tmp = path.with_name(path.name + ".part")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    os.replace(tmp, path)


# ---- the build-backend hooks


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = pathlib.Path(metadata_directory) / _dist_info()
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata())
    (target / "WHEEL").write_text(_wheel_file())
    (target / "top_level.txt").write_text(f"{_PACKAGE}\n")
    return target.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    native = _build_native(config_settings)
    files = []
    for source in sorted((_ROOT / "python" / _PACKAGE).glob("*.py")):
        files.append((f"{_PACKAGE}/{source.name}", source.read_bytes(), 0o644))
    files.append((f"{_PACKAGE}/{_NATIVE}", native.read_bytes(), 0o755))
    name = _wheel_name()
    out = pathlib.Path(wheel_directory)
    out.mkdir(parents=True, exist_ok=True)
    _write_wheel(out / name, files)
    return name
