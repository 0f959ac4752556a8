"""scripts/check_function_length.py refuses a function body over its bound
in the folders it scans, reading braces as tokens: a brace in a comment, a
string or a preprocessor line is no block, a lambda or a local type counts
toward its function, and a type or namespace body is no function."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOUND = 10


def body(lines, inner=""):
    """A function whose signature and closing brace are two of `lines`."""
    return "int f(int x) {\n" + inner + "  x += 1;\n" * (lines - 2 - inner.count("\n")) + "  return x; }\n"


CASES = [
    # (what, text, the first line and length complained of, or None)
    ("a function at the bound", body(BOUND), None),
    ("a function past the bound", body(BOUND + 1), (1, BOUND + 1)),
    ("a signature over two lines counts both", "int f(int x,\n      int y)" + body(BOUND)[len("int f(int x)"):],
     (1, BOUND + 1)),
    ("a method in a class", "struct S {\n  " + body(BOUND + 1) + "};\n", (2, BOUND + 1)),
    ("a template in a namespace", "namespace n {\ntemplate <typename T>\n" + body(BOUND) + "}\n", (2, BOUND + 1)),
    ("a constructor with an initialiser list", "S::S(int a) : a_(a), b_{a} {\n" + "  a_ += 1;\n" * (BOUND - 1)
     + "}\n", (1, BOUND + 1)),
    ("a lambda counts toward its function", body(BOUND + 1, "  auto g = [](int y) {\n    return y;\n  };\n"),
     (1, BOUND + 1)),
    ("a long type body is no function", "struct S {\n" + "  int a;\n" * (2 * BOUND) + "};\n", None),
    ("a long initialiser is no function", "constexpr int k[] = {\n" + "  f(1),\n" * (2 * BOUND) + "};\n", None),
    ("two short functions", body(BOUND - 2) + body(BOUND - 2), None),
    ("braces in comments and strings", "// }\n/* } */\nconst char* s = \"}\";\nconst char* r = R\"(}\n)\";\n"
     "char c = '}';\n" + body(BOUND), None),
    ("a brace on a preprocessor line", "#define OPEN {\n" + body(BOUND), None),
]


@pytest.mark.parametrize("what,text,complaint", CASES, ids=[c[0] for c in CASES])
def test_functions_over_the_bound_are_refused(tmp_path, what, text, complaint):
    (tmp_path / "a.cpp").write_text(text)
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "check_function_length.py"), str(BOUND),
                          str(tmp_path)], capture_output=True, text=True)
    if complaint is None:
        assert out.returncode == 0, out.stdout
    else:
        first, lines = complaint
        assert out.returncode == 1, out.stdout
        assert out.stdout.splitlines() == [
            f"{tmp_path / 'a.cpp'}:{first}: a function of {lines} lines (at most {BOUND}); split it into named steps"]
