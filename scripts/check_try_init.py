#!/usr/bin/env python3
"""Refuses QV_TRY inside a braced initialiser.

QV_TRY returns from the middle of an expression. Inside `T{a, QV_TRY(b)}` the
members already built are never destroyed when it does (g++ builds aggregate
members without cleanups on that path), so the object leaks or is left
half-built. Fallible parts are evaluated into locals first instead.

Arguments: directories to scan. Prints each offending place and exits 1.
The check reads tokens, not a syntax tree: it knows blocks (function and
lambda bodies, statements, type and namespace bodies) from initialiser lists
by the tokens in front of each `{`.
"""
import os
import sys

from cpp_tokens import tokens


# A `{` right after one of these opens a block.
BLOCK_AFTER_WORD = {
    "else", "do", "try", "const", "noexcept", "override", "final", "mutable",
    "constexpr", "consteval", "volatile", "namespace", "struct", "class",
    "union", "enum",
}
TYPE_BODY_WORDS = {"struct", "class", "union", "enum", "namespace"}
# A `{` right after one of these opens an initialiser list.
INIT_AFTER_WORD = {"return", "co_return", "co_yield", "throw"}


def skip_type_name_back(toks, i):
    """Index of the token before the (qualified, templated) name ending at i."""
    while i >= 0:
        kind, value, _ = toks[i]
        if value in (">", ">>"):
            depth = 0
            while i >= 0:
                v = toks[i][1]
                if v == ">":
                    depth += 1
                elif v == ">>":
                    depth += 2
                elif v == "<":
                    depth -= 1
                elif v in (";", "{", "}"):
                    return i
                i -= 1
                if depth <= 0:
                    break
            continue
        if kind == "ident" or value == "::":
            i -= 1
            continue
        return i
    return i


def statement_start(toks, i):
    while i >= 0 and toks[i][1] not in (";", "{", "}"):
        i -= 1
    return i + 1


def is_block(toks, i, stack):
    """Whether the `{` at toks[i] opens a block."""
    if i == 0:
        return True
    kind, prev, _ = toks[i - 1]
    if prev in (";", "}", ")", "]", ":", "&", "&&", "*") or kind in ("str", "raw"):
        return True
    if prev == "{":
        return stack[-1][1] if stack else True
    if prev in ("=", "(", "[", ",", "?", "<", "return") or prev in INIT_AFTER_WORD:
        return False
    if kind == "ident" and prev in BLOCK_AFTER_WORD:
        return True
    if kind == "ident" or prev in (">", ">>"):
        # A type or namespace body: `struct X : Base<T> {`, `namespace a::b {`.
        start = statement_start(toks, i - 1)
        words = {t[1] for t in toks[start:i]}
        if words & TYPE_BODY_WORDS and "(" not in words:
            return True
        # A trailing return type: `-> Result<T> {`.
        before = skip_type_name_back(toks, i - 1)
        if before >= 0 and toks[before][1] == "->":
            return True
        return False
    return False


def check(text):
    """Lines of QV_TRY uses inside a braced initialiser."""
    toks = tokens(text)
    stack = []  # (opening token, is block) for `{`, `(`, `[`
    bad = []
    for i, (kind, value, line) in enumerate(toks):
        if value == "{":
            stack.append(("{", is_block(toks, i, stack)))
        elif value in ("(", "["):
            stack.append((value, False))
        elif value in ("}", ")", "]"):
            if stack:
                stack.pop()
        elif kind == "ident" and value == "QV_TRY":
            for opener, block in reversed(stack):
                if opener == "{":
                    if not block:
                        bad.append(line)
                    break
    return bad


def main():
    failed = False
    for top in sys.argv[1:]:
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp", ".inc")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    for line in check(f.read()):
                        print(f"{path}:{line}: QV_TRY inside a braced initialiser; evaluate it into a local first")
                        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
