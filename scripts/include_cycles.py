#!/usr/bin/env python3
"""Lists the include cycles between units of a source tree and exits 1 if any.

A unit is a header and its source counted as one (src/agent/ledger.hpp and
src/agent/ledger.cpp are the unit agent/ledger), so a cycle here means two
components that cannot be understood, or built, one before the other.

    scripts/include_cycles.py [SRC_DIR]     (default: src beside this script)
"""
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    return os.path.splitext(path)[0]


def read_graph(root):
    edges = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            unit = unit_of(rel)
            targets = edges.setdefault(unit, set())
            with open(path, encoding="utf-8", errors="replace") as source:
                for line in source:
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
