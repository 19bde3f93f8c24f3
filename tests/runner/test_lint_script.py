"""scripts/lint over a copy of the tree with one finding planted for each of its tools: the
formatting, clang-tidy, cppcheck, and the manual page's mandoc and groff (whose warnings it must
take as failures: groff ends 0 whatever it says). The copy as it is passes."""
import os
import shutil
import subprocess
import tempfile
import unittest

import scripts

SOURCE = "src/platform/rt_text.cpp"
PAGE = "man/orlix.1"
# (name, file, text appended, what the run says of it)
FINDINGS = [
    ("format", SOURCE, "int lint_probe;   \n", "code should be clang-formatted"),
    ("clang-tidy", SOURCE, "\nvoid lint_probe(int *p)\n{\n    *p = 1;\n    return;\n}\n",
     "readability-redundant-control-flow"),
    ("cppcheck", SOURCE, "\nint lint_probe(int x)\n{\n    int unused = x;\n    return 0;\n}\n",
     "unreadVariable"),
    ("mandoc", PAGE, "a line that ends in a blank \n", "whitespace at end of input line"),
    ("groff", PAGE, "x" * 100 + "\n", "can't break line"),
]


class Lint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.tree = os.path.join(cls.dir, "tree")
        scripts.copy_tree(cls.tree)
        subprocess.run(["git", "init", "-q", cls.tree], check=True)
        subprocess.run(["git", "-C", cls.tree, "add", "-A"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def lint(self):
        return subprocess.run([os.path.join(self.tree, "scripts", "lint"),
                               os.path.join(self.dir, "build")], capture_output=True, text=True)

    def test_the_tree_passes(self):
        r = self.lint()
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1:]), (0, ["lint: clean"]),
                         r.stdout + r.stderr)

    def test_each_tools_finding_fails_the_run(self):
        for name, relative, text, said in FINDINGS:
            with self.subTest(name):
                path = os.path.join(self.tree, relative)
                with open(path) as f:
                    kept = f.read()
                with open(path, "a") as f:
                    f.write(text)
                try:
                    r = self.lint()
                finally:
                    with open(path, "w") as f:
                        f.write(kept)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(said, r.stdout + r.stderr)
                self.assertNotIn("lint: clean", r.stdout)


if __name__ == "__main__":
    unittest.main()
