"""scripts/setup's changes to the machine, on scratch files: root's subordinate ids, added only
where root has none and never joined to another line, and the policy-rc.d that holds services
back during the installs, taken only where the machine has none of its own."""
import os
import subprocess
import tempfile
import unittest

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                   "setup-lib.sh")


def step(*args, check=True):
    """Runs one step of the library in sh, with args as its positional parameters; its status."""
    return subprocess.run(["sh", "-c", '. "$0"; "$@"', LIB, *args], check=check).returncode


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


class RootIds(Scratch):
    CASES = [
        # (name, subuid before, subgid before, subuid after, subgid after)
        ("none", None, None, "root:100000:65536\n", "root:100000:65536\n"),
        ("after the first user", "alice:100000:65536\n", "alice:100000:65536\n",
         "alice:100000:65536\nroot:165536:65536\n", "alice:100000:65536\nroot:165536:65536\n"),
        ("a range held in either file", "", "bob:100000:70000\n",
         "root:231072:65536\n", "bob:100000:70000\nroot:231072:65536\n"),
        ("a last line without its newline", "daemon:100000:65536", "daemon:100000:65536",
         "daemon:100000:65536\nroot:165536:65536\n", "daemon:100000:65536\nroot:165536:65536\n"),
        ("root by name", "root:300000:65536\n", "root:300000:65536\n",
         "root:300000:65536\n", "root:300000:65536\n"),
        ("root by number", "0:100000:65536\n", "0:100000:65536\n",
         "0:100000:65536\n", "0:100000:65536\n"),
        ("root in one file alone", "root:100000:65536\n", "",
         "root:100000:65536\n", "root:165536:65536\n"),
    ]

    def test_cases(self):
        for name, uid, gid, uid_after, gid_after in self.CASES:
            with self.subTest(name):
                for file, text in (("subuid", uid), ("subgid", gid)):
                    if os.path.exists(self.path(file)):
                        os.remove(self.path(file))
                    if text is not None:
                        self.write(file, text)
                step("root_ids", self.path("subuid"), self.path("subgid"))
                self.assertEqual((self.read("subuid"), self.read("subgid")), (uid_after, gid_after))


class Policy(Scratch):
    def claim(self):
        return step("claim_policy", self.path("policy-rc.d"), check=False)

    def test_none_is_ours_for_the_installs_alone(self):
        self.assertEqual(self.claim(), 0)
        self.assertIn("exit 101", self.read("policy-rc.d"))
        self.assertTrue(os.access(self.path("policy-rc.d"), os.X_OK))
        step("release_policy", self.path("policy-rc.d"))
        self.assertFalse(os.path.lexists(self.path("policy-rc.d")))

    def test_one_left_by_an_interrupted_run_is_ours(self):
        self.assertEqual(self.claim(), 0)
        self.assertEqual(self.claim(), 0)
        step("release_policy", self.path("policy-rc.d"))
        self.assertFalse(os.path.lexists(self.path("policy-rc.d")))

    def test_the_machines_own_is_left_alone(self):
        for name, make in (
                ("a file", lambda p: self.write("policy-rc.d", "#!/bin/sh\nexit 0\n")),
                ("a symlink", lambda p: os.symlink("/bin/true", p)),
                ("a dangling symlink", lambda p: os.symlink(self.path("gone"), p))):
            with self.subTest(name):
                p = self.path("policy-rc.d")
                if os.path.lexists(p):
                    os.remove(p)
                make(p)
                before = os.readlink(p) if os.path.islink(p) else self.read("policy-rc.d")
                self.assertNotEqual(self.claim(), 0)
                step("release_policy", p)
                self.assertTrue(os.path.lexists(p))
                self.assertEqual(os.readlink(p) if os.path.islink(p) else self.read("policy-rc.d"),
                                 before)
                self.assertFalse(os.path.lexists(p + ".orlix"))


if __name__ == "__main__":
    unittest.main()
