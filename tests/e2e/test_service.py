"""The packaged service's steps around the program (orlix-service), through the clock harness:
the settings handed to the program as its words, the clock file's advance and save, what the
kernel is told after a set, and its refusal reported where the step may not tell it."""
import os
import tempfile
import time
import unittest

import harness

SERVICE = os.environ.get("ORLIX_SERVICE_BIN", os.path.join(harness.ROOT, "build", "orlix-service"))
LAST_KNOWN = 2208988800  # 2040-01-01 00:00:00 UTC
STA_PLL, STA_INS, STA_UNSYNC = 0x0001, 0x0010, 0x0040  # <sys/timex.h>


class Steps(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.env = {"STATE_DIRECTORY": self.dir, "RUNTIME_DIRECTORY": self.dir}
        self.clock_file = os.path.join(self.dir, "clock")

    def tearDown(self):
        self.tmp.cleanup()

    def step(self, *args, now=None, kernel=None):
        return harness.run(list(args), now=now, env=self.env, binary=SERVICE, kernel=kernel)

    def settings(self, text):
        path = os.path.join(self.dir, "orlix")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_run_becomes_the_program_with_the_settings_words(self):
        path = self.settings("ORLIX_SERVER= '192.0.2.1'\nORLIX_OPTIONS=/C3  /W2\n")
        r = self.step("run", path, "/bin/echo")
        self.assertEqual((r.code, r.out, r.err), (0, b"/C3 /W2 192.0.2.1\n", b""))
        with open(os.path.join(self.dir, "started")) as f:
            self.assertRegex(f.read(), r"^[0-9]+\n$")

    def test_run_reads_the_copy_the_unit_hands_over_and_names_the_file(self):
        # systemd's copy (LoadCredential=settings:FILE), read as root: the file may be root's alone.
        credentials = os.path.join(self.dir, "credentials")
        os.mkdir(credentials)
        self.env["CREDENTIALS_DIRECTORY"] = credentials
        path = os.path.join(self.dir, "root-only")
        for text, code, out, err in (
                ("ORLIX_SERVER=192.0.2.7\n", 0, b"192.0.2.7\n", ""),
                ("ORLIX_SERVER=\n", 6, b"", "orlix: no time server named: set ORLIX_SERVER in %s\n"
                 % path)):
            with open(os.path.join(credentials, "settings"), "w") as f:
                f.write(text)
            r = self.step("run", path, "/bin/echo")
            self.assertEqual((r.code, r.out, r.err.decode()), (code, out, err))

    def test_settings_that_cannot_be_read_fail_to_be_retried(self):
        path = os.path.join(self.dir, "a-directory")
        os.mkdir(path)
        for step in ("check", "run"):
            r = self.step(step, path, *(["/bin/echo"] if step == "run" else []))
            self.assertEqual((r.code, r.out, r.err.decode()),
                             (2, b"", "orlix-service: %s: Is a directory\n" % path), step)

    def test_run_without_one_server_is_not_configured_and_runs_nothing(self):
        for text, said in (
            ("ORLIX_SERVER=\n", "orlix: no time server named: set ORLIX_SERVER in {}"),
            ("ORLIX_SERVER=a b\n", "orlix: ORLIX_SERVER in {} must be one word, the server's"
                                   " address: \"a b\""),
        ):
            path = self.settings(text)
            r = self.step("run", path, "/bin/echo")
            self.assertEqual((r.code, r.out, r.err.decode()), (6, b"", said.format(path) + "\n"))
        r = self.step("check", os.path.join(self.dir, "absent"))
        self.assertEqual(r.code, 6)

    def test_advance_sets_a_clock_earlier_than_the_file_to_it_and_nothing_else(self):
        open(self.clock_file, "w").close()
        os.utime(self.clock_file, (LAST_KNOWN, LAST_KNOWN))
        for now, set_to in ((946684800, [LAST_KNOWN]), (LAST_KNOWN - 1, [LAST_KNOWN]),
                            (LAST_KNOWN, []), (LAST_KNOWN + 1, [])):
            r = self.step("advance", now=now)
            self.assertEqual((r.code, r.set_to), (0, set_to), now)
            self.assertEqual(r.out != b"", set_to != [], now)
        self.assertEqual(os.stat(self.clock_file).st_mtime, LAST_KNOWN)
        os.remove(self.clock_file)
        r = self.step("advance", now=946684800)
        self.assertEqual((r.code, r.set_to, r.out), (0, [], b""))

    def test_save_gives_the_clock_file_the_clocks_time(self):
        r = self.step("save")
        self.assertEqual(r.code, 0)
        self.assertAlmostEqual(os.stat(self.clock_file).st_mtime, time.time(), delta=5)

    def test_synced_tells_the_kernel_the_clock_is_set_within_a_second_and_the_run(self):
        began = time.monotonic()
        self.assertEqual(self.step("run", self.settings("ORLIX_SERVER=1.2.3.4\n"), "/bin/true").code, 0)
        r = self.step("synced", kernel=STA_UNSYNC | STA_INS | STA_PLL)
        run_us = (time.monotonic() - began) * 1e6
        self.assertEqual((r.code, r.err), (0, b""))
        self.assertRegex(r.out, rb"^orlix-service: the kernel knows the clock is set, within "
                                rb"1\.[0-9]{6} s\n$")
        # One change: synchronised, with the leap second due and the rest of its state kept, and
        # both bounds the dropped second plus the run, never less.
        self.assertEqual(len(r.told), 1, r.told)
        status, maxerror, esterror = r.told[0]
        self.assertEqual(status, STA_INS | STA_PLL)
        self.assertEqual(maxerror, esterror)
        self.assertGreaterEqual(maxerror, 1000000)
        self.assertLessEqual(maxerror, 1000000 + run_us + 1)
        self.assertTrue(os.path.exists(self.clock_file))

    def test_synced_with_a_clock_file_that_cannot_be_kept_warns_and_counts_as_set(self):
        self.assertEqual(self.step("run", self.settings("ORLIX_SERVER=1.2.3.4\n"), "/bin/true").code, 0)
        self.env["STATE_DIRECTORY"] = os.path.join(self.dir, "absent")
        r = self.step("synced", kernel=STA_UNSYNC)
        self.assertEqual(r.code, 0)
        self.assertEqual(len(r.told), 1)
        self.assertEqual(r.err.decode(), "orlix-service: warning: the clock file %s/absent/clock is"
                                         " not kept: No such file or directory\n" % self.dir)

    def test_synced_without_the_privilege_says_the_kernel_refused_and_still_keeps_the_file(self):
        with open(os.path.join(self.dir, "started"), "w") as f:
            f.write("0\n")  # long ago: a bound past the kernel's, which tells it nothing
        r = self.step("synced")
        self.assertEqual(r.code, 0)
        self.assertIn(b"too long", r.out)
        self.assertTrue(os.path.exists(self.clock_file))
        os.remove(self.clock_file)
        # A run that has just begun: the kernel is told, and refuses (here the harness does).
        self.assertEqual(self.step("run", self.settings("ORLIX_SERVER=1.2.3.4\n"), "/bin/true").code, 0)
        r = self.step("synced")
        self.assertEqual(r.code, 2)
        self.assertEqual(r.err, b"orlix-service: telling the kernel that the clock is set:"
                                b" Operation not permitted\n")
        self.assertTrue(os.path.exists(self.clock_file))


if __name__ == "__main__":
    unittest.main()
