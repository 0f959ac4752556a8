#!/usr/bin/env python3
"""Refuses a function longer than a bound in the resident route's folders.

A function that long is several steps in one body, none of which a test can
reach alone; it is split into named steps instead.

Arguments: the longest a function may be (lines, from the first line of its
signature to its closing brace), then the directories to scan. Prints each
offending function and exits 1.

The check reads tokens, not a syntax tree: a `{` at namespace or class level
opens a function body when the tokens in front of it hold a `)` (a
parameter list) and are not a type or namespace head or an initialiser.
Lambdas and local types count toward the function that holds them.
"""
import os
import re
import sys

import cpp_tokens


SCOPE_WORDS = {"namespace", "struct", "class", "union", "enum", "extern"}
SOURCES = (".h", ".hpp", ".cc", ".cpp")


def tokens(text):
    """(text, line) of every token but white space, comments and preprocessor
    lines (with their continuations)."""
    return [(value, line) for _, value, line in cpp_tokens.tokens(text)]


def opens_function(head):
    """Whether the tokens `head` in front of a `{` at namespace or class
    level are a function's signature."""
    words = [t for t, _ in head]
    if not words or ")" not in words:
        return False
    # Access labels and `template <...>` lead a head without changing it.
    while len(words) >= 2 and words[0] in ("public", "protected", "private") and words[1] == ":":
        words = words[2:]
    if words and words[0] == "template":
        depth = 0
        for i, w in enumerate(words[1:], 1):
            depth += (w == "<") - (w == ">")
            if depth == 0:
                words = words[i + 1:]
                break
    if not words or words[0] in SCOPE_WORDS:
        return False
    return words[-1] not in ("=", "return")


SPECIFIERS = {"const", "noexcept", "override", "final", "mutable", "try", "volatile"}


def in_initialiser_list(head):
    """Whether a `{` after the tokens `head` initialises a member in a
    constructor's initialiser list (`S() : a_{1} {`) rather than opening a
    body: a `:` follows the parameter list, outside any brackets, and a name
    stands right before the brace."""
    depth = 0
    closed = False
    listed = False
    for t, _ in head:
        if t in "([":
            depth += 1
        elif t in ")]":
            depth -= 1
            closed = closed or depth == 0
        elif t == ":" and depth == 0 and closed:
            listed = True
    last = head[-1][0] if head else ""
    return listed and (last == ">" or re.fullmatch(r"[A-Za-z_]\w*", last) is not None) and last not in SPECIFIERS


def long_functions(text, bound):
    """(first line, lines) of every function in `text` over `bound`."""
    toks = tokens(text)
    found = []
    # Per open brace: (is a function, first line of the function, a member's
    # initialiser whose head goes on after it).
    stack = []
    head_start = 0
    for i, (tok, line) in enumerate(toks):
        if tok == "{":
            inside = any(f for f, _, _ in stack)
            head = toks[head_start:i]
            member = not inside and in_initialiser_list(head)
            function = not inside and not member and opens_function(head)
            stack.append((function, head[0][1] if function else line, member))
            if not member:
                head_start = i + 1
        elif tok == "}":
            member = False
            if stack:
                function, first, member = stack.pop()
                if function and line - first + 1 > bound:
                    found.append((first, line - first + 1))
            if not member:
                head_start = i + 1
        elif tok == ";":
            head_start = i + 1
    return found


def main(argv):
    if len(argv) < 3:
        print("usage: check_function_length.py LINES DIR...", file=sys.stderr)
        return 2
    bound = int(argv[1])
    bad = []
    for root in argv[2:]:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for first, lines in long_functions(text, bound):
                    bad.append(f"{path}:{first}: a function of {lines} lines (at most {bound}); split it into named steps")
    for b in sorted(bad):
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
