#!/usr/bin/env python3
"""Generates the native side of a shader text: a C++ file that includes the
text (valid C++ through the shader prelude), one glue function per `kernel`
binding its parameters to the dispatch record, and the table of kernels with
their names and digests. With --text it also carries the text itself. With --prelude, a
text of shared helpers (no kernels) goes before the shader, in the carried text
and in the native build alike; several go in the order given.

A kernel with barriers gets a group function of its phases when its barriers
allow it (see plan_phases); otherwise its lanes run on fibers.

usage: gen_metal_kernels.py <shader> <out.cpp> <namespace> <table function> [--text <text function>]
       [--prelude <prelude>]...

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


# ---------------------------------------------------------------------------
# Phases: a kernel whose barriers all sit where every lane of a group meets
# them in the same order (in the body's own statement list, or in `for` loops
# with a header that is the same for every lane and a body that ends with a
# barrier) runs as a sequence of plain loops over the lanes, one loop per
# stretch between barriers. Lanes run in the same order as on fibers, so the
# results are the same bit for bit. Variables a lane keeps from one stretch to
# another live in per-lane slots. Anything else keeps its fibers.
# ---------------------------------------------------------------------------

KEYWORDS = {
    "return", "break", "continue", "goto", "switch", "case", "default", "if", "else", "for", "while", "do",
    "sizeof", "new", "delete", "using", "typedef", "static", "true", "false", "this", "operator", "template",
    "typename", "struct", "class", "enum", "namespace", "static_assert",
}
LANE_POSITIONS = {"thread_position_in_grid", "thread_index_in_threadgroup", "thread_position_in_threadgroup"}
ASSIGN = r"(?:[+\-*/%&|^]|<<|>>)?=(?!=)"
TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.]*|::|->|<<=|>>=|<<|>>|\+\+|--|[+\-*/%&|^!=<>]=|&&|\|\||\S")


class NoPhases(Exception):
    pass


def blank_comments(t):
    """The text with comments and literal contents turned into spaces, offsets kept."""
    out, i = list(t), 0
    while i < len(t):
        a = skip_lexical(t, i)
        if a == i:
            i += 1
            continue
        keep = t[i] in "\"'"
        for j in range(i + (1 if keep else 0), a - (1 if keep else 0)):
            if out[j] != "\n":
                out[j] = " "
        i = a
    return "".join(out)


def idents(s):
    return set(re.findall(r"[A-Za-z_]\w*", s))


class Stmt:
    def __init__(self, kind, start, end, header=None, body=None, orelse=None, children=None):
        self.kind, self.start, self.end = kind, start, end
        self.header, self.body, self.orelse, self.children = header, body, orelse, children


def skip_ws(t, i, end):
    while i < end and t[i].isspace():
        i += 1
    return i


def match(t, i, end, open_, close):
    depth = 0
    while i < end:
        if t[i] == open_:
            depth += 1
        elif t[i] == close:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise NoPhases()


def parse_seq(t, i, end):
    out = []
    i = skip_ws(t, i, end)
    while i < end:
        s = parse_stmt(t, i, end)
        out.append(s)
        i = skip_ws(t, s.end, end)
    return out


def word_at(t, i):
    m = re.compile(r"[A-Za-z_]\w*").match(t, i)
    return m.group(0) if m else ""


def parse_stmt(t, i, end):
    i = skip_ws(t, i, end)
    if t[i] == "{":
        close = match(t, i, end, "{", "}")
        return Stmt("block", i, close + 1, children=parse_seq(t, i + 1, close))
    w = word_at(t, i)
    if w in ("for", "while", "if", "switch"):
        p = skip_ws(t, i + len(w), end)
        if p >= end or t[p] != "(":
            raise NoPhases()
        q = match(t, p, end, "(", ")")
        body = parse_stmt(t, q + 1, end)
        s = Stmt(w, i, body.end, header=(p + 1, q), body=body)
        if w == "if":
            e = skip_ws(t, body.end, end)
            if word_at(t, e) == "else":
                s.orelse = parse_stmt(t, e + 4, end)
                s.end = s.orelse.end
        return s
    if w == "do":
        body = parse_stmt(t, i + 2, end)
        e = skip_ws(t, body.end, end)
        if word_at(t, e) != "while":
            raise NoPhases()
        p = skip_ws(t, e + 5, end)
        q = match(t, p, end, "(", ")")
        semi = skip_ws(t, q + 1, end)
        return Stmt("do", i, semi + 1, body=body)
    depth, j = 0, i
    while j < end:
        c = t[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == ";" and depth == 0:
            return Stmt("simple", i, j + 1)
        j += 1
    raise NoPhases()


def escapes(t, s):
    """Whether a `break` or `continue` in s leaves s."""
    if s.kind in ("for", "while", "do"):
        return False
    if s.kind == "block":
        return any(escapes(t, c) for c in s.children)
    if s.kind == "if":
        return escapes(t, s.body) or (s.orelse is not None and escapes(t, s.orelse))
    return bool(re.search(r"\b(break|continue)\b", t[s.start:s.end]))


def declaration(text):
    """(type, name, initialiser or None) of a plain one-name declaration, or None."""
    body = text.strip().rstrip(";")
    depth, eq = 0, -1
    for k, ch in enumerate(body):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            return None if eq < 0 else "multiple"
        elif ch == "=" and depth == 0 and eq < 0:
            nxt = body[k + 1:k + 2]
            prev = body[k - 1:k] if k else ""
            if nxt != "=" and prev not in "+-*/%&|^<>!=":
                eq = k
    head = body if eq < 0 else body[:eq]
    toks = TOKEN.findall(head)
    if len(toks) < 2 or not re.match(r"[A-Za-z_]", toks[0]) or toks[0] in KEYWORDS:
        return None
    if any(not (re.match(r"[A-Za-z_]\w*$", x) or x in ("*", "::", "&", "<", ">")) for x in toks):
        return None
    if not re.match(r"[A-Za-z_]\w*$", toks[-1]) or toks[-2] in ("::",):
        return None
    name = toks[-1]
    ptype = " ".join(toks[:-1])
    return ptype, name, (None if eq < 0 else body[eq + 1:].strip())


def barrier_helpers(t):
    """Functions of the text that reach a threadgroup barrier, directly or
    through another, and where each function's parameters and body lie."""
    bodies, spans = {}, {}
    for m in re.finditer(r"(?m)^\s*(?:static\s+)?inline\b[^;{]*?\b([A-Za-z_]\w*)\s*\(", t):
        p = m.end() - 1
        try:
            q = match(t, p, len(t), "(", ")")
        except NoPhases:
            continue
        b = skip_ws(t, q + 1, len(t))
        if b < len(t) and t[b] == "{":
            close = match(t, b, len(t), "{", "}")
            bodies[m.group(1)] = t[b:close + 1]
            spans[m.group(1)] = (p + 1, q, b + 1, close)
    reach = {"threadgroup_barrier"}
    grew = True
    while grew:
        grew = False
        for name, body in bodies.items():
            if name not in reach and any(re.search(rf"\b{r}\s*\(", body) for r in reach):
                reach.add(name)
                grew = True
    return reach, {name: span for name, span in spans.items() if name in reach}


def is_barrier(t, s):
    return s.kind == "simple" and re.match(r"\s*threadgroup_barrier\s*\(", t[s.start:s.end]) is not None


def has_barrier(t, s, reach):
    text = t[s.start:s.end]
    return any(re.search(rf"\b{r}\s*\(", text) for r in reach)


def modified(text, name):
    return re.search(rf"\b{name}\s*{ASSIGN}|\b{name}\s*(\+\+|--)|(\+\+|--)\s*{name}\b|(?:^|[^\w)\]\s&])\s*&\s*{name}\b", text) is not None


class PhasePlan:
    def __init__(self):
        self.phases = []  # each: list of statements run by every lane in turn
        # per phase: None, or the inlined function's (parameters, arguments)
        self.bindings = []
        self.helpers = []  # per inlined call: (names in its body, its own names)
        self.tree = None  # items: ("phase", index) | ("loop", stmt, items)
        self.decls = {}  # split-level name -> (type, phase index, statement)
        self.shared = []  # threadgroup array declarations, hoisted
        self.loop_vars = set()


def plan_phases(t, body_start, body_end, params, reach, defs):
    """The phases of a kernel body, or None when it must run on fibers.

    A statement that only calls a function reaching barriers is split too,
    its body inlined, when the call follows a barrier and the body ends in
    one; its parameters are bound afresh in every stretch from the call's
    arguments, so neither may change."""
    text = t[body_start:body_end]
    if re.search(r"\b(return|goto|switch)\b", text):
        return None
    for pname, _ptype, _attr in params:
        if modified(text, pname):
            return None
    lane_params = {p for p, _t, a in params if a in LANE_POSITIONS}
    pointer_params = {p for p, ty, a in params if a == "buffer" and "&" not in ty}
    plan = PhasePlan()

    def call_of(s):
        if s.kind != "simple":
            return None
        m = re.match(r"\s*([A-Za-z_]\w*)\s*\(", t[s.start:s.end])
        if not m or m.group(1) not in defs:
            return None
        open_ = s.start + m.end() - 1
        close = match(t, open_, s.end, "(", ")")
        if t[close + 1:s.end].strip() != ";":
            return None
        return m.group(1), [a.strip() for a in split_params(t[open_ + 1:close])]

    def ends_in_barrier(s):
        if is_barrier(t, s):
            return True
        if s.kind == "for" and s.body.kind == "block" and s.body.children:
            return ends_in_barrier(s.body.children[-1])
        call = call_of(s)
        if call:
            _p0, _p1, b0, b1 = defs[call[0]]
            inner = parse_seq(t, b0, b1)
            return bool(inner) and ends_in_barrier(inner[-1])
        return False

    def seq(stmts, top, binding=None):
        items, cur = [], []

        def flush():
            nonlocal cur
            if cur:
                plan.phases.append(cur)
                plan.bindings.append(binding)
                items.append(("phase", len(plan.phases) - 1))
            cur = []

        prev_barrier = True
        for s in stmts:
            stext = t[s.start:s.end]
            if is_barrier(t, s):
                flush()
                prev_barrier = True
                continue
            if not has_barrier(t, s, reach):
                if s.kind == "simple" and re.match(r"\s*QV_THREADGROUP_ARRAY\b", stext):
                    if not top:
                        raise NoPhases()
                    plan.shared.append(s)
                elif escapes(t, s):
                    raise NoPhases()
                else:
                    cur.append(s)
                prev_barrier = False
                continue
            call = call_of(s)
            if call and binding is None and prev_barrier:
                fname, args = call
                p0, p1, b0, b1 = defs[fname]
                hparams = []
                for ptext in split_params(t[p0:p1]):
                    d = declaration(ptext + ";")
                    if d is None or d == "multiple" or d[2] is not None or "&" in d[0].split():
                        raise NoPhases()
                    hparams.append((d[0], d[1]))
                hbody = t[b0:b1]
                if len(args) != len(hparams) or re.search(r"\b(return|goto|switch)\b", hbody):
                    raise NoPhases()
                if any(modified(hbody, pn) for _ty, pn in hparams):
                    raise NoPhases()
                inner = parse_seq(t, b0, b1)
                if not inner or not ends_in_barrier(inner[-1]):
                    raise NoPhases()
                flush()
                first = len(plan.phases)
                items.extend(seq(inner, False, (hparams, args)))
                plan.helpers.append((idents(hbody), {pn for _ty, pn in hparams}, first, len(plan.phases)))
                prev_barrier = True
                continue
            if s.kind != "for" or not prev_barrier or s.body.kind != "block":
                raise NoPhases()
            inner = s.body.children
            if not inner or not ends_in_barrier(inner[-1]):
                raise NoPhases()
            h0, h1 = s.header
            init = t[h0:h1].split(";")[0]
            d = declaration(init + ";")
            if d is None or d == "multiple" or d[2] is None:
                raise NoPhases()
            var = d[1]
            if modified(t[s.body.start:s.body.end], var):
                raise NoPhases()
            flush()
            plan.loop_vars.add((var, binding is not None))
            items.append(("loop", s, seq(inner, False, binding)))
            prev_barrier = True
        flush()
        return items

    try:
        plan.tree = seq(parse_seq(t, body_start, body_end), True)
    except NoPhases:
        return None
    # Declarations at the level the phases split.
    for k, phase in enumerate(plan.phases):
        for s in phase:
            if s.kind != "simple":
                continue
            d = declaration(t[s.start:s.end])
            if d is None:
                continue
            if d == "multiple" or d[1] in plan.decls or "&" in d[0].split():
                return None
            plan.decls[d[1]] = (d[0], k, s)
    shared_names = set()
    for s in plan.shared:
        m = re.search(r"([A-Za-z_]\w*)\s*\[", t[s.start:s.end])
        if not m:
            return None
        shared_names.add(m.group(1))
    # An inlined body sees only its parameters and the text's own names: none
    # of the kernel's may stand in for one of those.
    kernel_names = {p for p, _t, _a in params} | shared_names | {v for v, inlined in plan.loop_vars if not inlined}
    kernel_names |= {v for v, (_ty, k, _s) in plan.decls.items() if plan.bindings[k] is None}
    helper_params = set()
    for body_names, own_params, first, last in plan.helpers:
        own = own_params | {v for v, (_ty, k, _s) in plan.decls.items() if first <= k < last}
        if (body_names - own) & kernel_names or own & kernel_names - own_params:
            return None
        helper_params |= own_params
    # Loop headers read only what every lane sees alike.
    varying = set(plan.decls) | shared_names | lane_params | pointer_params | helper_params

    def headers(items):
        for it in items:
            if it[0] == "loop":
                h0, h1 = it[1].header
                if idents(t[h0:h1]) & varying:
                    raise NoPhases()
                headers(it[2])

    try:
        headers(plan.tree)
    except NoPhases:
        return None
    return plan


def slot_type(ptype):
    words = ptype.split()
    if "*" not in ptype and words and words[0] == "const":
        words = words[1:]
    if words and words[-1] == "const":
        return None
    return " ".join(words)


def emit_phased(w, t, name, plan, params, binds):
    """A group function running the kernel's phases as loops over its lanes."""
    uses = [idents(" ".join(t[s.start:s.end] for s in phase) + " " + " ".join(b[1] if b else []))
            for phase, b in zip(plan.phases, plan.bindings)]
    crossing = {}
    for var, (ptype, k, _s) in plan.decls.items():
        if any(var in u for j, u in enumerate(uses) if j != k):
            st = slot_type(ptype)
            if st is None:
                return False
            crossing[var] = st
    for var in crossing:
        w.append(f"struct qv_site_{name}_{var};")
    w.append(f"void qv_phases_{name}(const qv::gpu::mtl::DispatchArgs& qv_args_, std::uint32_t qv_group_) {{")
    w.extend(binds)
    w.append("  const std::uint32_t qv_base_ = qv_group_ * qv_args_.group_size;")
    w.append("  const std::uint32_t qv_lanes_ = qv_args_.group_size;")
    w.append("  (void)qv_base_;")
    for pname, ptype, attr in params:
        if attr in POSITIONS and attr not in LANE_POSITIONS:
            w.append(f"  const {ptype} {pname} = static_cast<{ptype}>({POSITIONS[attr]});")
    for s in plan.shared:
        w.append("  " + " ".join(t[s.start:s.end].split()))
    for var, st in crossing.items():
        w.append(f"  {st}* const qv_slots_{var} = qv::gpu::mtl::lane_slots<{st}, qv_site_{name}_{var}>(qv_lanes_);")
    lane_decls = [f"const {ptype} {pname} = static_cast<{ptype}>({POSITIONS[attr]});"
                  for pname, ptype, attr in params if attr in LANE_POSITIONS]

    def phase(k, indent):
        pad = " " * indent
        w.append(pad + "for (std::uint32_t qv_lane_ = 0; qv_lane_ < qv_lanes_; ++qv_lane_) {")
        for d in lane_decls:
            w.append(pad + "  " + d)
        for var in crossing:
            if var in uses[k] and plan.decls[var][1] != k:
                w.append(pad + f"  auto& {var} = qv_slots_{var}[qv_lane_];")
        binding = plan.bindings[k]
        if binding:
            # Arguments first, in the kernel's names; then the parameters.
            hparams, args = binding
            for i, a in enumerate(args):
                w.append(pad + f"  auto&& qv_arg{i}_ = ({a});")
            w.append(pad + "  {")
            for i, (ptype, pname) in enumerate(hparams):
                w.append(pad + f"  {ptype} {pname} = qv_arg{i}_;")
        for s in plan.phases[k]:
            text = t[s.start:s.end]
            d = declaration(text) if s.kind == "simple" else None
            if d and d != "multiple" and d[1] in crossing:
                w.append(pad + f"  auto& {d[1]} = qv_slots_{d[1]}[qv_lane_];")
                if d[2] is not None:
                    w.append(pad + f"  {d[1]} = {d[2]};")
                continue
            for line in text.split("\n"):
                w.append(pad + "  " + line.strip())
        if binding:
            w.append(pad + "  }")
        w.append(pad + "}")

    def items(its, indent):
        for it in its:
            if it[0] == "phase":
                phase(it[1], indent)
            else:
                h0, h1 = it[1].header
                w.append(" " * indent + "for (" + " ".join(t[h0:h1].split()) + ") {")
                items(it[2], indent + 2)
                w.append(" " * indent + "}")

    items(plan.tree, 2)
    w.append("}")
    return True


def main():
    shader, out, ns, table = sys.argv[1:5]
    text_fn, preludes = None, []
    rest = sys.argv[5:]
    while rest:
        if len(rest) < 2 or rest[0] not in ("--text", "--prelude"):
            sys.exit("unknown option " + rest[0])
        if rest[0] == "--text":
            text_fn = rest[1]
        else:
            preludes.append(rest[1])
        rest = rest[2:]
    src = open(shader, encoding="utf-8").read()
    prelude_src = ""
    for prelude in preludes:
        text = open(prelude, encoding="utf-8").read()
        if scan(text):
            sys.exit(f"{prelude}: a prelude holds no kernels")
        if not text.endswith("\n"):
            text += "\n"
        prelude_src += text
    kernels = scan(src)
    depth = conditional_depth_lines(src)
    clean = blank_comments(src)
    reach, defs = barrier_helpers(clean)
    w = []
    w.append("// Generated from the shader text by scripts/gen_metal_kernels.py; do not edit.")
    w.append("#include <metal_stdlib>")
    for prelude in preludes:
        w.append(f'#include "{prelude}"')
    w.append(f'#include "{shader}"')
    w.append("#include <span>")
    w.append("#include <string_view>")
    w.append("")
    w.append("namespace {")
    entries = []
    for name, digest, line, params, body in kernels:
        if depth[line] != 0:
            sys.exit(f"{shader}:{line}: kernel {name} sits inside a conditional section")
        binds, call, mask, declared = [], [], 0, []
        for p in split_params(params):
            m = re.match(r"\s*(.*?)\s*(\w+)\s*\[\[\s*(\w+)\s*(?:\(\s*(\d+)\s*\))?\s*\]\]\s*$", p, re.S)
            if not m:
                sys.exit(f"{shader}:{line}: kernel {name}: parameter without attribute: {p.strip()}")
            ptype, pname, attr, index = m.groups()
            ptype = " ".join(ptype.split())
            declared.append((pname, ptype, attr))
            if attr == "buffer":
                idx = int(index)
                mask |= 1 << idx
                binds.append(f"  auto&& {pname} = qv::gpu::mtl::bind_buffer<{ptype}>(qv_args_, {idx});")
                call.append(pname)
            elif attr in POSITIONS:
                call.append(f"static_cast<{ptype}>({POSITIONS[attr]})")
            else:
                sys.exit(f"{shader}:{line}: kernel {name}: unsupported attribute {attr}")
        start = src.index(body)
        params_close = match(clean, clean.index("(", start), len(clean), "(", ")")
        body_open = clean.index("{", params_close)
        body_close = start + len(body) - 1
        barriers = any(re.search(rf"\b{r}\s*\(", clean[body_open:body_close]) for r in reach)
        phased = False
        if barriers:
            plan = plan_phases(clean, body_open + 1, body_close, declared, reach, defs)
            phased = plan is not None and emit_phased(w, clean, name, plan, declared, binds)
        args = ", ".join(call)
        if not phased:
            w.append(f"void qv_group_{name}(const qv::gpu::mtl::DispatchArgs& qv_args_, std::uint32_t qv_group_) {{")
            w.extend(binds)
            w.append("  const std::uint32_t qv_base_ = qv_group_ * qv_args_.group_size;")
            w.append("  (void)qv_base_;")
            w.append("  for (std::uint32_t qv_lane_ = 0; qv_lane_ < qv_args_.group_size; ++qv_lane_) " +
                     f"{name}({args});")
            w.append("}")
        w.append(f"void qv_lane_{name}(const qv::gpu::mtl::DispatchArgs& qv_args_, std::uint32_t qv_group_, std::uint32_t qv_lane_) {{")
        w.extend(binds)
        w.append("  const std::uint32_t qv_base_ = qv_group_ * qv_args_.group_size;")
        w.append("  (void)qv_base_;")
        w.append(f"  {name}({args});")
        w.append("}")
        group_fn = f"qv_phases_{name}" if phased else f"qv_group_{name}"
        entries.append(f'    {{"{name}", 0x{digest:016x}ULL, 0x{mask:x}U, {"true" if barriers else "false"}, '
                       f'{"true" if phased else "false"}, {group_fn}, qv_lane_{name}}},')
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
        for line in (prelude_src + src).splitlines(keepends=True):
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
