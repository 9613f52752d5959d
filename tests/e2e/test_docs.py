"""The project's Markdown files render as written: every code fence is
closed by a fence of its own (a closing fence with text after it does not
close, and the rest of the file would be one code block)."""

import os
import re
import unittest

import harness

SKIP_DIRS = {".git", "node_modules"}
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")


def markdown_files():
    for folder, dirs, files in os.walk(harness.REPO):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def fence_problems(text):
    """What is wrong with the code fences of a Markdown text (CommonMark's
    rules: a fence closes with the same character, at least as long, and
    nothing but spaces after it)."""
    problems = []
    open_fence = None  # (line number, fence characters)
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if not m:
            continue
        fence, rest = m.group(2), m.group(3)
        if open_fence is None:
            if fence[0] == "`" and "`" in rest:
                continue  # inline code, not a fence
            open_fence = (number, fence)
        elif fence[0] == open_fence[1][0] and len(fence) >= len(open_fence[1]):
            if rest.strip():
                problems.append("line %d: text after a closing fence (%r): the block of line %d stays open"
                                % (number, rest.strip()[:40], open_fence[0]))
            else:
                open_fence = None
    if open_fence:
        problems.append("line %d: code block never closed" % open_fence[0])
    return problems


class DocsTest(unittest.TestCase):
    def test_the_check_finds_an_unclosed_fence(self):
        cases = (("```sh\nls\n```\ntext\n", []),
                 ("````\n```\nnested\n```\n````\n", []),
                 ("~~~\ncode\n~~~\n", []),
                 ("```sh\nls\n``` and then text\n## Heading\n", ["text after a closing fence",
                                                                  "never closed"]),
                 ("```\ncode\n", ["never closed"]),
                 ("use ```inline``` code\n", []))
        for text, expected in cases:
            with self.subTest(text=text):
                problems = fence_problems(text)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, part in zip(problems, expected):
                    self.assertIn(part, problem)

    def test_every_markdown_file_closes_its_code_blocks(self):
        files = list(markdown_files())
        self.assertIn(os.path.join(harness.REPO, "README.md"), files)
        for path in files:
            with self.subTest(path=os.path.relpath(path, harness.REPO)):
                with open(path, encoding="utf-8") as f:
                    self.assertEqual(fence_problems(f.read()), [])


if __name__ == "__main__":
    unittest.main()
