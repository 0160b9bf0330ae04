#!/usr/bin/env python3
"""Runs scripts/co_await_check.py over small sources and checks what it
answers: a co_await that is an operand of ?:, && or || fails, with its line;
one beside such an operator but not an operand of it passes."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "co_await_check.py")

# (source, the lines reported)
CASES = [
    ("Status laid = ended ? co_await run(f) : Status{};\n", [1]),
    ("x = c ? y\n  : co_await f();\n", [2]),
    ("if (!answer && co_await cancelled()) throw_aborted();\n", [1]),
    ("void g() {\n  if (a ||\n      co_await f()) return;\n}\n", [3]),
    ("call(c ? co_await a() : b);\n", [1]),
    ("if (a && b) co_await x();\n", []),
    ("auto&& v = co_await f(a ? b : c);\n", []),
    ("switch (k) {\n  case K::A: co_await a(); break;\n}\n", []),
    ("for (const auto& e : co_await list()) use(e);\n", []),
    ("// c ? co_await f() : x\nlog(\"a && co_await b\");\n", []),
    ("bool ok = co_await f();\nif (a && ok) co_return;\n", []),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (source, lines) in enumerate(CASES):
            path = os.path.join(tmp, f"case{i}.cpp")
            with open(path, "w") as f:
                f.write(source)
            run = subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)
            want = "".join(f"{path}:{n}: co_await inside a conditional expression\n"
                           for n in lines)
            if run.returncode != (1 if lines else 0) or run.stdout != want:
                failed += 1
                print(f"case {i} {source!r}: expected {want!r}, "
                      f"got {run.returncode} and {run.stdout!r} {run.stderr}")
    # The project's own sources hold none.
    run = subprocess.run([sys.executable, SCRIPT, os.path.join(HERE, "..", "..", "src")],
                         capture_output=True, text=True)
    if run.returncode != 0:
        failed += 1
        print(run.stdout, run.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
