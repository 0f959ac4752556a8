import subprocess
import sys

import quorvanta
import quorvanta._native as native
from quorvanta import _native_testing as testing

from conftest import open_db
from resident_compare import declined


def test_native_module_imports_from_the_built_tree():
    assert native.__name__ == "quorvanta._native"
    assert native.__file__.endswith("_native.abi3.so")
    assert quorvanta._native is native


def test_the_module_holds_the_two_classes_and_nothing_else():
    assert [name for name in dir(native) if not name.startswith("__")] == ["Client", "EmbeddedDatabase"]
    # Importing the package leaves the test-only module unloaded.
    loaded = subprocess.run([sys.executable, "-P", "-c", "import sys, quorvanta; "
                             "print(sorted(m for m in sys.modules if m.startswith('quorvanta')))"],
                            check=True, capture_output=True, text=True).stdout.strip()
    assert loaded == "['quorvanta', 'quorvanta._native']"


def test_the_testing_switches_act_on_the_engine_the_classes_run(data_dir):
    # One copy of the process-wide state: what the testing module declines
    # runs on the host, and its counts see what the classes ran.
    db = open_db(data_dir)
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:P {v: 1}), (:P {v: 2})")
    db.close()
    db = open_db(data_dir)
    try:
        testing.wait_for_resident_publication()
        before = testing.resident_route_counts()
        with declined():
            db.query("USE demo MATCH (p:P) RETURN p.v")
        assert testing.resident_route_counts() == before
        db.query("USE demo MATCH (p:P) RETURN p.v")
        after = testing.resident_route_counts()
        assert sum(after.values()) == sum(before.values()) + 1
    finally:
        db.close()
