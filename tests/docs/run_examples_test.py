"""The examples runner's own checks: that its markup is read as documented, that shown
output is matched strictly but for its placeholders, and that a failing, misprinting or
leftover-leaving example fails."""

import os
import pathlib
import pwd
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_examples  # noqa: E402


def markdown(text):
    return textwrap.dedent(text).replace("'''", "```")


class Markup(unittest.TestCase):
    def test_examples_and_their_output_are_found(self):
        found = run_examples.examples_in("a.md", markdown("""\
            Text, then a block that is no example:

            '''sh
            rm -rf /
            '''

            '''sh example root
            echo hi
            '''

            '''text output
            hi
            '''

            '''python example
            print(1)
            '''
            """))
        self.assertEqual([(e.line, e.language, e.code, e.needs_root, e.output) for e in found],
                         [(7, "sh", "echo hi\n", True, "hi\n"),
                          (15, "python", "print(1)\n", False, None)])

    def test_markup_that_cannot_be_taken_is_refused(self):
        cases = {
            "an unknown word": "'''sh example roots\ntrue\n'''\n",
            "an unknown language": "'''bash example\ntrue\n'''\n",
            "a block never closed": "'''sh example\ntrue\n",
            "output after no example": "'''sh\ntrue\n'''\n\n'''text output\nx\n'''\n",
            "output after text": "'''sh example\ntrue\n'''\nthen\n'''text output\nx\n'''\n",
            "two outputs": "'''sh example\ntrue\n'''\n'''text output\nx\n'''\n"
                           "'''text output\nx\n'''\n",
            "output marked otherwise": "'''sh example\ntrue\n'''\n'''console output\nx\n'''\n",
        }
        for name, text in cases.items():
            with self.subTest(name), self.assertRaises(run_examples.MarkupError):
                run_examples.examples_in("a.md", markdown(text))


class Matching(unittest.TestCase):
    def test_shown_output_against_printed(self):
        cases = [
            ("a\nb\n", "a\nb\n", True),
            ("a\nb\n", "a  \nb\n\n", True),  # trailing blanks and blank lines
            ("a\nb\n", "a\n", False),
            ("a\n", "a\nb\n", False),
            ("a\nb\n", "a\nc\n", False),
            ("size: [...] bytes\n", "size: 512 bytes\n", True),
            ("size: [...] bytes\n", "size: 512\nbytes\n", False),  # within a line only
            ("[...]\nend\n", "end\n", True),
            ("[...]\nend\n", "one\ntwo\nend\n", True),
            ("start\n[...]\nend\n", "start\nend\nmore\n", False),
            ("a.b\n", "axb\n", False),  # the rest is taken literally
        ]
        for shown, printed, matches in cases:
            with self.subTest(shown=shown, printed=printed):
                self.assertEqual(run_examples.output_matches(shown, printed), matches)


class Running(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        samples = pathlib.Path(self.dir.name, "samples")
        samples.mkdir()
        (samples / "a.txt").write_text("sample\n")
        samples.chmod(0o755)
        pathlib.Path(self.dir.name).chmod(0o755)
        self.setting = run_examples.Setting(tool_dir=self.dir.name, samples=str(samples))
        self.user = pwd.getpwuid(os.geteuid())

    def run_example(self, code, output=None, language="sh"):
        example = run_examples.Example("a.md", 1, language, code, output=output)
        return run_examples.run(example, self.setting, self.user)

    def test_an_example_that_prints_what_is_shown_passes(self):
        self.assertEqual(self.run_example("cat samples/a.txt\necho $HOME >&2\n",
                                          "sample\n/tmp/zel-docs-example-[...]\n"), [])
        self.assertEqual(self.run_example("print(open('samples/a.txt').read())\n", "sample\n",
                                          language="python"), [])

    def test_a_failing_line_fails_the_example(self):
        failures = self.run_example("false\necho after\n")
        self.assertEqual(len(failures), 1)
        self.assertIn("exit code 1", failures[0])
        self.assertNotIn("after", failures[0])

    def test_a_failing_pipe_fails_the_example(self):
        self.assertIn("exit code 1", self.run_example("false | cat\n")[0])

    def test_other_output_fails_the_example(self):
        failures = self.run_example("echo other\n", "sample\n")
        self.assertEqual(len(failures), 1)
        self.assertIn("+other", failures[0])

    def test_a_process_left_running_is_ended_and_fails_the_example(self):
        # However it got away: its parent gone, in a session of its own, without the
        # example's environment, its output elsewhere.
        cases = {
            "in the background": "sleep 300 &\necho $! > sleep.pid\n",
            "its parent ended": "(sleep 300 > /dev/null 2>&1 &)\n",
            "a session of its own": "setsid sleep 300 > /dev/null 2>&1 &\n",
            "its environment cleared": "env -i sleep 300 > /dev/null 2>&1 &\n",
            "its environment cleared, its output open": "(exec -c sleep 300) &\n",
        }
        for name, code in cases.items():
            with self.subTest(name):
                failures = self.run_example(code)
                self.assertEqual(len(failures), 1, failures)
                self.assertRegex(failures[0], r"^left sleep \(PID \d+\) running$")
                pid = int(failures[0].split("PID ")[1].split(")")[0])
                self.assertTrue(ended(pid), f"PID {pid} still runs")


def ended(pid):
    """Whether the process is gone or a zombie, waiting up to 5 s for its end."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return True
        if state == "Z":
            return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
