"""scripts/build-deb's choice of build, over a stand-in dpkg-buildpackage that records how it was
called: natively with the unit suites (also where --arch names this machine's architecture),
cross without them, the caller's build options kept, and the tree's copy gone afterwards."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FAKE = """#!/bin/sh
echo "$DEB_BUILD_OPTIONS | $*" >"$BUILD_DEB_CALLED"
"""


class BuildDeb(unittest.TestCase):
    def test_native_builds_run_the_unit_suites_and_cross_builds_do_not(self):
        native = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                                text=True, check=True).stdout.strip()
        foreign = "armhf" if native != "armhf" else "arm64"
        for args, cross in (([], False), (["--arch", native], False),
                            (["--arch", foreign], True)):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                os.mkdir(os.path.join(tmp, "bin"))
                fake = os.path.join(tmp, "bin", "dpkg-buildpackage")
                with open(fake, "w") as f:
                    f.write(FAKE)
                os.chmod(fake, 0o755)
                called = os.path.join(tmp, "called")
                env = dict(os.environ, PATH=os.path.join(tmp, "bin") + ":" + os.environ["PATH"],
                           BUILD_DEB_CALLED=called, DEB_BUILD_OPTIONS="noautodbgsym")
                out = os.path.join(tmp, "out")
                subprocess.run([os.path.join(ROOT, "scripts", "build-deb"), *args, out], env=env,
                               check=True)
                with open(called) as f:
                    options, arguments = f.read().strip().split(" | ")
                self.assertEqual(("nocheck" in options.split(), "-Pnocheck" in arguments.split(),
                                  ("-a " + foreign) in arguments), (cross, cross, cross))
                self.assertIn("noautodbgsym", options.split())
                self.assertEqual(os.listdir(out), ["build.log"])


if __name__ == "__main__":
    unittest.main()
