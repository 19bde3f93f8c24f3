"""scripts/setup's changes to the machine, on scratch files: root's subordinate ids, added only
where root has none and never joined to another line, and the policy-rc.d that holds services
back during the installs, taken only where the machine has none of its own; its lock, which
keeps a second run waiting, and the number of jobs it runs at once."""
import os
import subprocess
import tempfile
import time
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


class OneAtATime(Scratch):
    def test_a_second_run_says_so_and_waits_for_the_first(self):
        lock = self.path("opt/.setup.lock")
        first = subprocess.Popen(["sh", "-c", '. "$0"; one_at_a_time "$1"; : >"$2"; sleep 2; : >"$3"',
                                  LIB, lock, self.path("began"), self.path("ended")])
        while not os.path.exists(self.path("began")):
            time.sleep(0.05)
        second = subprocess.run(
            ["sh", "-c", '. "$0"; one_at_a_time "$1"; [ -e "$2" ] && echo after || echo early',
             LIB, lock, self.path("ended")], capture_output=True, text=True, timeout=30, check=True)
        first.wait()
        self.assertIn("another scripts/setup runs", second.stderr)
        self.assertEqual(second.stdout, "after\n")

    def test_a_lone_run_says_nothing(self):
        run = subprocess.run(["sh", "-c", '. "$0"; one_at_a_time "$1"', LIB, self.path("lock")],
                             capture_output=True, text=True, check=True)
        self.assertEqual(run.stderr, "")


class JobSlots(Scratch):
    def test_a_core_each_within_the_memory_at_two_gib_a_job(self):
        cores = len(os.sched_getaffinity(0))
        for name, kib, slots in (("memory to spare", 64 * 1024 * 1024, cores),
                                 ("5 GiB", 5 * 1024 * 1024, min(cores, 2)),
                                 ("less than one job's", 1024 * 1024, 1)):
            with self.subTest(name):
                self.write("meminfo", "MemTotal: 99999999 kB\nMemAvailable: %d kB\n" % kib)
                out = subprocess.run(["sh", "-c", '. "$0"; job_slots "$1"', LIB,
                                      self.path("meminfo")], capture_output=True, text=True,
                                     check=True).stdout
                self.assertEqual(out, "%d\n" % slots)


if __name__ == "__main__":
    unittest.main()
