"""The clock harness itself: with the shim a set is only recorded; without it, the dropped
CAP_SYS_TIME makes the set fail, so a broken shim cannot change this machine's clock; a shim
named that is not there runs nothing."""
import os
import subprocess
import unittest

import harness

PROBE = os.path.join(os.path.dirname(harness.SHIM), "clockprobe")


class Harness(unittest.TestCase):
    def test_with_the_shim_a_set_is_recorded(self):
        r = harness.run([], binary=PROBE)
        self.assertEqual((r.code, r.out), (0, b"set\n"))
        self.assertEqual(len(r.set_to), 1)

    def test_without_the_shim_the_set_is_refused(self):
        r = harness.run([], binary=PROBE, shim=False)
        self.assertEqual((r.code, r.out), (1, b"Operation not permitted\n"))
        self.assertEqual(r.set_to, [])

    def test_the_program_without_the_shim_reports_the_refused_clock(self):
        from responder import Reply, Responder
        with Responder([Reply()]) as srv:
            r = harness.run(["/P%d" % srv.port, "127.0.0.1"], shim=False)
        self.assertEqual(r.code, 2)
        self.assertIn(b"Error setting clock:Operation not permitted\r\n", r.out)

    def test_a_shim_that_is_not_there_runs_nothing(self):
        missing = os.path.join(os.path.dirname(harness.SHIM), "absent.so")
        r = subprocess.run([harness.RUN_CLOCKED, PROBE], env=dict(os.environ, ORLIX_SHIM=missing),
                           capture_output=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (125, b"", b"run-clocked: no clock shim at %s\n" % missing.encode()))


if __name__ == "__main__":
    unittest.main()
