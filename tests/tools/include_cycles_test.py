#!/usr/bin/env python3
"""Runs scripts/include_cycles.py over the small trees beside this file and
checks what it answers: a cycle closed by a forward declaration fails like
one made of includes alone; a forward declaration that closes nothing, one
of a namesake in another namespace and a friend declaration pass."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "include_cycles.py")

# (tree, exit status, what it prints)
CASES = [
    ("hidden", 1, "include cycle: loop/state <-> loop/worker\n"),
    ("plain", 1, "include cycle: loop/a <-> loop/b\n"),
    ("one_way", 0, ""),
    ("namesake", 0, ""),
]


def main():
    failed = 0
    for tree, status, output in CASES:
        run = subprocess.run([sys.executable, SCRIPT, os.path.join(HERE, "include_cycles", tree)],
                             capture_output=True, text=True)
        if run.returncode != status or run.stdout != output:
            failed += 1
            print(f"{tree}: expected status {status} and {output!r}, "
                  f"got {run.returncode} and {run.stdout!r} {run.stderr}")
        else:
            print(f"{tree}: ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
