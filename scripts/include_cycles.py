#!/usr/bin/env python3
"""Lists the include cycles between units of a source tree and exits 1 if any.

A unit is a header and its source counted as one (src/agent/ledger.hpp and
src/agent/ledger.cpp are the unit agent/ledger), so a cycle here means two
components that cannot be understood, or built, one before the other.

A unit depends on another when it includes one of its files, and also when
it declares ahead (`struct X;`, `class X;`) a type that the other unit
defines: a forward declaration only hides that dependency from the
preprocessor, so a type declared ahead in a unit that the defining unit
includes closes a cycle all the same.

    scripts/include_cycles.py [SRC_DIR]     (default: src beside this script)
"""
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')

# Comments, string and character literals, and preprocessor lines: nothing in
# them declares or defines a type.
NOISE = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|^[ \t]*#[^\n]*',
    re.DOTALL | re.MULTILINE)

# What the scan of a file looks at, in order: a namespace opening, a class
# declared ahead (not a friend, not an enum), a class defined, a brace.
TOKEN = re.compile(
    r'(?P<namespace>\bnamespace\s+(?P<ns>[\w:]*)\s*\{)'
    r'|(?P<ahead>(?<![\w])(?P<ahead_lead>friend\s+|enum\s+)?(?:struct|class)\s+(?P<ahead_name>\w+)\s*;)'
    r'|(?P<defined>(?<![\w])(?P<def_lead>enum\s+)?(?:struct|class)\s+(?P<def_name>\w+(?:::\w+)*)'
    r'(?:\s+final)?\s*(?::[^;{()]*)?\{)'
    r'|(?P<open>\{)|(?P<close>\})')


def unit_of(path):
    return os.path.splitext(path)[0]


def scan_types(text):
    """The types a file defines and those it declares ahead, each by its name
    qualified with the namespaces and classes around it. Types in an
    anonymous namespace are the file's own and left out."""
    defined, ahead = set(), set()
    scopes = []  # per open brace: a namespace's or a class's name ("" anonymous), or None
    for match in TOKEN.finditer(NOISE.sub(" ", text)):
        names = [scope for scope in scopes if scope is not None]
        hidden = "" in names

        def qualified(name):
            return "::".join(names + [name])

        if match.group("namespace"):
            scopes.append(match.group("ns"))
        elif match.group("ahead"):
            if not match.group("ahead_lead") and not hidden:
                ahead.add(qualified(match.group("ahead_name")))
        elif match.group("defined"):
            name = match.group("def_name")
            if not match.group("def_lead") and not hidden:
                defined.add(qualified(name))
            scopes.append(name)
        elif match.group("open"):
            scopes.append(None)
        elif match.group("close") and scopes:
            scopes.pop()
    return defined, ahead


def read_graph(root):
    edges = {}
    definers = {}  # qualified type name -> units that define it
    declared_ahead = {}  # unit -> qualified names it declares ahead
    for folder, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            unit = unit_of(rel)
            targets = edges.setdefault(unit, set())
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for line in text.splitlines():
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), included))
                for candidate in (included, beside):
                    if os.path.exists(os.path.join(root, candidate)):
                        if unit_of(candidate) != unit:
                            targets.add(unit_of(candidate))
                        break
            defined, ahead = scan_types(text)
            for type_name in defined:
                definers.setdefault(type_name, set()).add(unit)
            declared_ahead.setdefault(unit, set()).update(ahead)
    for unit, names in declared_ahead.items():
        for type_name in names:
            for definer in definers.get(type_name, ()):
                if definer != unit:
                    edges[unit].add(definer)
    return edges


def cycles(edges):
    """Strongly connected groups of more than one unit (Tarjan, iterative)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return groups


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = cycles(read_graph(root))
    for group in found:
        print("include cycle: " + " <-> ".join(group))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
