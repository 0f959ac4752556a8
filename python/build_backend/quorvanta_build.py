"""Build backend for `pip install .`: drives the CMake build of the native
module and packs the `quorvanta` package into a wheel.

Written with the standard library alone so that installing needs nothing from
a package index: the wheel is a zip file with a `.dist-info` folder, written
here directly.

Config settings (pip's `--config-settings key=value`):
- `build-dir`: the CMake build directory. When it already holds a configured
  build, only the module target is rebuilt there; otherwise it is configured
  first (without tests and benchmarks). Default: a temporary directory outside
  the source tree, removed once the wheel is written.
- `jobs`: parallel compile jobs (default: `QV_JOBS` or the CPUs this process
  may run on).

The module is built for the interpreter that runs the backend (pip's), and the
wheel's copy carries no debug sections.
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
import tempfile
import tomllib
import zipfile

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_PACKAGE = "quorvanta"
_NATIVE = "_native.abi3.so"
# The module is built for the stable ABI of Python 3.11 and later.
_PYTHON_TAG = "cp311"
_ABI_TAG = "abi3"
# The shared system libraries the module links, which the wheel does not carry.
_SYSTEM_LIBRARIES = ("libfmt", "libssl", "zlib", "libdeflate", "libonig", "libopenblas", "libutf8proc", "libtbb",
                     "libcurl", "libroaring", "libicu", "libre2", "libboost-context", "libdate-tz")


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
    # The system libraries the module links, as Debian names them.
    for library in _SYSTEM_LIBRARIES:
        lines.append(f"Requires-External: {library}")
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


def _jobs(config_settings) -> str:
    given = _setting(config_settings, "jobs") or os.environ.get("QV_JOBS")
    if given:
        return str(given)
    try:
        return str(len(os.sched_getaffinity(0)))  # the CPU mask, not the machine
    except AttributeError:
        return str(os.cpu_count() or 1)


def _check_system_packages(env) -> None:
    installer = _ROOT / "scripts" / "install-deps"
    if shutil.which("dpkg-query") is None or not installer.is_file():
        return
    out = subprocess.run(["bash", str(installer), "--check"], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(
            f"building quorvanta needs these Debian packages, which are not installed: {out.stdout.strip()}; "
            f"install them with scripts/install-deps (as root, or with sudo)")


def _build_native(config_settings, build_dir: pathlib.Path) -> pathlib.Path:
    jobs = _jobs(config_settings)
    env = dict(os.environ)
    # The same ccache settings as scripts/build, so clones share objects.
    env.setdefault("CCACHE_BASEDIR", str(_ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "true")
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            raise RuntimeError(f"{tool} is needed to build quorvanta; scripts/install-deps installs it")
    if not (build_dir / "CMakeCache.txt").exists():
        _check_system_packages(env)
        _run(["cmake", "-S", _ROOT, "-B", build_dir, "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=OFF", "-DQV_BUILD_BENCH=OFF",
              "-DQV_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"], env)
    print(f"quorvanta: building the native module with {jobs} jobs (a clean build takes a while; "
          "pip -v shows each step)", file=sys.stderr, flush=True)
    _run(["ninja", "-C", build_dir, "-j", jobs, "qv_python_native"], env)
    native = build_dir / "python" / _PACKAGE / _NATIVE
    if not native.is_file():
        raise RuntimeError(f"the build did not produce {native}")
    return native


def _without_debug_sections(native: pathlib.Path, scratch: pathlib.Path) -> bytes:
    """The module's bytes as the wheel carries them: without debug sections
    where objcopy is there to drop them."""
    objcopy = shutil.which("objcopy")
    if objcopy is None:
        return native.read_bytes()
    stripped = scratch / native.name
    subprocess.run([objcopy, "--strip-debug", str(native), str(stripped)], check=True)
    return stripped.read_bytes()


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
    given = _setting(config_settings, "build-dir")
    with tempfile.TemporaryDirectory(prefix="quorvanta-build-") as scratch:
        scratch = pathlib.Path(scratch)
        build_dir = pathlib.Path(given) if given else scratch / "build"
        if not build_dir.is_absolute():
            build_dir = _ROOT / build_dir
        native = _build_native(config_settings, build_dir)
        files = []
        package = _ROOT / "python" / _PACKAGE
        for source in sorted([*package.glob("*.py"), *package.glob("*.pyi"), package / "py.typed"]):
            files.append((f"{_PACKAGE}/{source.name}", source.read_bytes(), 0o644))
        files.append((f"{_PACKAGE}/{_NATIVE}", _without_debug_sections(native, scratch), 0o755))
    name = _wheel_name()
    out = pathlib.Path(wheel_directory)
    out.mkdir(parents=True, exist_ok=True)
    _write_wheel(out / name, files)
    return name
