#!/usr/bin/env python3
"""Fails on a co_await that is an operand of a conditional expression
(`c ? co_await f() : x`) or of `&&` / `||`: g++ 12 destroys the temporaries
of such an expression twice. Write the branch as statements instead.

    scripts/co_await_check.py DIR...

Prints one line "<file>:<line>: co_await inside a conditional expression"
for each and exits 1 when there is any, 0 otherwise.

The sources are read as clang-format leaves them: a binary `&&` or `||` has
white space on both sides (`T&& x` is a type). Comments, string and
character literals are blanked first. The operators are looked for in the
innermost bracket group (or statement) that holds the co_await, at that
group's own level, so `if (a && b) co_await x;` and `co_await f(a ? b : c)`
pass while `if (!ok && co_await f())` does not.
"""
import os
import re
import sys

OPEN = "([{"
CLOSE = ")]}"


def blank(text):
    """The text with comments and literals replaced by spaces (newlines kept)."""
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
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def offending(text):
    """Offsets of each co_await that is an operand of ?:, && or ||."""
    found = []
    for m in re.finditer(r"\bco_await\b", text):
        at = m.start()
        # The start of the innermost group (or statement) holding it.
        depth, i = 0, at - 1
        while i >= 0:
            c = text[i]
            if c in CLOSE:
                depth += 1
            elif c in OPEN:
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            i -= 1
        start = i + 1
        opener = text[i] if i >= 0 else ""
        # Its end.
        depth, j = 0, at
        while j < len(text):
            c = text[j]
            if c in OPEN:
                depth += 1
            elif c in CLOSE:
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            elif c == "{" and depth == 0 and opener != "(":
                break
            j += 1
        # The group's own level: nested groups blanked out.
        level, depth = [], 0
        for c in text[start:j]:
            if c in OPEN:
                depth += 1
                level.append(" ")
            elif c in CLOSE:
                depth -= 1
                level.append(" ")
            else:
                level.append(c if depth == 0 else " ")
        flat = "".join(level)
        if re.search(r"\s(&&|\|\|)\s", flat) or re.search(r"(?<![?:])\?(?![?:])", flat):
            found.append(at)
    return found


def main(argv):
    if len(argv) < 2:
        print("usage: scripts/co_await_check.py DIR...", file=sys.stderr)
        return 2
    bad = 0
    for root in argv[1:]:
        paths = [root] if os.path.isfile(root) else sorted(
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs
            if f.endswith((".cpp", ".hpp")))
        for path in paths:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = blank(f.read())
            for at in offending(text):
                line = text.count("\n", 0, at) + 1
                print(f"{path}:{line}: co_await inside a conditional expression")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
