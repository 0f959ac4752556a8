import quorvanta
import quorvanta._native as native


def test_native_module_imports_from_the_built_tree():
    assert native.__name__ == "quorvanta._native"
    assert native.__file__.endswith("_native.abi3.so")
    assert quorvanta._native is native
