#!/usr/bin/env python3
"""Groups a target's sources into unity batches:
scripts/unity_groups.py [--cache <file>] <batch size> <source>...
or checks that it reads the files right: scripts/unity_groups.py --check [<file>...]

Prints "<group> <source>" for every source that shares a batch; a source
printed nowhere is compiled on its own. In one translation unit a file sees
everything the files before it declared, so two sources share a batch only
if neither can change what the other's names mean:
- nothing both declare at namespace scope (file-local helpers, types,
  aliases, constants, operators) has the same name in the same namespace
  (anonymous namespaces of one namespace are one namespace in a batch), except
  aliases and using-declarations repeated word for word;
- no name one file brings into a namespace is mentioned by code of the
  other in that namespace or one inside it, where the first file's `using
  namespace`, its alias under a new name, or its helper named like something
  a header declares could be what the other's lookup finds;
- no helper or alias of one is named like a header's name in a namespace
  around it where a header only the other includes would meet it, or where
  the other's `using namespace` (in a function too) shows that header's
  name, which the helper would hide;
- no header of one opens a namespace that would catch an unqualified
  `leaf::` of the other (`test_support::` inside qv::cypher meaning
  qv::test_support, once qv::cypher::test_support arrives);
- no macro one leaves defined (or a header's it undefines) is mentioned by
  the other.
Namespace-scope lines are those starting in column 0 (the format keeps
namespace bodies unindented) where every brace open around them is a
namespace's. The names are read conservatively: a false
match only keeps two files apart."""

import os
import pickle
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "alignas", "decltype", "noexcept", "static_assert",
    "requires", "explicit", "operator", "template", "typename", "const", "constexpr", "static", "inline", "auto",
}
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)")
UNSCOPED_ENUM = re.compile(r"^[ \t]*enum\s+(?!class\b|struct\b)(?:\w+\s*)?(?::[^{;]*)?\{([^}]*)\}", re.M)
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
MATCHER = re.compile(r"^MATCHER(?:_P\d*)?\(\s*(\w+)")
MACRO = re.compile(r"^(?:[A-Z][A-Z0-9]*_[A-Z0-9_]*|TEST|TYPED_TEST)$")
INCLUDE = re.compile(r'^#\s*include\s*"([^"]+)"', re.M)
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
# Raw strings first: their text may hold quotes, braces and slashes.
MASKED = re.compile(r'R"([^()\\\s]{0,16})\(.*?\)\1"|' + COMMENT_OR_TEXT.pattern, re.S)
EXTERN_BLOCK = re.compile(r'^extern\s+"C(?:\+\+)?"\s*\{')
EXTERN = object()  # an `extern "C" {` block: braces, but no namespace
NUMBER = re.compile(r"\b\d[\w']*")


def no_digit_separators(text):
    """The text with 1'000'000's quotes as spaces, which would otherwise
    read as character literals."""
    return NUMBER.sub(lambda m: m.group(0).replace("'", " "), text)


def scopes(text):
    """Each line with the namespaces open where it starts (None where the
    line starts inside a function, class or initialiser), and what the
    reading found wrong. Namespaces are followed by their braces, outside
    comments, literals and preprocessor lines, so a close without a
    `// namespace` comment or a namespace opened and closed on one line is
    read right."""
    masked = MASKED.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), no_digit_separators(text)).split("\n")
    lines = text.split("\n")
    out, problems = [], []
    stack = []  # (namespace name, "" anonymous, None `extern "C"`; its brace depth)
    depth, directive = 0, False
    for number, (line, code) in enumerate(zip(lines, masked), 1):
        names = [n for n, _ in stack]
        out.append((line, names if depth == len(stack) else None))
        if directive or code.lstrip().startswith("#"):
            directive = code.rstrip().endswith("\\")
            if NAMESPACE_CLOSE.match(line):
                problems.append(f"{number}: a namespace closed in a preprocessor line")
            continue
        opening = None
        if m := NAMESPACE_OPEN.match(line):
            opening = m.group(1)
        elif EXTERN_BLOCK.match(line):
            opening = EXTERN
        closed = False
        for c in code:
            if c == "{":
                depth += 1
                if opening is not None:
                    stack.append((None if opening is EXTERN else opening, depth))
                    opening = None
            elif c == "}":
                if stack and stack[-1][1] == depth:
                    stack.pop()
                    closed = True
                depth -= 1
                if depth < 0:
                    problems.append(f"{number}: a brace closes that nothing opened")
                    depth = 0
        if NAMESPACE_CLOSE.match(line) and not closed:
            problems.append(f"{number}: the comment says a namespace closes, the braces say not")
    if stack:
        problems.append(f"end: namespace {stack[-1][0] or '(anonymous)'} still open")
    elif depth:
        problems.append(f"end: {depth} braces still open")
    return out, problems


def code_words(text):
    """The identifiers the code mentions, outside comments and literals."""
    return set(re.findall(r"\w+", COMMENT_OR_TEXT.sub(" ", no_digit_separators(text))))


def inside(scope, outer):
    """Whether code in namespace `scope` looks names up in `outer` too."""
    return not outer or scope == outer or scope.startswith(outer + "::")


class Source:
    """What one file declares at namespace scope, and where."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.words = code_words(text)
        self.includes = INCLUDE.findall(text)
        # The namespaces the file names as `leaf::` with nothing before.
        # Every namespace it opens with `using namespace`, in a function too.
        self.nominated = set(re.findall(r"\busing\s+namespace\s+([\w:]+)\s*;", COMMENT_OR_TEXT.sub(" ", text)))
        self.qualifiers = set(re.findall(r"(?<![\w:])(\w+)::", COMMENT_OR_TEXT.sub(" ", text)))
        self.names = {}  # name -> the namespaces it is declared in
        self.aliases = {}  # (namespace, name) -> the alias's text
        self.usings = set()  # (namespace, the namespace it opens)
        self.local = {}  # file-local names -> their namespaces
        self.opened = {""}  # every namespace the file has code in
        defined, undefined = set(), set()
        lines, self.problems = scopes(text)
        for line, stack in lines:
            if stack is None:  # inside a function, class or initialiser
                continue
            if m := NAMESPACE_OPEN.match(line):
                self.opened.add("::".join(n for n in stack + [m.group(1)] if n))
                continue
            if NAMESPACE_CLOSE.match(line):
                continue
            where = "::".join(n for n in stack if n)
            names = set()
            declare(line, names, defined, undefined, self.usings, self.aliases, where)
            for n in names:
                self.names.setdefault(n, set()).add(where)
                if "" in stack or line.startswith("static "):
                    self.local.setdefault(n, set()).add(where)
        # An unscoped enum's enumerators are names of its namespace too.
        masked_text = COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), no_digit_separators(text))
        for m in UNSCOPED_ENUM.finditer(masked_text):
            stack = lines[masked_text.count("\n", 0, m.start())][1]
            if stack is None:
                continue
            where = "::".join(n for n in stack if n)
            for item in m.group(1).split(","):
                if e := re.match(r"\s*(\w+)", item):
                    self.names.setdefault(e.group(1), set()).add(where)
                    if "" in stack:
                        self.local.setdefault(e.group(1), set()).add(where)
        # An alias under a new name (`using I = ...`) changes what the name
        # means to every later file of the batch that mentions it.
        self.renamed = {}
        for (where, name), line in self.aliases.items():
            target = re.findall(r"\w+", line.split("=", 1)[1]) if "=" in line else [name]
            if not target or target[-1] != name:
                self.renamed.setdefault(name, set()).add(where)
        # A macro the file undefines again stays in the file; one it leaves
        # defined, or a header's it undefines, changes what a later file reads.
        self.macros = (defined - undefined) | (undefined - defined)
        self.closure, self.reach, self.sensitive = {path}, set(self.opened), set()

    def sees(self, name, places):
        """Whether this file's code could find `name` declared in one of
        `places` by unqualified lookup."""
        return name in self.words and any(inside(o, p) for o in self.opened for p in places)


def declare(line, names, defined, undefined, usings, aliases, where):
    if not line or line[0] in " \t}/*)":
        return
    if m := UNDEF.match(line):
        undefined.add(m.group(1))
        return
    if m := DEFINE.match(line):
        defined.add(m.group(1))
        return
    if line.startswith("#") or line.startswith("extern \"C\""):
        return
    if m := USING_NAMESPACE.match(line):
        usings.add((where, m.group(1)))
        return
    if m := NAMESPACE_ALIAS.match(line):
        aliases[(where, m.group(1))] = " ".join(line.split())
        return
    if line.startswith("namespace"):
        return
    if m := USING_NAME.match(line):
        aliases[(where, m.group(1).rsplit("::", 1)[-1])] = " ".join(line.split())
        return
    if m := ALIAS.match(line):
        aliases[(where, m.group(1))] = " ".join(line.split())
        return
    if m := TYPE.match(line):
        names.add(m.group(1))
        return
    if m := MATCHER.match(line):  # gmock's, a function named by its first argument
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


def reaches(a, b, project):
    """Whether something `a` declares could change what `b`'s code means."""
    for (where, name), line in a.aliases.items():
        other = b.aliases.get((where, name))
        if other is not None and other != line:
            return True
        if name in b.names and where in b.names[name]:
            return True
    for name, places in a.names.items():
        if places & b.names.get(name, set()):
            return True
    for name, places in a.renamed.items():
        theirs = {w for w in places if b.aliases.get((w, name)) != a.aliases[(w, name)]}
        if b.sees(name, theirs):
            return True
    own = [(name, places, None) for name, places in a.local.items()]
    own += [(name, {where}, line) for (where, name), line in a.aliases.items()]
    for name, places, alias in own:
        # A helper or alias named like a header's function, type or alias in
        # a namespace around it: another file's use of that one, or the
        # header's own, could find the helper instead, or an overload set
        # could gain or lose a member. An alias the header repeats word for
        # word names the same thing.
        headers = {
            h for h, where in project.declared.get(name, ())
            if any(inside(p, where) for p in places) and (alias is None or project.alias_text.get((h, where, name)) != alias)
        }
        if headers and (b.sees(name, places) or headers & (b.closure - a.closure)):
            return True
        # A header only the other includes is read after the helper: its
        # own call of a name its `using namespace` brings, from inside the
        # helper's namespace, would find the helper instead
        # (tests/gpu/metal/device_fixture.h calls execution::testing's
        # image_of from qv::gpu::testing).
        for h in b.closure - a.closure:
            header = project.headers.get(h)
            if header is None or not header.nominated or not header.sees(name, places):
                continue
            for target in header.nominated:
                brought = project.names_of(target, header)
                if brought is None or name in brought:
                    return True
        # The other's `using namespace` makes a namespace's names visible
        # as if declared around both: the helper hides them.
        if name in project.declared and b.sees(name, places):
            for target in b.nominated:
                brought = project.names_of(target, b)
                if brought is None or name in brought:
                    return True
    for where, target in a.usings:
        if (where, target) in b.usings or not any(inside(o, where) for o in b.opened):
            continue
        brought = project.names_of(target, a)
        if brought is None or brought & b.words:
            return True
    if a.sensitive & b.reach or b.sensitive & a.reach:
        return True
    return bool(a.macros & b.words)


def clash(a, b, project):
    return reaches(a, b, project) or reaches(b, a, project)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_LIBRARIES = ("/usr/include/gtest", "/usr/include/gmock")


def header_paths(root=None):
    """The headers a Project reads: the tree's under src/ and tests/, or
    with no root gtest's and gmock's."""
    tops = [os.path.join(root, "src"), os.path.join(root, "tests")] if root else TEST_LIBRARIES
    return [os.path.join(folder, f) for top in tops for folder, _, files in os.walk(top)
            for f in files if f.endswith(".h")]


def cached_project(cache, root=ROOT):
    """The Project, read again only when a header it read or this script has
    changed since `cache` was written. A configure asks for the batches of
    some thirty targets, and each reading of every header takes over a
    second, most of a configure's time."""
    stamp = []
    for path in [os.path.abspath(__file__)] + header_paths(root) + header_paths():
        st = os.stat(path)
        stamp.append((path, st.st_mtime_ns, st.st_size))
    try:
        with open(cache, "rb") as f:
            saved, project = pickle.load(f)
        if saved == stamp:
            return project
    except (OSError, EOFError, ImportError, pickle.UnpicklingError, AttributeError, ValueError, TypeError):
        pass
    project = Project(root)
    partial = f"{cache}.{os.getpid()}"
    with open(partial, "wb") as f:
        pickle.dump((stamp, project), f)
    os.replace(partial, cache)
    return project


class Project:
    """The project's headers: what they declare, where, and what they
    include; and gmock's names, which `using namespace testing` brings in."""

    def __init__(self, root=ROOT):
        self.root = root
        self.headers = {path: Source(path) for path in header_paths(root)}
        self.declared = {}  # name -> {(header, namespace)}
        self.members = {}  # namespace -> the names declared in it
        self.alias_text = {}  # (header, namespace, name) -> the alias's text
        for path, h in self.headers.items():
            for name, places in h.names.items():
                for where in places:
                    self.declared.setdefault(name, set()).add((path, where))
                    self.members.setdefault(where, set()).add(name)
            for (where, name), line in h.aliases.items():
                self.declared.setdefault(name, set()).add((path, where))
                self.members.setdefault(where, set()).add(name)
                self.alias_text[(path, where, name)] = line
        for path in header_paths():
            for name, places in Source(path).names.items():
                for where in places:
                    self.members.setdefault(where, set()).add(name)
        self.closures = {}
        for h in self.headers.values():
            self.close(h)

    def resolve(self, source, include):
        for base in (os.path.dirname(source.path), os.path.join(self.root, "src"), os.path.join(self.root, "tests")):
            path = os.path.normpath(os.path.join(base, include))
            if path in self.headers:
                return path
        return None

    def close(self, source):
        """The project headers the file reaches, and the namespaces they open."""
        if source.path in self.closures:
            return self.closures[source.path]
        self.closures[source.path] = (set(), set())  # an include cycle ends here
        closure, reach = {source.path}, set(source.opened)
        for include in source.includes:
            if path := self.resolve(source, include):
                c, r = self.close(self.headers[path])
                closure |= c
                reach |= r
        self.closures[source.path] = (closure, reach)
        return closure, reach

    def names_of(self, target, source):
        """The names `using namespace <target>` brings in, None if unknown."""
        target = target.removeprefix("::")
        places = {w for w in self.members if w == target or w.endswith("::" + target)}
        places |= {w for w in source.opened if w == target or w.endswith("::" + target)}
        if not places:
            return None
        names = set()
        for w in places:
            names |= self.members.get(w, set())
            names |= {n for n, at in source.names.items() if w in at}
        return names


def prepare(project, sources):
    """Each file's headers, and the namespaces whose arrival from another
    file's headers would change what its `leaf::` qualifiers name: an
    unqualified `test_support::` inside qv::cypher means qv::test_support
    until something brings qv::cypher::test_support in. A namespace at
    global scope catches nothing: lookup reaches it last, so the qualifier
    already names it or finds a nearer one first. Nor does one further out
    than a namespace of that leaf the file's headers already bring: inside
    qv::cypher::resident, `test_support::` finds qv::cypher::test_support
    before any qv::test_support."""
    def spread(names):
        # `namespace a::b::c {` declares a::b as well.
        return {w.rsplit("::", k)[0] for w in names for k in range(w.count("::") + 1)}

    for s in sources:
        s.closure, reach = project.close(s)
        s.reach = spread(reach | s.opened)
        # Only the headers' namespaces surely precede the file's own code.
        s.before = spread(set().union(*(project.headers[h].opened for h in s.closure if h in project.headers)))
    spaces = set(project.members) | {w for s in sources for w in s.reach}
    leaves = {}
    for w in spaces:
        if "::" in w:
            leaves.setdefault(w.rsplit("::", 1)[-1], set()).add(w)
    for s in sources:
        s.sensitive = set()
        for leaf in s.qualifiers:
            for place in leaves.get(leaf, ()):
                around = place.rsplit("::", 1)[0]
                if place not in s.reach and any(inside(o, around) and not shielded(o, around, leaf, s.before)
                                                for o in s.opened):
                    s.sensitive.add(place)


def shielded(scope, around, leaf, reached):
    """Whether lookup of `leaf::` from `scope` meets a reached namespace of
    that leaf in a namespace nearer than `around`, and stops there."""
    for r in reached:
        outer, _, name = r.rpartition("::")
        if name == leaf and "::" in r and outer != around and inside(outer, around) and inside(scope, outer):
            return True
    return False


def batches(size, paths, project=None):
    """Batches of at most `size` files, no two of which clash: a colouring
    of the files' clash graph. Filling the first batch a file fits, in the
    files' order, leaves files alone whose clashes are spread over every
    batch formed before them; filling it taking next the file whose clashes
    already sit in the most batches (DSatur) often needs fewer. Whichever
    gives fewer units is kept, the files' order on a tie, so a target whose
    units would not drop keeps its batches."""
    project = project or Project()
    sources = [Source(p) for p in paths]
    prepare(project, sources)
    apart = [set() for _ in sources]
    for i, a in enumerate(sources):
        for j in range(i + 1, len(sources)):
            if clash(a, sources[j], project):
                apart[i].add(j)
                apart[j].add(i)

    def place(i, groups, batch_of):
        for k, g in enumerate(groups):
            if len(g) < size and not apart[i] & g:
                g.add(i)
                batch_of[i] = k
                return
        batch_of[i] = len(groups)
        groups.append({i})

    in_order, batch_of = [], {}
    for i in range(len(sources)):
        place(i, in_order, batch_of)
    saturated, batch_of = [], {}
    left = set(range(len(sources)))
    while left:
        i = min(left, key=lambda i: (-len({batch_of[j] for j in apart[i] if j in batch_of}), -len(apart[i]), i))
        left.remove(i)
        place(i, saturated, batch_of)
    groups = saturated if len(saturated) < len(in_order) else in_order
    return [[sources[i].path for i in sorted(g)] for g in sorted(groups, key=min) if len(g) > 1]


def check(paths):
    """The reading's own check, cheap enough for every test run: each file
    whose braces and namespaces it cannot follow is named, since the batches
    rest on that reading. Without paths, every source and header of src/,
    tests/ and bench/."""
    if not paths:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        for top in ("src", "tests", "bench"):
            for folder, dirs, files in os.walk(os.path.join(root, top)):
                # An installed peer package (bench/peers) is not the project's.
                dirs[:] = [d for d in dirs if d != "node_modules"]
                paths += [os.path.join(folder, f) for f in sorted(files) if f.endswith((".h", ".cpp"))]
    failed = 0
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            problems = scopes(f.read())[1]
        for p in problems:
            print(f"{path}:{p}")
        failed += bool(problems)
    if failed:
        print(f"unity_groups: {failed} of {len(paths)} files read wrong; their batches cannot be trusted")
    return 1 if failed else 0


def main():
    if sys.argv[1:2] == ["--check"]:
        sys.exit(check(sys.argv[2:]))
    args, project = sys.argv[1:], None
    if args[:1] == ["--cache"]:
        project, args = cached_project(args[1]), args[2:]
    for n, members in enumerate(batches(int(args[0]), args[1:], project)):
        for path in members:
            print(f"{n} {path}")


if __name__ == "__main__":
    main()
