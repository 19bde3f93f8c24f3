"""scripts/lintian-gate, over a stand-in lintian that finds something in a file named "bad":
every file named looked at until one has findings, which fail the gate with what lintian said;
Debian 12's lintian (before 2.117) told to suppress its two tags, Debian 13's not."""
import os
import subprocess
import tempfile
import unittest

import scripts

GATE = os.path.join(scripts.ROOT, "scripts", "lintian-gate")
# Each call recorded in $CALLS (its arguments, one call a line).
FAKE = """#!/bin/sh
[ "$1" = --print-version ] && { echo "$VERSION"; exit 0; }
echo "$*" >>"$CALLS"
for file; do :; done
echo "N:   running with root privileges is not recommended!"
case $file in */bad) echo "E: orlix: some-tag"; exit 2 ;; esac
"""


class Gate(unittest.TestCase):
    def test_findings_fail_the_gate_and_only_debian_12_s_lintian_suppresses(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(scripts.stand_in(tmp, "lintian", FAKE), CALLS=os.path.join(tmp, "calls"))
            good, bad = os.path.join(tmp, "good"), os.path.join(tmp, "bad")
            for version, suppressed, files, code, looked_at in (
                    ("2.116.3", True, (good, good), 0, [good, good]),
                    ("2.121.1", False, (good, bad, good), 1, [good, bad])):
                with self.subTest(version=version, files=files):
                    r = subprocess.run([GATE, *files], env=dict(env, VERSION=version),
                                       capture_output=True, text=True)
                    with open(env["CALLS"]) as f:
                        calls = f.read().splitlines()
                    os.remove(env["CALLS"])
                    self.assertEqual((r.returncode, [c.split()[-1] for c in calls]),
                                     (code, looked_at))
                    self.assertEqual({"--suppress-tags" in c for c in calls}, {suppressed})
                    self.assertNotIn("root privileges", r.stdout)
                    if code:
                        self.assertEqual((r.stdout, r.stderr), (
                            "E: orlix: some-tag\n",
                            "lintian-gate: lintian reports the lines above for %s\n" % bad))


if __name__ == "__main__":
    unittest.main()
