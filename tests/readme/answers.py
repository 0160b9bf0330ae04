#!/usr/bin/env python3
"""The answers that README.md's worked examples show, compared with what the
commands print.

A command line of a `sh` block whose comment begins with "{" or "[" shows
the command's answer: the first line it prints, as JSON, and the comment
holds only what the answer holds. In the comment:

  ...                   (the character U+2026) as an object member: the object
                        has further members not shown; as the last element of
                        an array: further elements follow
  "text ... text"       within a string: any text at that place
  <name>                a value that varies per run, of the kind that
                        PLACEHOLDERS below names
  prose                 after the value, the rest of the comment is prose

Shown members must stand in the answer in the order shown. Without "..." an
object has exactly the members shown and an array the elements shown.

  answers.py extract <README.md> <blocks.sh> <answers.json>
      writes the `sh` blocks of the "Worked examples" section as one script,
      each commented command framed by marker lines on standard output, and
      the answers the comments show
  answers.py check <answers.json> <output>
      compares each command's first line of output, between its markers, with
      its comment; prints every difference and exits 1 when there is one
"""

import json
import re
import sys
import time

ELLIPSIS = "\u2026"
BEGIN = "@@readme-answer"
END = "@@readme-end"


def _timestamp(v):
    return isinstance(v, str) and re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", v) is not None


def _integer(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _unix_ms(v):
    # A time of this run: within a day of the comparison.
    return _integer(v) and abs(v - time.time() * 1000) < 86400 * 1000


PLACEHOLDERS = {
    "timestamp": ("a log line's UTC time with six fractional digits", _timestamp),
    "unix-ms": ("milliseconds since the epoch, of this run", _unix_ms),
    "ms": ("a duration in whole milliseconds", lambda v: _integer(v) and v >= 0),
    "bytes": ("a positive byte count", lambda v: _integer(v) and v > 0),
    "sha256": ("64 lower-case hex digits",
               lambda v: isinstance(v, str) and re.fullmatch(r"[0-9a-f]{64}", v) is not None),
    "pid": ("a process id", lambda v: _integer(v) and v > 1),
}


class More:
    """The ellipsis: members or elements that are not shown."""


class Placeholder:
    def __init__(self, name):
        self.name = name


class Pattern:
    """A string with ellipses: each stands for any text."""

    def __init__(self, text):
        self.text = text
        parts = [re.escape(p) for p in text.split(ELLIPSIS)]
        self.regex = re.compile(".*".join(parts), re.DOTALL)


class Shown:
    """An object as a comment shows it: members in order, maybe more."""

    def __init__(self, members, more):
        self.members = members
        self.more = more


class ShownList:
    def __init__(self, items, more):
        self.items = items
        self.more = more


class ParseError(Exception):
    pass


class CommentParser:
    """Reads the JSON-ish value at the start of a comment."""

    def __init__(self, text):
        self.text = text
        self.pos = 0

    def fail(self, what):
        raise ParseError(f"{what} at character {self.pos + 1} of: {self.text}")

    def space(self):
        while self.pos < len(self.text) and self.text[self.pos] in " \t":
            self.pos += 1

    def peek(self):
        self.space()
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def expect(self, c):
        if self.peek() != c:
            self.fail(f"expected {c!r}")
        self.pos += 1

    def value(self):
        c = self.peek()
        if c == "{":
            return self.object()
        if c == "[":
            return self.array()
        if c == '"':
            s = self.string()
            return Pattern(s) if ELLIPSIS in s else s
        if c == "<":
            end = self.text.find(">", self.pos)
            if end < 0:
                self.fail("unclosed placeholder")
            name = self.text[self.pos + 1:end]
            if name not in PLACEHOLDERS:
                self.fail(f"unknown placeholder <{name}> (known: "
                          + ", ".join(f"<{n}>" for n in PLACEHOLDERS) + ")")
            self.pos = end + 1
            return Placeholder(name)
        m = re.compile(r"-?\d+(\.\d+)?([eE][-+]?\d+)?|true|false|null").match(self.text, self.pos)
        if not m:
            self.fail("expected a value")
        self.pos = m.end()
        return json.loads(m.group(0))

    def string(self):
        m = re.compile(r'"(?:[^"\\]|\\.)*"').match(self.text, self.pos)
        if not m:
            self.fail("unclosed string")
        self.pos = m.end()
        return json.loads(m.group(0))

    def object(self):
        self.expect("{")
        members, more = [], False
        if self.peek() == "}":
            self.pos += 1
            return Shown(members, more)
        while True:
            if self.peek() == ELLIPSIS:
                self.pos += 1
                more = True
            else:
                if self.peek() != '"':
                    self.fail("expected a key")
                key = self.string()
                self.expect(":")
                members.append((key, self.value()))
            c = self.peek()
            self.pos += 1
            if c == "}":
                return Shown(members, more)
            if c != ",":
                self.fail("expected ',' or '}'")

    def array(self):
        self.expect("[")
        items, more = [], False
        if self.peek() == "]":
            self.pos += 1
            return ShownList(items, more)
        while True:
            if more:
                self.fail("'\u2026' stands only at the end of a list")
            if self.peek() == ELLIPSIS:
                self.pos += 1
                more = True
            else:
                items.append(self.value())
            c = self.peek()
            self.pos += 1
            if c == "]":
                return ShownList(items, more)
            if c != ",":
                self.fail("expected ',' or ']'")


def parse_comment(text):
    return CommentParser(text).value()


def differences(shown, actual, where="answer"):
    """What in `actual` differs from what the comment shows."""
    if isinstance(shown, Placeholder):
        what, ok = PLACEHOLDERS[shown.name]
        return [] if ok(actual) else [f"{where}: {json.dumps(actual)} is not {what}"]
    if isinstance(shown, Pattern):
        if isinstance(actual, str) and shown.regex.fullmatch(actual):
            return []
        return [f"{where}: {json.dumps(actual)} does not read {json.dumps(shown.text)}"]
    if isinstance(shown, Shown):
        if not isinstance(actual, dict):
            return [f"{where}: {json.dumps(actual)} is not an object"]
        out = []
        keys = list(actual)
        last = -1
        for key, value in shown.members:
            if key not in actual:
                out.append(f"{where}: no member {json.dumps(key)}")
                continue
            if keys.index(key) < last:
                out.append(f"{where}: member {json.dumps(key)} stands before the one shown before it")
            last = keys.index(key)
            out += differences(value, actual[key], f"{where}.{key}")
        if not shown.more:
            extra = [k for k in keys if k not in dict(shown.members)]
            if extra:
                out.append(f"{where}: members not shown: {', '.join(extra)}")
        return out
    if isinstance(shown, ShownList):
        if not isinstance(actual, list):
            return [f"{where}: {json.dumps(actual)} is not a list"]
        if len(actual) < len(shown.items) or (not shown.more and len(actual) != len(shown.items)):
            return [f"{where}: {len(actual)} elements, the comment shows {len(shown.items)}"
                    + (" and more" if shown.more else "")]
        out = []
        for i, item in enumerate(shown.items):
            out += differences(item, actual[i], f"{where}[{i}]")
        return out
    same = type(shown) is type(actual) and shown == actual
    return [] if same else [f"{where}: {json.dumps(actual)}, the comment shows {json.dumps(shown)}"]


# ---- Reading the README ----------------------------------------------------------------------


def answer_comment(line):
    """The text of the line's comment when it shows an answer, else None. A
    comment begins at a "#" outside quotes after white space."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and quote == '"':
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "\\":
            i += 1
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            text = line[i + 1:].strip()
            return text if text[:1] in ("{", "[") else None
        i += 1
    return None


HEREDOC = re.compile(r"<<-?\s*'?\"?([A-Za-z_][A-Za-z_0-9]*)")


def example_blocks(readme):
    blocks, block, inside = [], None, False
    for line in readme.splitlines():
        if line.startswith("## "):
            inside = line == "## Worked examples"
        if not inside:
            continue
        if block is None and line == "```sh":
            block = []
        elif block is not None and line == "```":
            blocks.append(block)
            block = None
        elif block is not None:
            block.append(line)
    return blocks


def extract(readme_path, script_path, answers_path):
    with open(readme_path, encoding="utf-8") as f:
        blocks = example_blocks(f.read())
    script, answers = [], []
    for block in blocks:
        command_start = None  # where the current command began in `script`
        heredoc = None
        continued = False
        for line in block:
            if heredoc is not None:
                script.append(line)
                if line == heredoc:
                    heredoc = None
                continue
            if not continued:
                command_start = len(script)
            script.append(line)
            m = HEREDOC.search(line)
            if m:
                heredoc = m.group(1)
            continued = line.endswith("\\")
            comment = answer_comment(line)
            if comment is None or continued:
                continue
            try:
                parse_comment(comment)
            except ParseError as e:
                sys.exit(f"README.md: the comment of `{line.strip()}`: {e}")
            n = len(answers)
            command = "\n".join(script[command_start:])
            answers.append({"command": command, "comment": comment})
            script.insert(command_start, f"echo '{BEGIN} {n}'")
            script.append(f"printf '\\n{END} {n}\\n'")
        script.append("")
    with open(script_path, "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")
    with open(answers_path, "w", encoding="utf-8") as f:
        json.dump({"blocks": len(blocks), "answers": answers}, f, ensure_ascii=False, indent=1)
    return len(blocks), len(answers)


def check(answers_path, output_path):
    with open(answers_path, encoding="utf-8") as f:
        answers = json.load(f)["answers"]
    with open(output_path, encoding="utf-8", errors="replace") as f:
        output = f.read()
    failed = 0
    for n, answer in enumerate(answers):
        begin = output.find(f"{BEGIN} {n}\n")
        end = output.find(f"{END} {n}\n", begin)
        problems = []
        if begin < 0 or end < 0:
            problems.append("the command's output was not found")
        else:
            lines = [l for l in output[begin:end].splitlines()[1:] if l.strip()]
            try:
                actual = json.loads(lines[0]) if lines else None
            except ValueError:
                actual = None
            if actual is None:
                problems.append("the command printed no JSON line")
            else:
                problems = differences(parse_comment(answer["comment"]), actual)
        if problems:
            failed += 1
            print(f"the comment of\n  {answer['command']}\nshows\n  {answer['comment']}")
            if begin >= 0 and end >= 0:
                print("but the command printed\n  " + "\n  ".join(
                    output[begin:end].splitlines()[1:]))
            for p in problems:
                print(f"  - {p}")
    if failed:
        sys.exit(1)
    print(f"README answers: all {len(answers)} as their comments show")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "extract":
        blocks, answers = extract(*sys.argv[2:])
        print(f"{blocks} {answers}")
    elif len(sys.argv) == 4 and sys.argv[1] == "check":
        check(*sys.argv[2:])
    else:
        sys.exit(__doc__)
