"""C++ source as tokens, for the source checks: no syntax tree, only what
the checks need to tell blocks from initialisers and count lines."""
import re

TOKEN = re.compile(
    r"""
      (?P<nl>\n)
    | (?P<ws>[ \t\r\f\v]+)
    | (?P<lcomment>//[^\n]*)
    | (?P<bcomment>/\*.*?\*/)
    | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
    | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
    | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
    | (?P<num>\.?[0-9](?:[0-9a-zA-Z_.']|[eEpP][+-])*)
    | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
    | (?P<punct>::|->|&&|\|\||<<=|>>=|[-+*/%^&|!=<>]=|<=>|\+\+|--|\.\.\.|.)
    """,
    re.S | re.X,
)


def tokens(text):
    """(kind, text, line) for every token, without comments and preprocessor lines."""
    out = []
    line = 1
    at_line_start = True
    pos = 0
    n = len(text)
    while pos < n:
        if at_line_start:
            # A preprocessor line, with its continuations, is skipped whole.
            m = re.compile(r"[ \t]*#(?:[^\n\\]|\\.)*", re.S).match(text, pos)
            if m:
                line += m.group(0).count("\n")
                pos = m.end()
                continue
        m = TOKEN.match(text, pos)
        if not m:
            pos += 1
            continue
        kind = m.lastgroup
        if kind == "delim":
            kind = "raw"
        value = m.group(0)
        if kind == "nl":
            line += 1
            at_line_start = True
        elif kind in ("ws", "lcomment"):
            pass
        elif kind == "bcomment":
            line += value.count("\n")
        else:
            at_line_start = False
            out.append((kind, value, line))
            line += value.count("\n")
        pos = m.end()
    return out
