"""scripts/unity_groups.py puts two sources in one unity batch only where
neither can change what the other's names mean."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("unity_groups", ROOT / "scripts" / "unity_groups.py")
unity_groups = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unity_groups)


@pytest.fixture(scope="module")
def project():
    # Reading the tree's headers takes about a second; the cases share one reading.
    return unity_groups.Project()


CASES = [
    # (what, first file, second file, whether they may share a batch)
    ("different helpers",
     "namespace qv::x {\nnamespace {\nint one() { return 1; }\n}  // namespace\n}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nint two() { return 2; }\n}  // namespace\n}  // namespace qv::x\n", True),
    ("same helper, same namespace",
     "namespace qv::x {\nnamespace {\nint helper() { return 1; }\n}  // namespace\n}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nint helper(long) { return 2; }\n}  // namespace\n}  // namespace qv::x\n",
     False),
    ("same helper, other namespaces",
     "namespace qv::x {\nnamespace {\nint helper() { return 1; }\n}  // namespace\n}  // namespace qv::x\n",
     "namespace qv::y {\nnamespace {\nint helper() { return 2; }\n}  // namespace\n}  // namespace qv::y\n", True),
    ("helper and a file-local name of the same namespace",
     "namespace qv::x {\nint helper() { return 1; }\n}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nstruct helper {};\n}  // namespace\n}  // namespace qv::x\n", False),
    # An unscoped enum's enumerators live in its namespace: gpu/metal's
    # quantifier tags met another file's constants of the same names.
    ("an enumerator and a file-local constant of the same name",
     "namespace qv::x {\nnamespace {\nenum Tag : int { kNull = 0,\n  kInteger = 2 };\n}  // namespace\n"
     "}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nconstexpr int kInteger = 3;\n}  // namespace\n}  // namespace qv::x\n", False),
    ("a scoped enum's enumerators",
     "namespace qv::x {\nnamespace {\nenum class Tag : int { kNull = 0, kInteger = 2 };\n}  // namespace\n"
     "}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nconstexpr int kInteger = 3;\n}  // namespace\n}  // namespace qv::x\n", True),
    ("the same alias twice",
     "namespace qv::x {\nusing Lines = std::vector<int>;\nint a(Lines);\n}  // namespace qv::x\n",
     "namespace qv::x {\nusing Lines = std::vector<int>;\nint b(Lines);\n}  // namespace qv::x\n", True),
    ("one alias name for two types",
     "namespace qv::x {\nusing Lines = std::vector<int>;\n}  // namespace qv::x\n",
     "namespace qv::x {\nusing Lines = std::vector<long>;\n}  // namespace qv::x\n", False),
    ("a new name the other mentions",
     "namespace qv::x {\nusing P = Projection;\n}  // namespace qv::x\n",
     "namespace qv::x::inner {\nint f() {\n  return P{}.size();\n}\n}  // namespace qv::x::inner\n", False),
    ("a using-directive whose names the other mentions",
     "namespace qv::x {\nnamespace fields {\nint width();\n}  // namespace fields\nusing namespace fields;\n"
     "}  // namespace qv::x\n",
     "namespace qv::x {\nint g() {\n  return width();\n}\n}  // namespace qv::x\n", False),
    ("a using-directive whose names the other does not mention",
     "namespace qv::x {\nnamespace fields {\nint width();\n}  // namespace fields\nusing namespace fields;\n"
     "}  // namespace qv::x\n",
     "namespace qv::x {\nint g() {\n  return 3;\n}\n}  // namespace qv::x\n", True),
    ("a using-directive of an unknown namespace",
     "namespace qv::x {\nusing namespace nowhere_known;\n}  // namespace qv::x\n",
     "namespace qv::x {\nint g() {\n  return 3;\n}\n}  // namespace qv::x\n", False),
    ("a macro left defined that the other mentions",
     "#define QV_TWICE(x) ((x) * 2)\nnamespace qv::x {\nint a() { return QV_TWICE(1); }\n}  // namespace qv::x\n",
     "namespace qv::x {\nint QV_TWICE = 4;\n}  // namespace qv::x\n", False),
    ("a macro undefined again",
     "#define QV_TWICE(x) ((x) * 2)\nnamespace qv::x {\nint a() { return QV_TWICE(1); }\n}  // namespace qv::x\n"
     "#undef QV_TWICE\n",
     "namespace qv::x {\nint QV_TWICE = 4;\n}  // namespace qv::x\n", True),
    # tests/execution/cpu/cpu_fixture.h declares qv::execution::testing's
    # image_of; the other's `using namespace` shows it as if declared in qv,
    # where the helper would hide it.
    ("a helper hiding what the other's using-directive in a function brings",
     "namespace qv::gpu {\nnamespace {\nint image_of(int) { return 1; }\n}  // namespace\n}  // namespace qv::gpu\n",
     "namespace qv::gpu {\nint b() {\n  using namespace execution::testing;\n  return image_of(2, 3);\n}\n"
     "}  // namespace qv::gpu\n", False),
    ("a helper named like a header's function in an unrelated namespace",
     "namespace qv::gpu {\nnamespace {\nint image_of(int) { return 1; }\n}  // namespace\n}  // namespace qv::gpu\n",
     "namespace qv::gpu {\nint b() {\n  return image_of(2);\n}\n}  // namespace qv::gpu\n", True),
    # tests/gpu/metal/device_fixture.h calls image_of from qv::gpu::testing
    # under its `using namespace execution::testing`: read after the first
    # file's helper in qv::gpu, its call would find the helper.
    ("a helper named like what a later header's using-directive brings",
     "namespace qv::gpu {\nnamespace {\nint image_of(int) { return 1; }\n}  // namespace\n}  // namespace qv::gpu\n",
     '#include "gpu/metal/device_fixture.h"\nnamespace qv::gpu {\nint b();\n}  // namespace qv::gpu\n', False),
    ("the same helper where the header's call cannot meet it",
     "namespace qv::cypher {\nnamespace {\nint image_of(int) { return 1; }\n}  // namespace\n}  // namespace qv::cypher\n",
     '#include "gpu/metal/device_fixture.h"\nnamespace qv::gpu {\nint b();\n}  // namespace qv::gpu\n', True),
    # src/graph/store/entity_table.h has qv::graph's LabelLists, which the
    # first file's own alias would make ambiguous.
    ("an alias named like a header's, before the header",
     "namespace qv::graph {\nnamespace {\nusing LabelLists = std::vector<int>;\n}  // namespace\n"
     "}  // namespace qv::graph\n",
     '#include "graph/store/entity_table.h"\nnamespace qv::graph {\nint b();\n}  // namespace qv::graph\n', False),
    # The header opens qv::cypher::test_support, which would catch the other
    # file's `test_support::` (meaning qv::test_support) from inside qv::cypher.
    ("a header bringing in a namespace the other's qualifier would find",
     '#include "cypher/planned_statement.h"\nnamespace qv::cypher {\nint a();\n}  // namespace qv::cypher\n',
     "namespace qv::cypher {\nint b() {\n  return test_support::value();\n}\n}  // namespace qv::cypher\n", False),
    # A namespace at global scope is where lookup ends: the other's
    # `testing::` names it already, or a nearer one it finds first.
    ("a file opening a global namespace the other's qualifier names",
     "namespace testing {\nint extra();\n}  // namespace testing\n",
     "namespace qv::x {\nint b() {\n  return testing::value();\n}\n}  // namespace qv::x\n", True),
    # The first file's header opens qv::execution::testing::nullable, and
    # with it qv::execution::testing, which the second's header opens too.
    ("a qualifier whose namespace the file reaches through a nested one",
     '#include "execution/nullable_relation_builders.h"\nnamespace qv::execution {\nint a() {\n'
     "  using namespace testing::nullable;\n  return 1;\n}\n}  // namespace qv::execution\n",
     '#include "execution/result_builders.h"\nnamespace qv::execution {\nint b();\n}  // namespace qv::execution\n',
     True),
    # Inside qv::cypher::resident, `test_support::` finds the
    # qv::cypher::test_support the file's header brings before any
    # qv::test_support; from qv::graph that nearer one is out of the way.
    ("a qualifier a nearer namespace of the file's headers already names",
     '#include "cypher/planned_statement.h"\nnamespace qv::cypher::resident {\nint a() {\n'
     "  return test_support::value();\n}\n}  // namespace qv::cypher::resident\n",
     '#include "support/hex.h"\nnamespace qv::cypher {\nint b();\n}  // namespace qv::cypher\n', True),
    ("a qualifier whose nearer namespace does not enclose its code",
     '#include "cypher/planned_statement.h"\nnamespace qv::graph {\nint a() {\n'
     "  return test_support::value();\n}\n}  // namespace qv::graph\n",
     '#include "support/hex.h"\nnamespace qv::cypher {\nint b();\n}  // namespace qv::cypher\n', False),
    ("a qualifier shielded only by a namespace its own text opens",
     "namespace qv::cypher::test_support {\nint value();\n}  // namespace qv::cypher::test_support\n"
     "namespace qv::cypher::resident {\nint a() {\n  return test_support::value();\n}\n"
     "}  // namespace qv::cypher::resident\n",
     '#include "support/hex.h"\nnamespace qv::cypher {\nint b();\n}  // namespace qv::cypher\n', False),
    ("a qualifier no header of the other can catch",
     "namespace qv::cypher {\nint a();\n}  // namespace qv::cypher\n",
     "namespace qv::cypher {\nint b() {\n  return test_support::value();\n}\n}  // namespace qv::cypher\n", True),
    # Namespaces are followed by their braces: a short namespace the format
    # closes without a comment, and braces in raw strings or beside digit
    # separators, leave the helper where it is.
    ("same helper after a namespace closed without its comment",
     "namespace qv::x {\nnamespace inner {\nstruct F;\n}\nnamespace {\nint helper() { return 1; }\n}  // namespace\n"
     "}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nint helper() { return 2; }\n}  // namespace\n}  // namespace qv::x\n", False),
    ("same helper after braces in a raw string",
     'namespace qv::x {\nconst char* kText = R"(}{)";\nnamespace {\nint helper() { return 1; }\n}  // namespace\n'
     "}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nint helper() { return 2; }\n}  // namespace\n}  // namespace qv::x\n", False),
    ("same helper after a digit separator and a brace literal",
     "namespace qv::x {\nconst long kBig = 1'000; const char kBrace = '{';\nnamespace {\nint helper() { return 1; }\n"
     "}  // namespace\n}  // namespace qv::x\n",
     "namespace qv::x {\nnamespace {\nint helper() { return 2; }\n}  // namespace\n}  // namespace qv::x\n", False),
    # A column-0 line inside a function declares nothing at namespace scope.
    ("a column-0 line inside a function",
     'namespace qv::x {\nint a() {\n  return R"(\nint helper() {}\n)"[0];\n}\n}  // namespace qv::x\n',
     "namespace qv::x {\nnamespace {\nint helper() { return 2; }\n}  // namespace\n}  // namespace qv::x\n", True),
]


@pytest.mark.parametrize("what,first,second,together", CASES, ids=[c[0] for c in CASES])
def test_two_files_share_a_batch_only_when_neither_changes_the_other(tmp_path, project, what, first, second,
                                                                     together):
    a, b = tmp_path / "a.cpp", tmp_path / "b.cpp"
    a.write_text(first)
    b.write_text(second)
    batched = sorted(path for batch in unity_groups.batches(8, [str(a), str(b)], project) for path in batch)
    assert batched == (sorted([str(a), str(b)]) if together else []), what


def test_batches_hold_at_most_the_size_asked(tmp_path):
    files = []
    for i in range(5):
        f = tmp_path / f"f{i}.cpp"
        f.write_text(f"namespace qv::x {{\nint helper{i}() {{ return {i}; }}\n}}  // namespace qv::x\n")
        files.append(str(f))
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "unity_groups.py"), "2", *files],
                         capture_output=True, text=True, check=True).stdout
    groups = {}
    for line in out.splitlines():
        n, path = line.split(" ", 1)
        groups.setdefault(n, []).append(path)
    assert sorted(map(len, groups.values())) == [2, 2]


def test_files_whose_clashes_span_the_early_batches_still_share_one(tmp_path, project):
    # a<i> and b<j> clash where i != j (a helper of the same name), so the a's
    # fit one batch and the b's another. Filled in the files' order
    # (a0 b0 a1 b1 a2 b2), each a<i> meets a b that clashes in every batch
    # formed so far and three batches of two would form.
    files = []
    for i in range(3):
        for side in "ab":
            names = [f"h{i}{j}" if side == "a" else f"h{j}{i}" for j in range(3) if j != i]
            f = tmp_path / f"f{i}{side}.cpp"
            f.write_text("namespace qv::x {\nnamespace {\n" + "".join(f"int {n}() {{ return 1; }}\n" for n in names) +
                         "}  // namespace\n}  // namespace qv::x\n")
            files.append(str(f))
    groups = [[pathlib.Path(path).stem[-1] for path in batch] for batch in unity_groups.batches(8, files, project)]
    assert sorted(groups) == [["a", "a", "a"], ["b", "b", "b"]]

READINGS = [
    # (what, text, what the check reports, "" for nothing)
    ("namespaces by their braces",
     "namespace qv::x {\nnamespace {}  // namespace\nnamespace inner {\nstruct F;\n}\n"
     'extern "C" {\nint c_entry();\n}\nconst char* k = R"(}})";\nconst long n = 1\'000; const char b = \'{\';\n'
     "#define QV_OPEN {\n}  // namespace qv::x\n", ""),
    ("a namespace left open", "namespace qv::x {\nint f() {\n  return 1;\n}\n", "namespace qv::x still open"),
    ("a close nothing opened", "namespace qv::x {\n}\n}  // namespace qv::x\n", "a brace closes that nothing opened"),
    ("a close comment the braces deny",
     "namespace qv::x {\nint f() {\n}  // namespace qv::x\n", "the comment says a namespace closes"),
]


@pytest.mark.parametrize("what,text,report", READINGS, ids=[r[0] for r in READINGS])
def test_the_check_names_each_file_whose_braces_it_cannot_follow(tmp_path, what, text, report):
    f = tmp_path / "a.cpp"
    f.write_text(text)
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "unity_groups.py"), "--check", str(f)],
                         capture_output=True, text=True)
    if report:
        assert run.returncode == 1 and report in run.stdout, what
    else:
        assert run.returncode == 0 and run.stdout == "", (what, run.stdout)


def test_the_cached_reading_of_the_headers_follows_their_edits(tmp_path, monkeypatch):
    # A configure asks once a target and keeps the reading between the calls:
    # a stale one would batch files that an edited header now keeps apart.
    monkeypatch.setitem(sys.modules, "unity_groups", unity_groups)  # pickle finds the classes by module
    (tmp_path / "src").mkdir()
    header, a, b = tmp_path / "src" / "x.h", tmp_path / "src" / "a.cpp", tmp_path / "src" / "b.cpp"
    a.write_text('#include "x.h"\nnamespace qv::x {\nint f() { return other(); }\n}  // namespace qv::x\n')
    b.write_text("namespace qv::x {\nnamespace {\nint helper() { return 2; }\n}  // namespace\n}  // namespace qv::x\n")
    cache = str(tmp_path / "headers.cache")

    def batched(project):
        return [path for batch in unity_groups.batches(8, [str(a), str(b)], project) for path in batch]

    header.write_text("namespace qv::x {\nint other();\n}  // namespace qv::x\n")
    assert batched(unity_groups.cached_project(cache, str(tmp_path))) == [str(a), str(b)]
    with monkeypatch.context() as m:
        # Nothing changed: the cache answers, and no file is read again.
        m.setattr(unity_groups.Source, "__init__", lambda *_: pytest.fail("a header read again"))
        project = unity_groups.cached_project(cache, str(tmp_path))
    assert batched(project) == [str(a), str(b)]
    # The header now declares the name b's helper has, where a would meet it.
    header.write_text("namespace qv::x {\nint other();\nint helper();\n}  // namespace qv::x\n")
    assert batched(unity_groups.cached_project(cache, str(tmp_path))) == []
