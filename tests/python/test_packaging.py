"""The package installs with pip into a fresh virtual environment, offline,
through the in-tree build backend."""

import base64
import hashlib
import importlib.util
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

import quorvanta._native as native

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The module under test sits in <build>/python/quorvanta; the backend reuses
# that configured build instead of compiling everything again.
BUILD_DIR = pathlib.Path(native.__file__).resolve().parents[2]

venv_available = importlib.util.find_spec("venv") is not None and importlib.util.find_spec("ensurepip") is not None


def load_backend():
    spec = importlib.util.spec_from_file_location(
        "quorvanta_build", ROOT / "python" / "build_backend" / "quorvanta_build.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def clean_env():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PIP_NO_INDEX"] = "1"  # nothing may come from a package index
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def test_wheel_holds_the_package_and_a_consistent_record(tmp_path):
    assert (BUILD_DIR / "CMakeCache.txt").exists(), "tests run against a configured build tree"
    backend = load_backend()
    assert backend.get_requires_for_build_wheel() == []
    name = backend.build_wheel(str(tmp_path), {"build-dir": str(BUILD_DIR)})
    assert name.startswith("quorvanta-0.1.0-cp311-abi3-")
    with zipfile.ZipFile(tmp_path / name) as zf:
        names = set(zf.namelist())
        assert {"quorvanta/__init__.py", "quorvanta/_native.abi3.so"} <= names
        # The test suite's module is built beside _native but never shipped.
        assert not [n for n in names if "_native_testing" in n]
        dist = "quorvanta-0.1.0.dist-info"
        assert {f"{dist}/METADATA", f"{dist}/WHEEL", f"{dist}/RECORD"} <= names
        wheel = zf.read(f"{dist}/WHEEL").decode()
        assert "Root-Is-Purelib: false" in wheel
        assert f"Tag: {name[len('quorvanta-0.1.0-'):-len('.whl')]}" in wheel
        record = {}
        for line in zf.read(f"{dist}/RECORD").decode().splitlines():
            path, digest, size = line.rsplit(",", 2)
            record[path] = (digest, size)
        assert set(record) == names
        for path, (digest, size) in record.items():
            if path.endswith("RECORD"):
                assert digest == "" and size == ""
                continue
            data = zf.read(path)
            expect = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert digest == f"sha256={expect}" and int(size) == len(data), path


@pytest.mark.skipif(not venv_available, reason="python3-venv is not installed")
def test_pip_installs_offline_into_a_fresh_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "-q",
         "--config-settings", f"build-dir={BUILD_DIR}", str(ROOT)],
        check=True, env=clean_env(), cwd=tmp_path)
    # Imported from the venv, not from the build tree, with its stubs and
    # without debug sections.
    script = (
        "import inspect, pathlib, quorvanta, tempfile\n"
        "assert '/site-packages/quorvanta/' in quorvanta._native.__file__, quorvanta._native.__file__\n"
        "package = pathlib.Path(quorvanta.__file__).parent\n"
        "assert (package / '_native.pyi').exists() and (package / 'py.typed').exists()\n"
        "print(inspect.signature(quorvanta.EmbeddedDatabase))\n"
        "print(quorvanta._native.__file__)\n"
    )
    out = subprocess.run([str(python), "-c", script], check=True, env=clean_env(), cwd=tmp_path,
                         capture_output=True, text=True).stdout.splitlines()
    assert out[0] == ("(data_dir, *, device='auto', device_ordinal=0, load_embeddings=True, "
                      "budgets=None)")
    sections = subprocess.run(["readelf", "-S", "-W", out[1]], check=True, capture_output=True, text=True).stdout
    assert ".debug_info" not in sections
    # The README's example runs as a user of the installed package runs it.
    readme = (ROOT / "README.md").read_text().split("```python\n", 1)[1].split("```", 1)[0]
    example = subprocess.run([str(python), "-c", readme], env=clean_env(), cwd=tmp_path, capture_output=True, text=True)
    assert example.returncode == 0, example.stderr
    assert "'Charles'" in example.stdout
