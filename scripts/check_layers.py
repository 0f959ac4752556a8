#!/usr/bin/env python3
"""Checks that each source folder includes only itself and its declared dependencies.

Arguments: the src directory, the CMake list of "layer:dep;dep" declarations
(dependencies are transitive, as CMake's PUBLIC links are) and, optionally,
the ranks of the sub-folders inside layers: "layer=a>b|c>d,layer2=..." lists
sub-folders from low to high, '|' joining folders of equal rank. Inside a
ranked layer a file may include its own sub-folder and lower-ranked ones only
(folders of equal rank do not see each other), and every file lives in a
ranked sub-folder. Both include forms are checked: `#include <types/error.h>`
names a project header as much as `#include "types/error.h"` does.
"""
import os
import re
import sys

src = sys.argv[1]
decl = {}

# The declarations arrive flattened: "types:,storage:types,graph:types,x" where an
# item without ':' continues the dependency list of the layer before it.
current = None
for item in sys.argv[2].split(","):
    if ":" in item:
        current, dep = item.split(":", 1)
        decl[current] = set([dep] if dep else [])
    elif current is not None and item:
        decl[current].add(item)

ranks = {}  # layer -> {sub-folder: rank}
if len(sys.argv) > 3 and sys.argv[3]:
    for item in sys.argv[3].split(","):
        layer, order = item.split("=", 1)
        ranks[layer] = {}
        for rank, group in enumerate(order.split(">")):
            for folder in group.split("|"):
                ranks[layer][folder] = rank


def closure(layer, seen=None):
    seen = set() if seen is None else seen
    for dep in decl.get(layer, ()):
        if dep not in seen:
            seen.add(dep)
            closure(dep, seen)
    return seen


def split(rel):
    """(layer, sub-folder or None) of a path below src/."""
    parts = rel.split("/")
    if parts[0] == "server" and len(parts) > 1:
        layer, rest = "server_" + parts[1], parts[2:]
    else:
        layer, rest = parts[0], parts[1:]
    return layer, (rest[0] if len(rest) > 1 else None)


include_re = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)')
bad = []
for root, _, files in os.walk(src):
    for name in files:
        if not name.endswith((".h", ".cpp", ".hpp", ".inc")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, src)
        layer, sub = split(rel)
        if layer in ranks and sub not in ranks[layer]:
            where = f"folder {layer}/{sub}" if sub else f"{layer}/ itself"
            bad.append(f"{rel}: {where} has no rank among the sub-folders of {layer}")
            continue
        if layer == "python":
            allowed = set(decl) | {"python"}
        else:
            allowed = closure(layer) | {layer}
        with open(path, encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m:
                    continue
                header = m.group(1) or m.group(2)
                if "/" not in header:
                    continue
                target, target_sub = split(header)
                if target not in decl and target != "python":
                    continue
                if target not in allowed:
                    bad.append(f"{rel}:{lineno}: {layer} may not include {header}")
                elif target == layer and layer in ranks and target_sub != sub:
                    have = ranks[layer]
                    if target_sub not in have or have[target_sub] >= have[sub]:
                        bad.append(f"{rel}:{lineno}: {layer}/{sub} may not include {header}"
                                   f" (only lower-ranked sub-folders)")
# The backend interface is the only road to a backend: outside the CPU
# backend's own folder and the factory that constructs it, no file includes
# a header of that folder or names a type it declares. The types of the
# execution layer named Cpu* are the CPU backend's, so the interface's own
# records (the reference image both backends keep among them) take neutral
# names: a Cpu* type declared anywhere in the layer is held to the rule.
CPU_FOLDER = "execution/cpu/"
CPU_CONSTRUCTORS = {"gpu/metal/metal_backend.cpp"}  # the factory, and the Metal backend's residents
cpu_decl_re = re.compile(r"\b(?:class|struct|union|enum(?:\s+class|\s+struct)?|using)\s+(Cpu[A-Z]\w*)")


def source_files(top):
    for root, _, files in os.walk(top):
        for name in files:
            if name.endswith((".h", ".cpp", ".hpp", ".inc")):
                path = os.path.join(root, name)
                yield path, os.path.relpath(path, src).replace(os.sep, "/")


def code_of(line):
    return line.split("//", 1)[0]


cpu_types = set()
for path, rel in source_files(os.path.join(src, "execution")):
    with open(path, encoding="utf-8") as f:
        for line in f:
            cpu_types.update(cpu_decl_re.findall(code_of(line)))
cpu_name_re = re.compile(r"\b(" + "|".join(sorted(cpu_types)) + r")\b") if cpu_types else None
for path, rel in source_files(src):
    if rel.startswith(CPU_FOLDER) or rel in CPU_CONSTRUCTORS:
        continue
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            m = include_re.match(line)
            if m:
                header = m.group(1) or m.group(2)
                if header.startswith(CPU_FOLDER):
                    bad.append(f"{rel}:{lineno}: only the backend interface reaches the CPU backend;"
                               f" {header} may not be included here")
                continue
            named = cpu_name_re.search(code_of(line)) if cpu_name_re else None
            if named:
                bad.append(f"{rel}:{lineno}: only the backend interface reaches the CPU backend;"
                           f" {named.group(1)} is its type (ask the interface, or give a record both"
                           f" backends keep a neutral name)")

# The compilers ask a backend the questions of its road
# (execution/backend/backend_road.h) and never branch on its kind.
kind_re = re.compile(r"\bBackendKind\b")
for path, rel in source_files(os.path.join(src, "cypher", "resident")):
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            if kind_re.search(code_of(line)):
                bad.append(f"{rel}:{lineno}: a compiler asks the backend its road (backend_road.h),"
                           f" not its BackendKind")

if bad:
    print("\n".join(bad))
    sys.exit(1)
print(f"layering ok: {len(decl)} layers, sub-folders ranked in {len(ranks)}")
