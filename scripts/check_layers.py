#!/usr/bin/env python3
"""Checks that each source folder includes only itself and its declared dependencies.

Arguments: the src directory and the CMake list of "layer:dep;dep" declarations
(dependencies are transitive, as CMake's PUBLIC links are).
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


def closure(layer, seen=None):
    seen = set() if seen is None else seen
    for dep in decl.get(layer, ()):
        if dep not in seen:
            seen.add(dep)
            closure(dep, seen)
    return seen


def layer_of(rel):
    parts = rel.split("/")
    if parts[0] == "server" and len(parts) > 1:
        return "server_" + parts[1]
    return parts[0]


include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
bad = []
for root, _, files in os.walk(src):
    for name in files:
        if not name.endswith((".h", ".cpp", ".hpp", ".inc")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, src)
        layer = layer_of(rel)
        if layer == "python":
            allowed = set(decl) | {"python"}
        else:
            allowed = closure(layer) | {layer}
        with open(path, encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m or "/" not in m.group(1):
                    continue
                target = layer_of(m.group(1))
                if target in decl or target == "python":
                    if target not in allowed:
                        bad.append(f"{rel}:{lineno}: {layer} may not include {m.group(1)}")
if bad:
    print("\n".join(bad))
    sys.exit(1)
print(f"layering ok: {len(decl)} layers")
