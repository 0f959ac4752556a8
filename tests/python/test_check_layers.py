"""scripts/check_layers.py keeps the CPU backend behind the backend
interface: outside its folder and the factory, no include of its headers and
no mention of a Cpu* type the execution layer declares; and the compilers
ask a backend the questions of its road, never its kind."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The layers of a small tree, as CMake hands them over.
DECLARED = "types:,execution:types,cypher:execution,types,gpu:execution,types"

BASE = {
    "execution/cpu/cpu_backend.h": "#pragma once\nnamespace qv::execution {\nclass CpuBackend {};\n"
                                   "struct CpuImage;\nusing CpuRows = int;\n}\n",
    "execution/backend/interface.h": "#pragma once\nnamespace qv::execution {\nstruct Reference {};\n}\n",
    # The factory constructs the CPU backend.
    "gpu/metal/metal_backend.cpp": '#include "execution/cpu/cpu_backend.h"\nauto* b = new qv::execution::CpuBackend;\n',
}

CASES = [
    # (what, path, text, the complaint or None)
    ("a compiler through the interface", "cypher/resident/plan.cpp",
     '#include "execution/backend/interface.h"\nqv::execution::Reference r;\n', None),
    ("a comment may name the CPU backend", "cypher/resident/plan.cpp",
     "// unlike CpuBackend, which it never sees\nint x;\n", None),
    ("a compiler naming the CPU backend", "cypher/resident/plan.cpp",
     "void f(const qv::execution::CpuBackend&);\n", "CpuBackend is its type"),
    ("a compiler naming a record it declares", "cypher/resident/plan.cpp",
     "qv::execution::CpuRows rows = 0;\n", "CpuRows is its type"),
    ("a compiler including its header", "cypher/resident/plan.cpp",
     '#include "execution/cpu/cpu_backend.h"\n', "execution/cpu/cpu_backend.h may not be included here"),
    ("the Metal backend past its factory", "gpu/metal/row_program.cpp",
     "const qv::execution::CpuImage* image = nullptr;\n", "CpuImage is its type"),
    # A record of the interface named for one backend is held to the rule
    # where it is declared.
    ("the interface declaring a Cpu* record", "execution/backend/record.h",
     "#pragma once\nnamespace qv::execution {\nstruct CpuRecord;\n}\n", "CpuRecord is its type"),
    ("names that merely start alike", "cypher/resident/plan.cpp",
     "int CpuBackendCount = 0;\nint MyCpuRows = 0;\n", None),
    # A compiler asks the backend the questions of its road, not its kind.
    ("a compiler branching on the backend's kind", "cypher/resident/plan.cpp",
     "bool d = b.kind() == qv::execution::BackendKind::Metal;\n", "not its BackendKind"),
    ("a compiler asking the road", "cypher/resident/plan.cpp",
     "// not by its BackendKind\nbool d = qv::execution::admits_program_scratch(b);\n", None),
]


def run(tmp_path, extra_path, extra_text):
    src = tmp_path / "src"
    for rel, text in {**BASE, extra_path: extra_text}.items():
        path = src / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "check_layers.py"), str(src), DECLARED],
                          capture_output=True, text=True)


@pytest.mark.parametrize("what,path,text,complaint", CASES, ids=[c[0] for c in CASES])
def test_only_the_interface_reaches_the_cpu_backend(tmp_path, what, path, text, complaint):
    out = run(tmp_path, path, text)
    if complaint is None:
        assert out.returncode == 0, out.stdout
    else:
        assert out.returncode == 1, out.stdout
        lines = out.stdout.splitlines()
        assert len(lines) == 1 and lines[0].startswith(path) and complaint in lines[0], out.stdout
