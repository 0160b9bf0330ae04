#!/usr/bin/env python3
"""The comparison of README.md's commented answers with what the commands
print (answers.py): what a comment may show, and that a difference fails."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import answers  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answers.py")


def diffs(comment, actual):
    return answers.differences(answers.parse_comment(comment), actual)


class Comparison(unittest.TestCase):
    def test_shown_values_are_compared(self):
        cases = [
            # comment, answer, differences expected
            ('{"a":1,"b":"x"}', {"a": 1, "b": "x"}, 0),
            ('{"a":1,"b":"x"}', {"a": 2, "b": "x"}, 1),
            ('{"a":1,"b":"x"}', {"a": 1}, 1),                    # a member missing
            ('{"a":1}', {"a": 1, "b": "x"}, 1),                  # a member not shown
            ('{"a":1,\u2026}', {"a": 1, "b": "x"}, 0),
            ('{\u2026,"b":"x"}', {"a": 1, "b": "x"}, 0),
            ('{"b":"x","a":1}', {"a": 1, "b": "x"}, 1),          # shown in another order
            ('{"a":null}', {"a": 0}, 1),
            ('{"a":true}', {"a": 1}, 1),                         # a boolean is no number
            ('{"stored": true}', {"stored": True}, 0),           # spacing is free
            ('[{"s":"TERM"}]', [{"s": "TERM"}], 0),
            ('[{"s":15}]', [{"s": "TERM"}], 1),
            ('[1,\u2026]', [1, 2, 3], 0),
            ('[1]', [1, 2], 1),
            ('[1,2,\u2026]', [1], 1),
            ('{"e":"chunk upload failed: denied\u2026"}', {"e": "chunk upload failed: denied"}, 0),
            ('{"e":"chunk upload failed: denied\u2026"}', {"e": "chunk upload failed: rejected"}, 1),
            ('{"c":"\u2026/connect.json"}', {"c": "/root/x/connect.json"}, 0),
            ('{"c":"\u2026/connect.json"}', {"c": "/root/x/connect.json.tmp"}, 1),
            ('{"ms":<ms>}', {"ms": 12}, 0),
            ('{"ms":<ms>}', {"ms": -1}, 1),
            ('{"ms":<ms>}', {"ms": "12"}, 1),
            ('[<sha256>]', ["ab" * 32], 0),
            ('[<sha256>]', ["AB" * 32], 1),
            ('{"t":<timestamp>}', {"t": "2026-01-02T03:04:05.123456Z"}, 0),
            ('{"t":<timestamp>}', {"t": "2026-01-02T03:04:05Z"}, 1),
            ('{"e":<unix-ms>}', {"e": 5}, 1),                    # not a time of this run
            ('{"a":1} and prose after it', {"a": 1}, 0),
        ]
        for comment, actual, expected in cases:
            with self.subTest(comment=comment, actual=actual):
                self.assertEqual(len(diffs(comment, actual)), expected, diffs(comment, actual))

    def test_a_comment_that_cannot_be_read_is_refused(self):
        for comment in ['{"a":<nonsense>}', '{"a":1', '[\u2026,1]', '{"a" 1}', '{a:1}']:
            with self.subTest(comment=comment):
                with self.assertRaises(answers.ParseError):
                    answers.parse_comment(comment)

    def test_only_a_comment_outside_quotes_that_opens_a_value_shows_an_answer(self):
        cases = [
            ('radu task list   # [{"id":"a"}]', '[{"id":"a"}]'),
            ("radu x   # SIGTERM, then SIGKILL", None),
            ("echo '# {\"a\":1}'", None),
            ('echo "a # {b}"', None),
            ("echo a#{b}", None),
            ('curl -d \'{"x": 1}\' u   # {"accepted":[null]}', '{"accepted":[null]}'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(answers.answer_comment(line), expected)


README = """# x

## Worked examples

```sh
echo '{"a":1,"b":[2,3]}'   # {"a":1,"b":[2,\u2026]}
printf 'x \\
y\\n'
cat <<EOF
# {"a":2} is no comment here
EOF
printf '{"a":%s}' 7   # {"a":SHOWN}
```

## Next
"""


class Run(unittest.TestCase):
    """extract, then check, on the output of the extracted script."""

    def run_readme(self, shown):
        with tempfile.TemporaryDirectory() as d:
            readme = os.path.join(d, "README.md")
            with open(readme, "w", encoding="utf-8") as f:
                f.write(README.replace("SHOWN", shown))
            script, found = os.path.join(d, "blocks.sh"), os.path.join(d, "answers.json")
            counts = subprocess.run([sys.executable, SCRIPT, "extract", readme, script, found],
                                    capture_output=True, text=True, check=True).stdout
            self.assertEqual(counts.split(), ["1", "2"])
            output = os.path.join(d, "out")
            with open(output, "w") as out:
                subprocess.run(["bash", "-e", script], stdout=out, check=True)
            return subprocess.run([sys.executable, SCRIPT, "check", found, output],
                                  capture_output=True, text=True)

    def test_answers_as_shown_pass(self):
        checked = self.run_readme("7")
        self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_an_answer_that_differs_fails_naming_the_command(self):
        checked = self.run_readme("8")
        self.assertEqual(checked.returncode, 1)
        self.assertIn("printf '{\"a\":%s}' 7", checked.stdout)
        self.assertIn('answer.a: 7, the comment shows 8', checked.stdout)


if __name__ == "__main__":
    unittest.main()
