"""scripts/mirror, over a stand-in apt-get that lists what apt fetches as a machine's sources may
order it (security and updates first): the archive of the suite named, its main component."""
import os
import subprocess
import tempfile
import unittest

import scripts

MIRROR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "mirror")
FAKE = """#!/bin/sh
cat <<'END'
http://security.example/debian-security bookworm-security main
http://deb.example/debian bookworm-updates main
http://deb.example/debian bookworm contrib
http://deb.example/debian bookworm main
http://other.example/debian trixie main
END
"""


class Mirror(unittest.TestCase):
    def test_the_archive_of_the_suite_s_own_main(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = scripts.stand_in(tmp, "apt-get", FAKE)
            for suite, code, out, err in (
                    ("bookworm", 0, "http://deb.example/debian\n", ""),
                    ("trixie", 0, "http://other.example/debian\n", ""),
                    ("forky", 1, "", "mirror: apt knows no forky main (apt-get update?)\n")):
                r = subprocess.run([MIRROR, suite], env=env, capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, out, err), suite)
