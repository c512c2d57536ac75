#!/usr/bin/env python3
"""Finds temporaries built inside an awaited call's arguments, and co_await in a conditional.

g++ 12 can destroy the temporaries of a co_await expression twice, so coroutine code names the
arguments of an awaited call as locals and moves them in (docs/architecture.md, "Named locals
before co_await"). This scan reads the C++ files known to git and reports, for each awaited call
`co_await f(args)` (also `co_await a.b(args)`, `co_await a->b(args)`, chained calls):

  - an argument that calls something: `std::string(x)`, `makeLogger()`, `a.get<int>(0)`, a
    static_cast; only std::move, std::forward, std::ref and std::cref are let through, since they
    build nothing;
  - an argument built with braces: `Type{...}`, `{...}`;
  - a `+` in an argument (a concatenation; arithmetic on numbers is named as well, for one rule);
  - a `?` anywhere in the statement that holds the co_await (a conditional expression around or
    inside it).

A lambda passed as an argument is allowed when it captures only by reference or `this` (its
closure then has nothing to destroy); its body is not part of the awaited expression, and the
co_awaits inside it are checked on their own. The scan works on tokens, not on a parse: names
the rules do not know are not guessed at.

A deliberate exception carries the comment `// await-scan: allowed (<why>)` on the line of the
co_await or on the line before it.

  scripts/check_awaits.py            the whole tree; exit 1 when anything is found
  scripts/check_awaits.py FILE...    only those files
"""

import re
import subprocess
import sys
from pathlib import Path

MARKER = "await-scan: allowed"
PASSING_CALLS = {"std::move", "std::forward", "std::ref", "std::cref"}

TOKEN = re.compile(
    r"""
    (?P<str>"(?:[^"\\\n]|\\.)*")
  | (?P<chr>'(?:[^'\\\n]|\\.)*')
  | (?P<id>[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)
  | (?P<num>\d[\w.']*)
  | (?P<op>::|->|\+\+|--|\+=|&&|\|\||<<=|>>=|<=|>=|==|!=|[-+*/%&|^!~<>=?:;,.(){}\[\]#])
    """,
    re.VERBOSE,
)


def strip_comments(text):
    """Blanks out comments and raw strings, keeping every newline where it was."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : end]))
            i = end
        elif c in "\"'":
            m = TOKEN.match(text, i)
            if m and (m.group("str") or m.group("chr")):
                out.append(m.group(0))
                i = m.end()
            else:
                out.append(c)
                i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def tokenize(text):
    tokens = []
    line = 1
    pos = 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        kind = m.lastgroup
        tokens.append(Tok(kind, re.sub(r"\s+", "", m.group(0)) if kind == "id" else m.group(0), line))
    return tokens


CLOSE = {"(": ")", "[": "]", "{": "}"}


def match(tokens, i):
    """Index of the bracket closing the one at i."""
    opening = tokens[i].text
    closing = CLOSE[opening]
    depth = 0
    for j in range(i, len(tokens)):
        t = tokens[j].text
        if t == opening:
            depth += 1
        elif t == closing:
            depth -= 1
            if depth == 0:
                return j
    return len(tokens) - 1


def template_end(tokens, i):
    """For a `<` at i after a name: the index of its `>` when it reads as template arguments."""
    depth = 0
    for j in range(i, min(len(tokens), i + 64)):
        t = tokens[j].text
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                nxt = tokens[j + 1].text if j + 1 < len(tokens) else ""
                return j if nxt in ("(", "::", "{") else None
        elif t in (";", "{", "}", "?", "&&", "||"):
            return None
        elif t in ("(", "["):
            return None
    return None


def lambda_end(tokens, i):
    """For a `[` at i that opens a lambda: (index of its body's `}`, its captures' tokens)."""
    close = match(tokens, i)
    captures = tokens[i + 1 : close]
    j = close + 1
    while j < len(tokens) and tokens[j].text != "{":
        if tokens[j].text in ("(", "["):
            j = match(tokens, j)
        elif tokens[j].text in (";", ",", ")"):
            return None
        j += 1
    if j >= len(tokens):
        return None
    return match(tokens, j), captures


def captures_by_reference(captures):
    """True when a capture list holds only `&`, `&name` and `this`."""
    items, current = [], []
    for t in captures:
        if t.text == ",":
            items.append(current)
            current = []
        else:
            current.append(t.text)
    if current:
        items.append(current)
    for item in items:
        if item == ["&"] or item == ["this"] or (len(item) == 2 and item[0] == "&" and item[1].isidentifier()):
            continue
        return False
    return True


def awaited_calls(tokens, i):
    """The argument ranges of the calls in the awaited postfix expression starting after i."""
    j = i + 1
    while j < len(tokens) and tokens[j].text in ("*", "&", "!"):
        j += 1
    calls = []
    if j >= len(tokens):
        return calls, j
    if tokens[j].text == "(":
        j = match(tokens, j) + 1
    elif tokens[j].kind == "id":
        j += 1
    else:
        return calls, j
    while j < len(tokens):
        t = tokens[j].text
        if t in (".", "->") and j + 1 < len(tokens) and tokens[j + 1].kind == "id":
            j += 2
        elif t == "(":
            end = match(tokens, j)
            calls.append((j + 1, end))
            j = end + 1
        elif t == "[":
            j = match(tokens, j) + 1
        elif t == "<" and tokens[j - 1].kind == "id":
            end = template_end(tokens, j)
            if end is None:
                break
            j = end + 1
        else:
            break
    return calls, j


def argument_findings(tokens, start, end):
    """What in tokens[start:end] (one call's arguments) builds a temporary."""
    found = []
    j = start
    at_argument_start = True
    while j < end:
        tok = tokens[j]
        t = tok.text
        if t == "[" and at_argument_start:
            ended = lambda_end(tokens, j)
            if ended is not None:
                body_end, captures = ended
                if not captures_by_reference(captures):
                    found.append((tok.line, "a lambda that captures by value"))
                j = body_end + 1
                at_argument_start = False
                continue
        nxt = tokens[j + 1].text if j + 1 < end else ""
        if tok.kind == "id" and nxt == "(" and tok.text not in PASSING_CALLS:
            found.append((tok.line, f"a call `{tok.text}(...)`"))
        elif tok.kind == "id" and nxt == "<":
            tend = template_end(tokens, j + 1)
            if tend is not None and tend + 1 < end and tokens[tend + 1].text in ("(", "{"):
                found.append((tok.line, f"a call `{tok.text}<...>(...)`"))
                j = tend + 1
        elif tok.kind == "id" and nxt == "{":
            found.append((tok.line, f"a value built `{tok.text}{{...}}`"))
        elif t == "{" and at_argument_start:
            found.append((tok.line, "a value built `{...}`"))
        elif t in ("+", "+="):
            found.append((tok.line, "a `+` expression"))
        at_argument_start = t in ("(", ",")
        if t in ("(", "[", "{") and not (tok.kind == "id"):
            pass
        j += 1
    return found


def statement_bounds(tokens, i):
    """From the token after the previous statement's end to this statement's `;`."""
    b = i
    while b > 0 and tokens[b - 1].text not in (";", "{", "}"):
        b -= 1
    e = i
    while e < len(tokens) and tokens[e].text != ";":
        if tokens[e].text in ("(", "[", "{"):
            e = match(tokens, e)
        e += 1
    return b, e


def has_question(tokens, b, e):
    """A `?` in tokens[b:e] outside braces (a lambda's body is a statement list of its own)."""
    j = b
    while j < e:
        t = tokens[j].text
        if t == "{":
            j = match(tokens, j) + 1
            continue
        if t == "?":
            return True
        j += 1
    return False


def scan(path, text):
    raw_lines = text.split("\n")
    tokens = tokenize(strip_comments(text))
    findings = []
    for i, tok in enumerate(tokens):
        if tok.text != "co_await":
            continue
        line = tok.line
        allowed = any(MARKER in raw_lines[k - 1] for k in (line, line - 1) if 1 <= k <= len(raw_lines))
        if allowed:
            continue
        here = []
        b, e = statement_bounds(tokens, i)
        if has_question(tokens, b, e):
            here.append((line, "a conditional expression `?:` in the co_await's statement"))
        calls, _ = awaited_calls(tokens, i)
        for start, end in calls:
            here.extend(argument_findings(tokens, start, end))
        for where, what in here:
            findings.append((path, where, line, what))
    return findings


def main(argv):
    root = Path(__file__).resolve().parent.parent
    if argv:
        files = [Path(a) for a in argv]
    else:
        listed = subprocess.run(["git", "ls-files", "-z", "--", "*.cpp", "*.h"], cwd=root, check=True,
                                capture_output=True).stdout.decode().split("\0")
        files = [root / f for f in listed if f]
    findings = []
    for f in files:
        try:
            text = f.read_text(encoding="utf-8")
        except (FileNotFoundError, IsADirectoryError):
            continue
        try:
            shown = f.resolve().relative_to(root)
        except ValueError:
            shown = f
        findings.extend(scan(str(shown), text))
    seen = set()
    for path, where, line, what in findings:
        key = (path, where, what)
        if key in seen:
            continue
        seen.add(key)
        note = "" if where == line else f" (co_await at line {line})"
        print(f"{path}:{where}: {what} in an awaited call's arguments{note}"
              if "conditional" not in what else f"{path}:{where}: {what}")
    if findings:
        print(f"check_awaits: {len(seen)} finding(s); name the value as a local and move it in before the "
              f"co_await, or mark a deliberate exception with `// {MARKER} (<why>)`", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
