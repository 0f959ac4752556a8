"""The module documents itself: docstrings on the module, both classes and
every method, stubs that name exactly what the module holds, and the version."""

import ast
import inspect
import pathlib
import tomllib

import quorvanta
from quorvanta import Client, EmbeddedDatabase, _native

PACKAGE = pathlib.Path(quorvanta.__file__).resolve().parent
ROOT = pathlib.Path(__file__).resolve().parents[2]
CLASSES = (EmbeddedDatabase, Client)


def public_methods(cls):
    return sorted(name for name in vars(cls) if not name.startswith("_") or name in ("__enter__", "__exit__"))


def test_module_classes_and_methods_carry_docstrings_past_their_signatures():
    assert (_native.__doc__ or "").strip()
    for cls in CLASSES:
        assert (inspect.getdoc(cls) or "").strip(), cls
        for name in public_methods(cls):
            doc = inspect.getdoc(getattr(cls, name)) or ""
            assert doc.strip(), f"{cls.__name__}.{name} has no docstring"
    # The text signatures stay what inspect reads.
    assert str(inspect.signature(EmbeddedDatabase.query)) == (
        "(self, /, cypher, *, project_id=None, parameters=None, query_options=None, operation_options=None)")


def test_stubs_name_every_class_and_method_and_nothing_else():
    stub = ast.parse((PACKAGE / "_native.pyi").read_text())
    assert (PACKAGE / "py.typed").exists()
    stubbed = {node.name: sorted(item.name for item in node.body if isinstance(item, ast.FunctionDef))
               for node in stub.body if isinstance(node, ast.ClassDef)}
    module = {name for name in dir(_native) if not name.startswith("_")}
    assert set(stubbed) == module
    for cls in CLASSES:
        methods = [m for m in stubbed[cls.__name__] if m != "__init__"]
        assert methods == public_methods(cls), cls.__name__
    assert "__init__" in stubbed["EmbeddedDatabase"]


def test_version_is_the_package_metadata_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert quorvanta.__version__ == tomllib.load(f)["project"]["version"]
