#!/usr/bin/env python3
"""Groups a target's sources into unity batches: scripts/unity_groups.py <batch size> <source>...

Prints "<group> <source>" for every source that shares a batch; a source
printed nowhere is compiled on its own. Two sources share a batch only if
nothing either declares at namespace scope (file-local helpers, types,
aliases, constants, macros, operators) has a name the other declares too, and
if both open the same namespaces with `using namespace`: in one unit a
same-named helper would clash or, worse, quietly become an overload the other
file's calls resolve to. Namespace-scope lines are those starting in column 0
(the format keeps namespace bodies unindented). The names are read
conservatively: a false match only keeps two files apart."""

import os
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "alignas", "decltype", "noexcept", "static_assert",
    "requires", "explicit", "operator", "template", "typename", "const", "constexpr", "static", "inline", "auto",
}
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)")
ALIAS = re.compile(r"^(?:template\s*<.*>\s*)?using\s+(\w+)\s*=")
NAMESPACE_ALIAS = re.compile(r"^namespace\s+(\w+)\s*=")
USING_NAMESPACE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
USING_NAME = re.compile(r"^using\s+([\w:]+)\s*;")
DEFINE = re.compile(r"^#\s*define\s+(\w+)")
UNDEF = re.compile(r"^#\s*undef\s+(\w+)")
NAMESPACE_OPEN = re.compile(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*\{")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*namespace")
OPERATOR = re.compile(r"\boperator\s*([^\s(]+|\(\))\s*\(")
CALL = re.compile(r"(~?\w+)\s*(?:<[^()]*>)?\s*\($")
MACRO = re.compile(r"^(?:[A-Z][A-Z0-9]*_[A-Z0-9_]*|TEST|TYPED_TEST)$")


def declared(path):
    """The file's namespace-scope names, its aliases, its `using namespace`s,
    the names of its own (anonymous-namespace or static) helpers, and every
    identifier it mentions."""
    names, aliases, usings, undefined, local = set(), {}, set(), set(), set()
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    lines = text.splitlines()
    scopes = []  # one entry per open namespace: True if anonymous
    for line in lines:
        if m := NAMESPACE_OPEN.match(line):
            scopes.append(not m.group(1))
            continue
        if NAMESPACE_CLOSE.match(line):
            if scopes:
                scopes.pop()
            continue
        before = set(names)
        declare(line, names, aliases, usings, undefined)
        if any(scopes) or line.startswith("static "):
            local |= names - before
    # An alias under a new name (`using I = ...`) changes what the name means
    # to every later file of the batch that mentions it.
    renamed = set()
    for name, line in aliases.items():
        target = re.findall(r"\w+", line.split("=", 1)[1]) if "=" in line else [name]
        if not target or target[-1] != name:
            renamed.add(name)
    # A macro the file undefines again stays in the file; one it leaves
    # defined, or a header's it undefines, changes what a later file reads.
    defined = {n[1:] for n in names if n.startswith("#")}
    names -= {"#" + n for n in undefined}
    macros = (defined - undefined) | (undefined - defined) | renamed
    return names, aliases, frozenset(usings), local, macros, set(re.findall(r"\w+", text))


def declare(line, names, aliases, usings, undefined):
    if not line or line[0] in " \t}/*)":
        return
    if m := UNDEF.match(line):
        undefined.add(m.group(1))
        return
    if m := DEFINE.match(line):
        names.add("#" + m.group(1))
        return
    if line.startswith("#") or line.startswith("extern \"C\""):
        return
    if m := USING_NAMESPACE.match(line):
        usings.add(m.group(1))
        return
    if m := NAMESPACE_ALIAS.match(line):
        aliases[m.group(1)] = " ".join(line.split())
        return
    if line.startswith("namespace"):
        return
    if m := USING_NAME.match(line):
        aliases[m.group(1).rsplit("::", 1)[-1]] = " ".join(line.split())
        return
    if m := ALIAS.match(line):
        aliases[m.group(1)] = " ".join(line.split())
        return
    if m := TYPE.match(line):
        names.add(m.group(1))
        return
    if m := OPERATOR.search(line):
        names.add("operator" + m.group(1))
        return
    paren, equal = line.find("("), line.find("=")
    if paren >= 0 and (equal < 0 or paren < equal):
        m = CALL.search(line[:paren + 1])
        if not m:
            return
        name = m.group(1)
        before = line[:m.start(1)].rstrip()
        # Members defined out of class, and macro invocations (TEST_F,
        # QV_...), declare nothing new at namespace scope.
        if before.endswith("::") or MACRO.match(name) or name in KEYWORDS:
            return
        names.add(name)
        return
    end = min([i for i in (line.find("="), line.find("{"), line.find(";"), line.find("[")) if i >= 0], default=-1)
    if end > 0:
        ids = re.findall(r"\w+", line[:end])
        if ids and ids[-1] not in KEYWORDS:
            names.add(ids[-1])


def clash(a, b):
    """Aliases and using-declarations may repeat word for word (they name the
    same thing); any other shared name keeps the files apart, and so does a
    helper of one file named like something a header declares, if the other
    file mentions the name: its calls could resolve to the helper."""
    a_names, a_aliases, a_risky, a_words = a
    b_names, b_aliases, b_risky, b_words = b
    if a_names & b_names or a_names & b_aliases.keys() or b_names & a_aliases.keys():
        return True
    if a_risky & b_words or b_risky & a_words:
        return True
    return any(a_aliases[n] != b_aliases[n] for n in a_aliases.keys() & b_aliases.keys())


def shadowed(path, nested):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    opened, stack = set(), []
    for line in text.splitlines():
        if m := NAMESPACE_OPEN.match(line):
            stack.append(m.group(1))
            opened.add("::".join(n for n in stack if n))
        elif NAMESPACE_CLOSE.match(line) and stack:
            stack.pop()
    for leaf, places in nested.items():
        parents = {p.rsplit("::", 1)[0] for p in places if "::" in p}
        inside = any(o == q or o.startswith(q + "::") for o in opened for q in parents)
        if inside and re.search(r"(?<![\w:])" + leaf + r"::", text):
            return True
    return False


def header_names():
    """The names the headers declare, and the namespace names they open at
    more than one place (qv::test_support and qv::cypher::test_support;
    gmock's ::testing and qv::server::testing)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    names = set()
    places = {"testing": {"testing"}}
    for top in ("src", "tests"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith(".h"):
                    path = os.path.join(folder, f)
                    names |= declared(path)[0]
                    with open(path, encoding="utf-8", errors="replace") as h:
                        for m in re.finditer(NAMESPACE_OPEN.pattern, h.read(), re.M):
                            if m.group(1):
                                places.setdefault(m.group(1).rsplit("::", 1)[-1], set()).add(m.group(1))
    return names, {leaf: full for leaf, full in places.items() if len(full) > 1}


def main():
    size = int(sys.argv[1])
    declared_in_headers, nested = header_names()
    groups = []  # [(names, aliases, risky names, words), usings, members]
    for path in sys.argv[2:]:
        names, aliases, usings, local, macros, words = declared(path)
        # An unqualified `test_support::` inside qv::cypher finds
        # qv::cypher::test_support once an earlier file of the batch brought
        # it in: such a file compiles alone.
        if shadowed(path, nested):
            continue
        mine = (names, aliases, (local & declared_in_headers) | macros, words)
        for g in groups:
            if len(g[2]) < size and g[1] == usings and not clash(g[0], mine):
                g[0] = (g[0][0] | names, {**g[0][1], **aliases}, g[0][2] | mine[2], g[0][3] | words)
                g[2].append(path)
                break
        else:
            groups.append([mine, usings, [path]])
    n = 0
    for *_, members in groups:
        if len(members) > 1:
            for path in members:
                print(f"{n} {path}")
            n += 1


if __name__ == "__main__":
    main()
