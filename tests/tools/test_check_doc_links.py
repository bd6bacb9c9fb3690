"""scripts/check-doc-links against small trees: it passes links that resolve as GitHub resolves
them, and fails each way a relative link or an #anchor can break, naming the file, the line and
the link."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-doc-links")

DOCS = {
    "README.md": "# Title\n\nSee [installing](docs/installing.md) and [its step](docs/installing.md#2-build-and-install).\n",
    "docs/installing.md": (
        "# Installing\n\n"
        "## 2. Build and install\n\n"
        "## `events_log_prepare` (the preparer), step 3!\n\n"
        "## Measured\n\n"
        "## Measured\n\n"
        "## Starting at the files' end\n\n"
        "## Upgrading: [from source](#installing)\n\n"
        "```\n# not a heading\n[not a link](#nowhere)\n```\n\n"
        "Links: [a](#events_log_prepare-the-preparer-step-3), [b](#measured-1), [c](#starting-at-the-files-end),\n"
        "[d](#upgrading-from-source), [back](../README.md#title), [out](https://example.org/#x),\n"
        "[the page](../man/page.7), `[code](#nowhere)`, [over two\nlines](#measured).\n"
    ),
    "man/page.7": ".TH PAGE 7\n",
}


def run(changes):
    root = tempfile.mkdtemp(prefix="check-doc-links-")
    try:
        for rel, text in dict(DOCS, **changes).items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout
    finally:
        shutil.rmtree(root)


class CheckDocLinksTest(unittest.TestCase):
    def test_links_that_resolve_as_github_resolves_them_pass(self):
        self.assertEqual(run({}), (0, ""))

    def test_each_broken_link_fails_naming_file_line_and_link(self):
        cases = {
            "a missing file": ("docs/new.md", "# New\n\nSee [gone](gone.md).\n",
                               "docs/new.md:3: gone.md: no such file"),
            "an anchor of no heading in the same file": (
                "docs/new.md", "# New\n\n## Other\n\n[x](#othr)\n", "docs/new.md:5: #othr: no heading"),
            "an anchor of no heading in another file": (
                "docs/new.md", "# New\n\n[x](installing.md#measured-2)\n", "docs/new.md:3: installing.md#measured-2: no heading"),
            "an anchor kept in capitals": (
                "docs/new.md", "# New\n\n[x](installing.md#Measured)\n", "installing.md#Measured: no heading"),
            "punctuation kept in the anchor": (
                "docs/new.md", "# New\n\n[x](installing.md#2.-build-and-install)\n", "no heading"),
            "an anchor into a file that is not Markdown": (
                "docs/new.md", "# New\n\n[x](../man/page.7#options)\n", "not Markdown"),
            "a link text over two lines": (
                "docs/new.md", "# New\n\n[one\ntwo](#three)\n", "docs/new.md:3: #three: no heading"),
            "a heading inside a code block": (
                "docs/new.md", "# New\n\n```\n## Fenced\n```\n\n[x](#fenced)\n", "#fenced: no heading"),
            "a link out of the tree": (
                "docs/new.md", "# New\n\n[x](../../../../../../etc/passwd)\n", "outside the source tree"),
            "a missing README": ("README.md", None, "README.md: missing"),
        }
        for name, (rel, text, expected) in cases.items():
            with self.subTest(name):
                if text is None:
                    code, out = run_without(rel)
                else:
                    code, out = run({rel: text})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


def run_without(rel):
    root = tempfile.mkdtemp(prefix="check-doc-links-")
    try:
        for name, text in DOCS.items():
            if name == rel:
                continue
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
