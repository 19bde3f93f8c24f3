"""scripts/fuzz's verdict, over a stand-in cmake and stand-in fuzz targets in a tree of its own:
each target runs for the time asked; a target's finding fails the run, with its log's end and
where its input went; a run without one passes and says so for each target."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import scripts

FUZZ = os.path.join(scripts.ROOT, "scripts", "fuzz")
with open(FUZZ) as script:
    TARGETS = re.search(r'^targets="([^"]*)"$', script.read(), re.M).group(1).split()
# A target that notes its time limit in $LIMITS, runs a while, and finds something when its name
# is in $FINDS, ending as libFuzzer does then: status 1.
TARGET = """#!/bin/sh
echo "$1" >>"$LIMITS"
sleep 0.5
case " $FINDS " in *" ${0##*fuzz_} "*) echo "deadly signal"; exit 1 ;; esac
echo "Done 5 runs in 1 second(s)"
"""


class Fuzz(unittest.TestCase):
    def test_each_target_runs_the_time_asked_and_a_finding_fails_the_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(tree, "scripts"))
            shutil.copy(FUZZ, os.path.join(tree, "scripts"))
            for target in TARGETS:
                scripts.executable(os.path.join(tree, "build-fuzz", "tests", "fuzz_" + target),
                                   TARGET)
            limits = os.path.join(tmp, "limits")
            env = dict(scripts.stand_in(tmp, "cmake", "#!/bin/sh\n"), LIMITS=limits)
            for finds, code, said in (
                    ("", 0, "fuzz_answer: Done 5 runs in 1 second(s), no finding\n"),
                    ("answer", 1, "fuzz_answer: finding, input saved in build-fuzz/\n")):
                with self.subTest(finds=finds):
                    r = subprocess.run([os.path.join(tree, "scripts", "fuzz"), "7"],
                                       env=dict(env, FINDS=finds), capture_output=True, text=True)
                    with open(limits) as f:
                        self.assertEqual(f.read(), "-max_total_time=7\n" * len(TARGETS))
                    os.remove(limits)
                    self.assertEqual(r.returncode, code)
                    self.assertIn(said, r.stdout + r.stderr)
                    self.assertEqual("deadly signal" in r.stdout, bool(finds))


if __name__ == "__main__":
    unittest.main()
