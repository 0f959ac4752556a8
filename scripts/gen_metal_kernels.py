#!/usr/bin/env python3
"""Generates the native side of a shader text: a C++ file that includes the
text (valid C++ through the shader prelude), one glue function per `kernel`
binding its parameters to the dispatch record, and the table of kernels with
their names and digests. With --text it also carries the text itself.

usage: gen_metal_kernels.py <shader> <out.cpp> <namespace> <table function> [--text <text function>]

The kernel rules match src/gpu/mtl/source_scan.cpp: a kernel begins on a line
whose first word is `kernel`, its text runs to the brace closing its body, and
its digest is FNV-1a 64 of that text. Kernels may not sit inside conditional
sections (the native build compiles the text as it is).
"""
import re
import sys

FNV_OFFSET = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3


def fnv1a64(data: bytes) -> int:
    h = FNV_OFFSET
    for b in data:
        h ^= b
        h = (h * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def skip_lexical(t, i):
    if t.startswith("//", i):
        e = t.find("\n", i)
        return len(t) if e < 0 else e
    if t.startswith("/*", i):
        e = t.find("*/", i + 2)
        return len(t) if e < 0 else e + 2
    if t[i] in "\"'":
        q = t[i]
        j = i + 1
        while j < len(t) and t[j] != q and t[j] != "\n":
            j += 2 if t[j] == "\\" else 1
        return min(j + 1, len(t))
    return i


def conditional_depth_lines(t):
    """The #if depth at each line (1-based list index)."""
    depth, out = 0, [0]
    for line in t.split("\n"):
        s = line.strip()
        out.append(depth)
        if s.startswith("#"):
            word = re.match(r"#\s*(\w*)", s).group(1)
            if word in ("if", "ifdef", "ifndef"):
                depth += 1
            elif word == "endif":
                depth -= 1
    return out


def scan(t):
    kernels, line, line_start, i = [], 1, True, 0
    while i < len(t):
        a = skip_lexical(t, i)
        if a != i:
            line += t.count("\n", i, a)
            if t[a - 1] == "\n":
                line_start = True
            i = a
            continue
        c = t[i]
        if c == "\n":
            line += 1
            line_start = True
            i += 1
            continue
        if c in " \t\r":
            i += 1
            continue
        if line_start and t.startswith("kernel", i) and i + 6 < len(t) and t[i + 6].isspace():
            begin, begin_line = i, line
            m = re.compile(r"kernel\s+void\s+(\w+)\s*\(").match(t, i)
            if not m:
                sys.exit(f"line {begin_line}: malformed kernel")
            name = m.group(1)
            j = m.end() - 1
            depth, body, close, params_end = 0, False, -1, -1
            while j < len(t):
                a = skip_lexical(t, j)
                if a != j:
                    j = a
                    continue
                d = t[j]
                if not body:
                    if d == "(":
                        depth += 1
                    elif d == ")":
                        depth -= 1
                        if depth == 0 and params_end < 0:
                            params_end = j
                    elif d == "{" and depth == 0:
                        body, depth = True, 1
                elif d == "{":
                    depth += 1
                elif d == "}":
                    depth -= 1
                    if depth == 0:
                        close = j
                        break
                j += 1
            if close < 0:
                sys.exit(f"line {begin_line}: kernel {name} is not closed")
            text = t[begin:close + 1]
            params = t[m.end():params_end]
            kernels.append((name, fnv1a64(text.encode("utf-8")), begin_line, params, text))
            line += text.count("\n")
            i = close + 1
            line_start = False
            continue
        line_start = False
        i += 1
    return kernels


def split_params(p):
    out, depth, cur = [], 0, ""
    for ch in p:
        if ch in "([<":
            depth += 1
        elif ch in ")]>":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur)
    return out


POSITIONS = {
    "thread_position_in_grid": "qv_base_ + qv_lane_",
    "thread_index_in_threadgroup": "qv_lane_",
    "thread_position_in_threadgroup": "qv_lane_",
    "threadgroup_position_in_grid": "qv_group_",
    "threads_per_threadgroup": "qv_args_.group_size",
    "threadgroups_per_grid": "qv_args_.group_count",
    "threads_per_grid": "qv_args_.group_count * qv_args_.group_size",
}


def main():
    shader, out, ns, table = sys.argv[1:5]
    text_fn = None
    if len(sys.argv) > 5:
        if sys.argv[5] != "--text":
            sys.exit("unknown option " + sys.argv[5])
        text_fn = sys.argv[6]
    src = open(shader, encoding="utf-8").read()
    kernels = scan(src)
    depth = conditional_depth_lines(src)
    w = []
    w.append("// Generated from the shader text by scripts/gen_metal_kernels.py; do not edit.")
    w.append("#include <metal_stdlib>")
    w.append(f'#include "{shader}"')
    w.append("#include <span>")
    w.append("#include <string_view>")
    w.append("")
    w.append("namespace {")
    entries = []
    for name, digest, line, params, body in kernels:
        if depth[line] != 0:
            sys.exit(f"{shader}:{line}: kernel {name} sits inside a conditional section")
        binds, call, mask = [], [], 0
        for p in split_params(params):
            m = re.match(r"\s*(.*?)\s*(\w+)\s*\[\[\s*(\w+)\s*(?:\(\s*(\d+)\s*\))?\s*\]\]\s*$", p, re.S)
            if not m:
                sys.exit(f"{shader}:{line}: kernel {name}: parameter without attribute: {p.strip()}")
            ptype, pname, attr, index = m.groups()
            ptype = " ".join(ptype.split())
            if attr == "buffer":
                idx = int(index)
                mask |= 1 << idx
                binds.append(f"  auto&& {pname} = qv::gpu::mtl::bind_buffer<{ptype}>(qv_args_, {idx});")
                call.append(pname)
            elif attr in POSITIONS:
                call.append(f"static_cast<{ptype}>({POSITIONS[attr]})")
            else:
                sys.exit(f"{shader}:{line}: kernel {name}: unsupported attribute {attr}")
        barriers = "threadgroup_barrier" in body
        args = ", ".join(call)
        w.append(f"void qv_group_{name}(const qv::gpu::mtl::DispatchArgs& qv_args_, std::uint32_t qv_group_) {{")
        w.extend(binds)
        w.append("  const std::uint32_t qv_base_ = qv_group_ * qv_args_.group_size;")
        w.append("  (void)qv_base_;")
        w.append("  for (std::uint32_t qv_lane_ = 0; qv_lane_ < qv_args_.group_size; ++qv_lane_) " + f"{name}({args});")
        w.append("}")
        w.append(f"void qv_lane_{name}(const qv::gpu::mtl::DispatchArgs& qv_args_, std::uint32_t qv_group_, std::uint32_t qv_lane_) {{")
        w.extend(binds)
        w.append("  const std::uint32_t qv_base_ = qv_group_ * qv_args_.group_size;")
        w.append("  (void)qv_base_;")
        w.append(f"  {name}({args});")
        w.append("}")
        entries.append(f'    {{"{name}", 0x{digest:016x}ULL, 0x{mask:x}U, {"true" if barriers else "false"}, '
                       f"qv_group_{name}, qv_lane_{name}}},")
    w.append("const qv::gpu::mtl::KernelEntry kTable[] = {")
    w.extend(entries)
    w.append("};")
    w.append("}  // namespace")
    w.append("")
    w.append(f"namespace {ns} {{")
    w.append(f"std::span<const qv::gpu::mtl::KernelEntry> {table}() {{ return kTable; }}")
    if text_fn:
        # Raw-string pieces of at most 16 KiB, cut at line ends.
        pieces, cur = [], ""
        for line in src.splitlines(keepends=True):
            if len(cur) + len(line) > 16384 and cur:
                pieces.append(cur)
                cur = ""
            cur += line
        if cur:
            pieces.append(cur)
        for p in pieces:
            if ")qvshader\"" in p:
                sys.exit("shader text holds the raw-string delimiter")
        w.append(f"std::string_view {text_fn}() {{")
        w.append("  static constexpr char kText[] =")
        for p in pieces:
            w.append(f'      R"qvshader({p})qvshader"')
        w.append("      ;")
        w.append("  return std::string_view(kText, sizeof kText - 1);")
        w.append("}")
    w.append(f"}}  // namespace {ns}")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(w) + "\n")


if __name__ == "__main__":
    main()
